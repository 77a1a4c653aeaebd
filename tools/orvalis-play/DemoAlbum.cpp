/*
 * Synthesizes one deterministic stereo signal as integer samples and stores slices of it as WAV or
 * AIFF files. Both public functions go through makeSignal, whose samples depend only on the rate,
 * the bit depth and the absolute frame number, so slices made separately still line up. The
 * writers build the whole file image in a string, sizes worked out beforehand, and hand it to the
 * stream in one write. The byte helpers append to that string, little-endian for WAV and
 * big-endian for AIFF, so fields must be emitted in file order.
 */
#include "DemoAlbum.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace orvalis::play {
namespace {

// A quiet chord with a slow vibrato and a pan, deterministic: every sample
// is an exact integer, so the capture can be compared bit for bit.
std::vector<int32_t> makeSignal(int rate, int bits, int64_t firstFrame, int64_t frames) {
  std::vector<int32_t> out(size_t(frames) * 2);
  // The largest positive sample: 32767 for 16 bits. The three amplitudes below sum to 0.5 and the
  // pan stays within 0.1 to 0.9, so no channel exceeds 0.45 of it and nothing needs clipping.
  const double full = std::ldexp(1.0, bits - 1) - 1;
  for (int64_t i = 0; i < frames; ++i) {
    // Time counts from the start of the signal, not of the slice: a slice starting at frame 145531
    // continues every phase where the one before it stopped.
    const double t = double(firstFrame + i) / rate;
    const double vibrato = 0.002 * std::sin(2 * M_PI * 5 * t);
    const double chord = 0.22 * std::sin(2 * M_PI * 220 * t * (1 + vibrato)) +
                         0.16 * std::sin(2 * M_PI * 277.18 * t) + 0.12 * std::sin(2 * M_PI * 329.63 * t);
    const double pan = 0.5 + 0.4 * std::sin(2 * M_PI * 0.25 * t);
    out[size_t(i) * 2] = int32_t(std::lround(chord * (1 - pan) * full));
    out[size_t(i) * 2 + 1] = int32_t(std::lround(chord * pan * full));
  }
  return out;
}

void put16le(std::string& s, uint32_t v) {
  s.append({char(v & 0xFF), char((v >> 8) & 0xFF)});
}
void put32le(std::string& s, uint32_t v) {
  put16le(s, v & 0xFFFF);
  put16le(s, v >> 16);
}
void put16be(std::string& s, uint32_t v) {
  s.append({char((v >> 8) & 0xFF), char(v & 0xFF)});
}
void put32be(std::string& s, uint32_t v) {
  put16be(s, v >> 16);
  put16be(s, v & 0xFFFF);
}

bool writeWav(const std::filesystem::path& path, int rate, int bits, const std::vector<int32_t>& samples) {
  const uint32_t bytes = uint32_t(bits / 8);
  const uint32_t dataSize = uint32_t(samples.size()) * bytes;
  std::string out = "RIFF";
  // The bytes after this field: 4 for "WAVE", 24 for the fmt chunk and 8 for the data chunk's
  // header, then the samples.
  put32le(out, 36 + dataSize);
  out += "WAVEfmt ";
  put32le(out, 16);
  put16le(out, 1);  // integer PCM
  put16le(out, 2);
  put32le(out, uint32_t(rate));
  put32le(out, uint32_t(rate) * 2 * bytes);
  put16le(out, 2 * bytes);
  put16le(out, uint32_t(bits));
  out += "data";
  put32le(out, dataSize);
  for (int32_t s : samples)
    for (uint32_t b = 0; b < bytes; ++b) out.push_back(char((uint32_t(s) >> (8 * b)) & 0xFF));
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), std::streamsize(out.size()));
  return bool(file);
}

// The 80-bit extended float AIFF keeps its rate in.
void putExtended(std::string& s, double value) {
  // For 44100, frexp gives about 0.673 and exponent 16, stored as 16 - 1 + 16383 = 16398. Scaling
  // the mantissa by 2^64 sets the top bit, which this format stores explicitly.
  int exponent = 0;
  const double mantissa = std::frexp(value, &exponent);  // value = m * 2^e, 0.5 <= m < 1
  const uint64_t bits = uint64_t(std::ldexp(mantissa, 64));
  put16be(s, uint32_t(exponent - 1 + 16383));
  put32be(s, uint32_t(bits >> 32));
  put32be(s, uint32_t(bits & 0xFFFFFFFF));
}

bool writeAiff(const std::filesystem::path& path, int rate, int bits, const std::vector<int32_t>& samples) {
  const uint32_t bytes = uint32_t(bits / 8);
  const uint32_t frames = uint32_t(samples.size() / 2);
  const uint32_t dataSize = uint32_t(samples.size()) * bytes;
  std::string out = "FORM";
  // The form type takes 4 bytes, the COMM chunk 8 + 18, and the SSND chunk 16 before its samples.
  put32be(out, 4 + 26 + 16 + dataSize);
  out += "AIFFCOMM";
  put32be(out, 18);
  put16be(out, 2);
  put32be(out, frames);
  put16be(out, uint32_t(bits));
  putExtended(out, rate);
  out += "SSND";
  put32be(out, 8 + dataSize);
  put32be(out, 0);
  put32be(out, 0);
  for (int32_t s : samples)
    for (uint32_t b = bytes; b-- > 0;) out.push_back(char((uint32_t(s) >> (8 * b)) & 0xFF));
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), std::streamsize(out.size()));
  return bool(file);
}

}  // namespace

std::vector<std::filesystem::path> writeDemoAlbum(const std::filesystem::path& folder, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    *error = "cannot create " + folder.string() + ": " + ec.message();
    return {};
  }
  // The cut falls mid-cycle of every partial: a gap or a repeated frame at
  // the join would show in the comparison and be heard as a click.
  const int64_t firstLength = 145'531;  // 3.3 s at 44.1 kHz
  const int64_t secondLength = 119'077;
  const std::vector<std::filesystem::path> files = {folder / "01 Chord, part one.wav",
                                                    folder / "02 Chord, part two.wav",
                                                    folder / "03 Chord at 96 kHz.aiff"};
  // The chain stops at the first file that fails; files already written stay in the folder.
  const bool ok = writeWav(files[0], 44100, 16, makeSignal(44100, 16, 0, firstLength)) &&
                  writeWav(files[1], 44100, 16, makeSignal(44100, 16, firstLength, secondLength)) &&
                  writeAiff(files[2], 96000, 24, makeSignal(96000, 24, 0, 96000 * 3));
  if (!ok) {
    *error = "cannot write the demo files in " + folder.string();
    return {};
  }
  return files;
}

bool writeDemoSignal(const std::filesystem::path& path, int rate, int bits, int64_t firstFrame, int64_t frames,
                     bool aiff) {
  const auto samples = makeSignal(rate, bits, firstFrame, frames);
  return aiff ? writeAiff(path, rate, bits, samples) : writeWav(path, rate, bits, samples);
}

}  // namespace orvalis::play
