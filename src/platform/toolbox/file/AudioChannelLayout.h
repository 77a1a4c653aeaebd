#pragma once

#include <cstddef>
#include <cstdint>

namespace orvalis {

// Channel-layout records as the file reader exchanges them with its caller:
// a header and room for one channel description, 32 bytes in all, the size
// callers read a file's layout into.

struct AudioChannelDescription {
  uint32_t mChannelLabel = 0;
  uint32_t mChannelFlags = 0;
  float mCoordinates[3] = {0, 0, 0};
};

struct AudioChannelLayout {
  uint32_t mChannelLayoutTag = 0;
  uint32_t mChannelBitmap = 0;
  uint32_t mNumberChannelDescriptions = 0;
  AudioChannelDescription mChannelDescriptions[1];
};

static_assert(sizeof(AudioChannelLayout) == 32);
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12);

// A tag is (layout number << 16) | channel count; the two special tags name
// layouts described by their descriptions or by their bitmap.
inline constexpr uint32_t kAudioChannelLayoutTag_UseChannelDescriptions = 0;
inline constexpr uint32_t kAudioChannelLayoutTag_UseChannelBitmap = 1u << 16;
inline constexpr uint32_t kAudioChannelLayoutTag_Mono = (100u << 16) | 1;
inline constexpr uint32_t kAudioChannelLayoutTag_Stereo = (101u << 16) | 2;
// A layout whose channels have no known meaning; the low half counts them.
inline constexpr uint32_t kAudioChannelLayoutTag_Unknown = 0xFFFF0000u;

constexpr uint32_t channelCountOfLayoutTag(uint32_t tag) {
  return tag & 0xFFFF;
}

// Bitmap bits of the front and surround speakers; the order is the one
// multichannel WAV files use.
inline constexpr uint32_t kAudioChannelBit_Left = 1u << 0;
inline constexpr uint32_t kAudioChannelBit_Right = 1u << 1;
inline constexpr uint32_t kAudioChannelBit_Center = 1u << 2;
inline constexpr uint32_t kAudioChannelBit_LFEScreen = 1u << 3;
inline constexpr uint32_t kAudioChannelBit_LeftSurround = 1u << 4;
inline constexpr uint32_t kAudioChannelBit_RightSurround = 1u << 5;

}  // namespace orvalis
