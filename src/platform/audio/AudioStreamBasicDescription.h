/*
 * Defines the fixed 40-byte format record, with its format code and flag bits as compile-time
 * constants. The assertions stop the build if the size or an offset changes, so fields can't be
 * reordered, resized or inserted unnoticed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvalis {

// The stream-format record handed unchanged to the device and converter
// layers. The layout is fixed: stored descriptions and the device layer
// depend on it.
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
  uint32_t mReserved = 0;

  // Compares all nine fields, mReserved included, so two descriptions of the same format differ if
  // their reserved values do.
  friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};

// One 8-byte double and eight 4-byte integers make 40 bytes with no padding.
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(offsetof(AudioStreamBasicDescription, mSampleRate) == 0);
static_assert(offsetof(AudioStreamBasicDescription, mFormatID) == 8);
static_assert(offsetof(AudioStreamBasicDescription, mFormatFlags) == 12);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerPacket) == 16);
static_assert(offsetof(AudioStreamBasicDescription, mFramesPerPacket) == 20);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerFrame) == 24);
static_assert(offsetof(AudioStreamBasicDescription, mChannelsPerFrame) == 28);
static_assert(offsetof(AudioStreamBasicDescription, mBitsPerChannel) == 32);
static_assert(offsetof(AudioStreamBasicDescription, mReserved) == 36);

// Packs the first character into the highest byte, whatever the machine's byte order: "lpcm" gives
// 0x6C70636D. The array type admits only four-character literals, and the uint8_t casts prevent
// sign extension.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

inline constexpr uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");

// Each flag is a single bit, to be combined with or: float and packed give 9.
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsAlignedHigh = 1u << 4;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr uint32_t kAudioFormatFlagIsNonMixable = 1u << 6;

}  // namespace orvalis
