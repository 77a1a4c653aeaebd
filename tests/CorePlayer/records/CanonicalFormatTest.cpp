/*
 * Pins each field of the stream description shared by the canonical format and its variant with a
 * sample rate, which must stay otherwise identical.
 */
#include <gtest/gtest.h>

#include "CorePlayer/records/CanonicalFormat.h"

namespace orvalis {
namespace {

TEST(CanonicalFormatTest, IsInterleavedStereoPackedDoublesWithoutRate) {
  const AudioStreamBasicDescription f = CanonicalFormat::canonicalFormat();
  EXPECT_EQ(f.mSampleRate, 0.0);
  EXPECT_EQ(f.mFormatID, fourCharCode("lpcm"));
  // Float (1) plus packed (8); the big-endian and non-interleaved bits stay clear.
  EXPECT_EQ(f.mFormatFlags, 9u);
  EXPECT_EQ(f.mFormatFlags & kAudioFormatFlagIsBigEndian, 0u);
  EXPECT_EQ(f.mFormatFlags & kAudioFormatFlagIsNonInterleaved, 0u);
  // 2 channels * 8 bytes, with one frame to a packet.
  EXPECT_EQ(f.mBytesPerPacket, 16u);
  EXPECT_EQ(f.mFramesPerPacket, 1u);
  EXPECT_EQ(f.mBytesPerFrame, 16u);
  EXPECT_EQ(f.mChannelsPerFrame, 2u);
  EXPECT_EQ(f.mBitsPerChannel, 64u);
  EXPECT_EQ(f.mReserved, 0u);
}

TEST(CanonicalFormatTest, WithSampleRateDiffersOnlyInRate) {
  AudioStreamBasicDescription f = CanonicalFormat::canonicalFormatWithSampleRate(96000);
  EXPECT_EQ(f.mSampleRate, 96000.0);
  // With the rate cleared, one comparison covers the remaining fields.
  f.mSampleRate = 0;
  EXPECT_EQ(f, CanonicalFormat::canonicalFormat());
}

}  // namespace
}  // namespace orvalis
