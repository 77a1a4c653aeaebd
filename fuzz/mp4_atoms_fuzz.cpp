// libFuzzer target: the atom walk and the hybrid-file checks over arbitrary
// bytes. Every atom found must lie inside the file; a playable DSD stream is
// then read and sought through to its end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "CorePlayer/records/AudioChunk.h"
#include "Plugins/CoreAudioFileIO/DSDStreamReader.h"
#include "Plugins/CoreAudioFileIO/MP4AtomicParser.h"
#include "dsd/DSDCapability.h"

namespace {

// Returns a descriptor that the caller has to close, or -1. write may take fewer bytes than
// offered, so the loop advances by what was accepted. An incomplete copy counts as a failure,
// because the target compares offsets with size and not with the file's real length.
int memoryFileWith(const uint8_t* data, size_t size) {
  const int fd = memfd_create("mp4-atoms", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += size_t(n);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memoryFileWith(data, size);
  if (fd < 0) return 0;
  // The path names the open descriptor itself, so fd must stay open until the parser and the
  // stream reader have opened the path; it is closed at the very end.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  const auto parser = orvalis::MP4AtomicParser::buildWithStream(orvalis::FileInputStream::open(path));
  if (parser) {
    if (parser->atoms().size() > orvalis::MP4AtomicParser::kMaxAtoms) __builtin_trap();
    for (const auto& [name, atom] : parser->atoms()) {
      if (name.size() != 4 || atom.size < 8 || atom.dataOffset < 8) __builtin_trap();
      if (atom.dataOffset + atom.payloadSize() > size) __builtin_trap();
    }
  }

  orvalis::DSDCapabilityRecord capability;
  capability.setDsd64Enabled(true);
  capability.setDsd128Enabled(true);
  capability.setDsd256Enabled(true);
  capability.setDCSDoP(size % 2 == 1);
  if (const auto info = orvalis::DSDStreamReader::readDSDDataUsingCapability(path, &capability)) {
    if (info->dataOffset + info->dataSize > size || info->channels < 2) __builtin_trap();
    if (auto reader = orvalis::DSDStreamReader::open(path, *info, capability.dCSDoP())) {
      uint64_t frames = 0;
      // The request depends on the frames already read and wraps at 4099: while chunks come back
      // full it is 1, 2, 4, then 8 frames, so chunk borders fall in changing places.
      while (auto chunk = reader->readChunk(uint32_t(1 + frames % 4099)))
        frames += uint64_t(chunk->samples());
      if (frames != reader->totalFrames()) __builtin_trap();
      // Seeks to between 0 and 2 seconds in steps of a third: a size of 12 gives 5 / 3.
      reader->seek(double(size % 7) / 3.0);
      (void)reader->readChunk(uint32_t(reader->sampleRate()));
    }
  }
  close(fd);
  return 0;
}
