#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvalis::test {

// Hybrid DSD files written by the tests: a tiny valid MPEG-4 audio file
// (Apple Lossless from a generated signal) followed by the top-level atoms
// "ovhv", "ovhc", "ovhr" and "ovhd" holding a generated DSD bit stream.

// What to append after the MPEG-4 part. Absent values leave their atom out.
struct HybridAtoms {
  std::optional<uint32_t> version = 1;
  std::optional<uint32_t> channels = 2;
  // Bits per second per channel (DSD64 by default).
  std::optional<uint32_t> sampleRate = 2822400;
  // Interleaved by byte; written as "ovhd" unless `writeData` is false.
  std::vector<uint8_t> dsd;
  bool writeData = true;
  // Replaces the "ovhd" size field (damaged files).
  std::optional<uint32_t> dataSizeField;
  // Bytes after "ovhd": a "free" atom of 0xFF bytes, so a reader that reads
  // past the DSD payload is seen.
  uint32_t trailingBytes = 64;
};

// Seeded noise: `bytesPerChannel` bytes for each of `channels` channels,
// interleaved by byte (channel 0, channel 1, ..., repeating).
std::vector<uint8_t> makeDSDStream(int channels, int64_t bytesPerChannel, uint32_t seed = 3);

// Writes the MPEG-4 part (0.1 s of 44.1 kHz 16-bit stereo noise, unless
// `pcmFrames` says otherwise), then the atoms. Answers an empty string on
// success, else what went wrong. `dataOffset`, when given, receives the
// file offset of the "ovhd" payload (counted from what was written).
std::string writeHybridFile(const std::filesystem::path& path, const HybridAtoms& atoms,
                            uint64_t* dataOffset = nullptr, int64_t pcmFrames = 4410);

// Appends one top-level atom; the size field is 8 + payload unless given.
void appendAtom(const std::filesystem::path& path, const std::string& type,
                const std::vector<uint8_t>& payload, std::optional<uint32_t> sizeField = std::nullopt);
// A big-endian 32-bit payload.
std::vector<uint8_t> bigEndianPayload(uint32_t value);

}  // namespace orvalis::test
