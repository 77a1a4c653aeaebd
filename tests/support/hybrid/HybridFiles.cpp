/*
 * Writes a complete MPEG-4 file with the shared audio fixtures first, then puts raw atoms behind
 * it, one append at a time. Each append opens the file, writes and closes it before returning, so
 * the size on disk is where the next atom will begin. The atoms' order in the file is therefore
 * the order of the calls.
 */
#include "support/hybrid/HybridFiles.h"

#include <fstream>
#include <random>

#include "support/audio/AudioFixtures.h"

namespace orvalis::test {

std::vector<uint8_t> makeDSDStream(int channels, int64_t bytesPerChannel, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size_t(channels * bytesPerChannel));
  // The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes on any
  // machine.
  for (auto& b : bytes) b = uint8_t(random() & 0xFF);
  return bytes;
}

std::vector<uint8_t> bigEndianPayload(uint32_t value) {
  // 2822400 is 0x002B1100 and becomes 00 2B 11 00.
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

void appendAtom(const std::filesystem::path& path, const std::string& type,
                const std::vector<uint8_t>& payload, std::optional<uint32_t> sizeField) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  // The size counts its own 8-byte header: 64 bytes of payload give 72. A given sizeField is
  // written as it stands, whatever the payload's length.
  const std::vector<uint8_t> size = bigEndianPayload(sizeField.value_or(uint32_t(8 + payload.size())));
  out.write(reinterpret_cast<const char*>(size.data()), 4);
  out.write(type.data(), 4);
  out.write(reinterpret_cast<const char*>(payload.data()), std::streamsize(payload.size()));
}

std::string writeHybridFile(const std::filesystem::path& path, const HybridAtoms& atoms, uint64_t* dataOffset,
                            int64_t pcmFrames) {
  const PcmSignal pcm = makeNoiseSignal(44100, 2, 16, pcmFrames);
  if (std::string error = writeAudioFile(path, AudioFileKind::alacM4a, pcm); !error.empty()) return error;
  if (atoms.version) appendAtom(path, "ovhv", bigEndianPayload(*atoms.version));
  if (atoms.channels) appendAtom(path, "ovhc", bigEndianPayload(*atoms.channels));
  if (atoms.sampleRate) appendAtom(path, "ovhr", bigEndianPayload(*atoms.sampleRate));
  // Taken before "ovhd" is appended: its payload starts 8 bytes on, after size and type.
  if (dataOffset) *dataOffset = std::filesystem::file_size(path) + 8;
  if (atoms.writeData) appendAtom(path, "ovhd", atoms.dsd, atoms.dataSizeField);
  if (atoms.trailingBytes > 0) appendAtom(path, "free", std::vector<uint8_t>(atoms.trailingBytes, 0xFF));
  return {};
}

}  // namespace orvalis::test
