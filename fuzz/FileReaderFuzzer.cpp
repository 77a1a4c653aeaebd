// libFuzzer target: arbitrary bytes opened and read as an audio file, through
// the decoding layer and through the file reader above it. Any crash,
// sanitizer report, hang or runaway allocation is a finding.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/FileURL.h"
#include "CorePlayer/records/TrackContext.h"
#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategy.h"
#include "platform/toolbox/file/ExtAudioFile.h"

namespace {

// The input as a file with a path, without touching the disk.
class MemoryFile final {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(::memfd_create("fuzz-input", 0)) {
    size_t written = 0;
    while (fd_ >= 0 && written < size) {
      const ssize_t n = ::write(fd_, data + written, size - written);
      if (n <= 0) break;
      written += size_t(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// Frames decoded per input at most, so that one input stays quick.
constexpr int64_t kFrameBudget = 1 << 20;

void exerciseDecoder(const std::string& path, uint32_t step, int64_t seekTarget) {
  std::unique_ptr<orvalis::ExtAudioFile> file;
  if (orvalis::ExtAudioFile::open(path, &file) != orvalis::ExtAudioFileStatus::ok) return;
  orvalis::AudioStreamBasicDescription format;
  file->fileDataFormat(&format);
  file->setClientDataFormat(file->clientDataFormat());
  int64_t length = 0;
  file->fileLengthFrames(&length);
  orvalis::AudioChannelLayout layout;
  uint32_t size = 0;
  file->fileChannelLayout(&layout, &size);
  layout.mChannelLayoutTag = orvalis::kAudioChannelLayoutTag_Stereo;
  file->setClientChannelLayout(layout, size);

  std::vector<double> buffer(size_t(step) * 2);
  const orvalis::AudioBuffer audio{2, uint32_t(buffer.size() * sizeof(double)), buffer.data()};
  int64_t decoded = 0;
  for (int pass = 0; pass < 2; ++pass) {
    int failures = 0;
    while (decoded < kFrameBudget && failures < 4) {
      uint32_t frames = step;
      if (file->read(&frames, audio) != orvalis::ExtAudioFileStatus::ok) {
        ++failures;
        continue;
      }
      if (frames == 0) break;
      decoded += frames;
    }
    file->seek(seekTarget);
  }
}

void exerciseReader(const std::string& path, double seekSeconds) {
  auto context = std::make_shared<orvalis::SimpleTrackContext>(orvalis::fileURLFromPath(path));
  auto reader = orvalis::CoreAudioFileIOStrategy::buildWithTrackContext(context, nullptr);
  if (!reader) return;
  reader->seek(seekSeconds);
  int64_t decoded = 0;
  while (decoded < kFrameBudget) {
    auto chunk = reader->readChunk();
    if (!chunk) break;
    decoded += chunk->samples();
    chunk->dispose();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The first bytes steer the reads; the whole input is the file, so that
  // seeds of real files stay valid.
  const uint32_t step = 1 + (uint32_t(data[0]) | uint32_t(data[1]) << 8) % 8192;
  const int64_t seekTarget = int64_t(data[2]) * 997;
  MemoryFile file(data, size);
  if (!file.ok()) return 0;
  exerciseDecoder(file.path(), step, seekTarget);
  exerciseReader(file.path(), double(data[3]) / 64.0);
  return 0;
}
