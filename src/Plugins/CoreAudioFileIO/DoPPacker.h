#pragma once

#include <cstdint>

namespace orvalis {

// Packs DSD bytes into DoP frames in the canonical format: every 16 DSD bits
// of a channel become one 24-bit DoP sample under a marker byte, carried in
// the upper three bytes of a 32-bit word whose low byte is 0.
//
// The markers alternate 0x05, 0xFA from the first frame the packer makes to
// its last, without a restart at any call, so that the stream stays DoP
// whatever the chunk sizes (a DAC leaves DSD mode when two frames in a row
// carry the same alternating marker). The dCS variant carries 0xAA in every
// frame. A word w becomes the double w / 2^31, exact in both directions, so
// a 24- or 32-bit integer output without processing gives back w's bytes.
//
// One thread at a time (the reader's, or the player's for silence).
class DoPPacker final {
 public:
  static constexpr uint8_t kFirstMarker = 0x05;
  static constexpr uint8_t kSecondMarker = 0xFA;
  static constexpr uint8_t kDCSMarker = 0xAA;
  // DSD idle pattern: equal ones and zeros, the DoP form of silence.
  static constexpr uint8_t kSilenceByte = 0x96;
  static constexpr double kWordScale = 2147483648.0;

  // `channels` DSD channels interleaved by byte, 1 or more; only the first
  // two are carried (a single channel goes to both sides).
  DoPPacker(int64_t channels, bool dCSDoP);
  DoPPacker(const DoPPacker&) = delete;
  DoPPacker& operator=(const DoPPacker&) = delete;

  int64_t channels() const { return channels_; }
  bool dCSDoP() const { return dCSDoP_; }
  // Bytes of interleaved DSD that one DoP frame takes: 2 per channel.
  int64_t bytesPerFrame() const { return 2 * channels_; }
  // Whole DoP frames in `bytes` bytes of DSD.
  int64_t framesIn(int64_t bytes) const { return bytes > 0 ? bytes / bytesPerFrame() : 0; }
  // The marker the next frame will carry.
  uint8_t nextMarker() const;
  // Continues the alternation after a frame that carried `lastMarker` (e.g.
  // the last frame of a track, read back from its word's top byte), so that
  // silence written after it keeps the stream DoP.
  void continueAfterMarker(uint8_t lastMarker) { second_ = lastMarker == kFirstMarker; }

  // Packs framesIn(bytes) frames from `dsd` into `out` (left, right, ...);
  // answers their number. Bytes past the last whole frame are not used.
  int64_t pack(const uint8_t* dsd, int64_t bytes, double* out);
  // `frames` frames of DoP silence, continuing the same alternation.
  void packSilence(int64_t frames, double* out);

  // The 32-bit DoP word: marker, first DSD byte, second DSD byte, 0.
  static constexpr uint32_t word(uint8_t marker, uint8_t first, uint8_t second) {
    return (uint32_t(marker) << 24) | (uint32_t(first) << 16) | (uint32_t(second) << 8);
  }
  // The canonical sample of a word taken as a signed 32-bit integer.
  static constexpr double sampleOfWord(uint32_t w) { return double(int32_t(w)) / kWordScale; }

 private:
  // Advances the alternation by one frame.
  uint8_t takeMarker();

  const int64_t channels_;
  const bool dCSDoP_;
  // Whether the next alternating marker is the second one.
  bool second_ = false;
};

}  // namespace orvalis
