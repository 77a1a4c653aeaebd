/*
 * Checks how DSD bytes are packed into DoP samples and how the marker byte runs on from frame to
 * frame. The tests feed interleaved bytes to a DoPPacker, turn the resulting doubles back into
 * integers with the unpack helpers, and compare the marker and the two data bytes. The packer
 * keeps the next marker between calls, so the order of pack, packSilence and continueAfterMarker
 * calls on one object matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Plugins/CoreAudioFileIO/DoPPacker.h"
#include "Plugins/CoreAudioFileIO/DoPTestSupport.h"

namespace orvalis {
namespace {

using test::DoPBytes;
using test::unpack24;
using test::unpack32;

// The low byte must be zero, because marker and data fill just the upper 24 bits of a 32-bit word.
void expectBytes(const DoPBytes& got, uint8_t marker, uint8_t first, uint8_t second) {
  EXPECT_EQ(got.marker, marker);
  EXPECT_EQ(got.first, first);
  EXPECT_EQ(got.second, second);
  EXPECT_EQ(got.low, 0);
}

TEST(DoPPackerTest, GoldenFrameCarriesMarkerAndBothBytesOfEachChannel) {
  // Left bytes 0x69, 0x96; right bytes 0x00, 0xFF.
  const std::vector<uint8_t> dsd = {0x69, 0x00, 0x96, 0xFF, 0x12, 0x34, 0x56, 0x78};
  DoPPacker packer(2, false);
  std::vector<double> out(4);
  ASSERT_EQ(packer.pack(dsd.data(), int64_t(dsd.size()), out.data()), 2);
  // The word is marker 0x05, then 0x69 and 0x96, then a zero byte. Dividing by 2^31 is exact in a
  // double, so strict equality is right here.
  EXPECT_EQ(out[0], double(int32_t(0x05699600)) / 2147483648.0);
  // Frame 1 starts at source byte 4, so its left sample takes bytes 4 and 6 (0x12, 0x56) and its
  // right sample bytes 5 and 7 (0x34, 0x78).
  for (const auto& unpack : {unpack32, unpack24}) {
    expectBytes(unpack(out[0]), 0x05, 0x69, 0x96);
    expectBytes(unpack(out[1]), 0x05, 0x00, 0xFF);
    expectBytes(unpack(out[2]), 0xFA, 0x12, 0x56);
    expectBytes(unpack(out[3]), 0xFA, 0x34, 0x78);
  }
}

// Every marker and byte value through 24- and 32-bit integer output: the
// negative words (0xFA, 0xAA markers) are where a scale other than 2^31
// changes a byte.
TEST(DoPPackerTest, EveryWordSurvivesIntegerOutputAt24And32Bits) {
  for (uint8_t marker : {DoPPacker::kFirstMarker, DoPPacker::kSecondMarker, DoPPacker::kDCSMarker}) {
    for (int b = 0; b < 256; ++b) {
      SCOPED_TRACE(testing::Message() << "marker " << int(marker) << " byte " << b);
      // The second byte runs opposite to the first, so both take all 256 values and a swap of the
      // two is noticed: b = 0 gives 0x00 and 0xFF.
      const double s = DoPPacker::sampleOfWord(DoPPacker::word(marker, uint8_t(b), uint8_t(255 - b)));
      const DoPBytes w32 = unpack32(s);
      const DoPBytes w24 = unpack24(s);
      ASSERT_EQ(w32.marker, marker);
      ASSERT_EQ(w32.first, b);
      ASSERT_EQ(w32.second, 255 - b);
      ASSERT_EQ(w32.low, 0);
      ASSERT_EQ(w24.marker, marker);
      ASSERT_EQ(w24.first, b);
      ASSERT_EQ(w24.second, 255 - b);
    }
  }
}

TEST(DoPPackerTest, MarkersAlternateAcrossCallsWhateverTheirSizes) {
  // The odd sizes shift the call boundaries, so that calls begin on either marker. A packer that
  // started again at 0x05 would fail at the second call, which must begin with 0xFA.
  const std::vector<int64_t> framesPerCall = {1, 3, 2, 7, 1, 1, 4, 5};
  DoPPacker packer(2, false);
  std::vector<uint8_t> markers;
  for (int64_t frames : framesPerCall) {
    // Four source bytes, two for each channel, become two doubles.
    const std::vector<uint8_t> dsd(size_t(frames * 4), 0x69);
    std::vector<double> out(size_t(frames * 2));
    ASSERT_EQ(packer.pack(dsd.data(), int64_t(dsd.size()), out.data()), frames);
    for (int64_t j = 0; j < frames; ++j) {
      EXPECT_EQ(unpack32(out[2 * j]).marker, unpack32(out[2 * j + 1]).marker);
      markers.push_back(unpack32(out[2 * j]).marker);
    }
  }
  ASSERT_EQ(markers.front(), 0x05);
  for (size_t i = 1; i < markers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(markers[i], markers[i - 1]);
  }
}

TEST(DoPPackerTest, SilenceContinuesTheAlternationAndDcsIsConstant) {
  for (bool dcs : {false, true}) {
    SCOPED_TRACE(dcs);
    DoPPacker packer(2, dcs);
    // Twelve bytes are three stereo frames with markers 0x05, 0xFA, 0x05, which leaves 0xFA as the
    // first marker of the silence.
    const std::vector<uint8_t> dsd(12, 0x00);
    std::vector<double> out(6);
    packer.pack(dsd.data(), int64_t(dsd.size()), out.data());
    EXPECT_EQ(packer.nextMarker(), dcs ? 0xAA : 0xFA);
    std::vector<double> silence(4);
    packer.packSilence(2, silence.data());
    // Silence is the byte 0x96 in both data positions, not zero; the markers go on as they do for
    // music.
    expectBytes(unpack32(silence[0]), dcs ? 0xAA : 0xFA, 0x96, 0x96);
    expectBytes(unpack32(silence[1]), dcs ? 0xAA : 0xFA, 0x96, 0x96);
    expectBytes(unpack32(silence[2]), dcs ? 0xAA : 0x05, 0x96, 0x96);
    if (dcs) {
      for (double s : out) EXPECT_EQ(unpack32(s).marker, 0xAA);
    }
  }
}

TEST(DoPPackerTest, SilenceFollowsTheLastMarkerOfAnotherStream) {
  DoPPacker silence(2, false);
  std::vector<double> out(2);
  // The first round is the telling one: a new packer would begin with 0x05, so it has to be moved
  // on to 0xFA.
  for (uint8_t last : {DoPPacker::kFirstMarker, DoPPacker::kSecondMarker}) {
    SCOPED_TRACE(int(last));
    silence.continueAfterMarker(last);
    silence.packSilence(1, out.data());
    EXPECT_NE(unpack32(out[0]).marker, last);
  }
}

TEST(DoPPackerTest, ManyChannelsCarryTheFirstTwoAndDropPartialFrames) {
  // Six channels: byte c of each group of six belongs to channel c.
  std::vector<uint8_t> dsd;
  for (int group = 0; group < 4; ++group) {
    // The high digit of each byte is its group and the low digit its channel, so 0x21 is group 2,
    // channel 1, and a misplaced byte shows where it came from.
    for (int c = 0; c < 6; ++c) dsd.push_back(uint8_t(group * 16 + c));
  }
  dsd.push_back(0xEE);  // Part of a frame that is not there.
  DoPPacker packer(6, false);
  EXPECT_EQ(packer.framesIn(int64_t(dsd.size())), 2);
  // The filler lies outside the sample range and clips to 0x80000000 when unpacked, so a slot that
  // pack left unwritten would fail on its marker.
  std::vector<double> out(4, -2.0);
  ASSERT_EQ(packer.pack(dsd.data(), int64_t(dsd.size()), out.data()), 2);
  expectBytes(unpack32(out[0]), 0x05, 0x00, 0x10);
  expectBytes(unpack32(out[1]), 0x05, 0x01, 0x11);
  expectBytes(unpack32(out[2]), 0xFA, 0x20, 0x30);
  expectBytes(unpack32(out[3]), 0xFA, 0x21, 0x31);
}

}  // namespace
}  // namespace orvalis
