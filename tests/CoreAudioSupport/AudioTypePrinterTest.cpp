/*
 * Checks the text AudioTypePrinter makes from format flags, stream descriptions, status codes and
 * format IDs, and the predicates and equality of AudioFormat. The tests share no state: they fill
 * plain structs or constants and compare the results with literal values. AudioFormat::description
 * is tied to the printer's output, so the two must change together.
 */
#include <gtest/gtest.h>

#include "CoreAudioSupport/AudioFormat.h"
#include "CoreAudioSupport/AudioTypePrinter.h"

namespace orvalis {
namespace {

// Names come out from the lowest bit up: 76 is 4 + 8 + 64, so signed, packed, non-mixable. The
// last case sets the seven low bits plus 0x100, and that extra bit adds nothing to the text.
TEST(AudioTypePrinterTest, FlagsTextNamesTheSetBitsInOrder) {
  const struct {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {0, "[ ]"},
      {76, "[ kAudioFormatFlagIsSignedInteger kAudioFormatFlagIsPacked kAudioFormatFlagIsNonMixable ]"},
      {9, "[ kAudioFormatFlagIsFloat kAudioFormatFlagIsPacked ]"},
      {0x7F | 0x100,
       "[ kAudioFormatFlagIsFloat kAudioFormatFlagIsBigEndian kAudioFormatFlagIsSignedInteger "
       "kAudioFormatFlagIsPacked kAudioFormatFlagIsAlignedHigh kAudioFormatFlagIsNonInterleaved "
       "kAudioFormatFlagIsNonMixable ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(AudioTypePrinter::stringForFormatFlags(c.flags), c.text);
  }
}

TEST(AudioTypePrinterTest, FormatTextListsEveryFieldOnItsLine) {
  AudioStreamBasicDescription f;
  // The fraction shows that the rate is cut, not rounded: 96000.7 prints as 96000.
  f.mSampleRate = 96000.7;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = 76;
  f.mBitsPerChannel = 24;
  f.mChannelsPerFrame = 2;
  f.mBytesPerFrame = 8;
  f.mFramesPerPacket = 1;
  f.mBytesPerPacket = 8;
  EXPECT_EQ(
      AudioTypePrinter::stringForAudioStreamBasicDescription(f),
      "Sample Rate: 96000\nBit Depth: 24\nFormat Flags: [ kAudioFormatFlagIsSignedInteger "
      "kAudioFormatFlagIsPacked kAudioFormatFlagIsNonMixable ]\nFormat ID: lpcm\nChannels Per Frame: 2\n"
      "Bytes Per Frame: 8\nFrames Per Packet: 1\nBytes Per Packet: 8\n");
  EXPECT_EQ(AudioFormat::buildWithFormat(f).description(),
            AudioTypePrinter::stringForAudioStreamBasicDescription(f));
}

TEST(AudioTypePrinterTest, StatusTextIsItsFourCharactersWhenPrintable) {
  EXPECT_EQ(AudioTypePrinter::stringForOSStatus(static_cast<OSStatus>(fourCharCode("fmt?"))), "fmt?");
  // As bytes, -50 is FF FF FF CE and 0 is four zero bytes; neither is printable, so there is no
  // text.
  EXPECT_EQ(AudioTypePrinter::stringForOSStatus(-50), std::nullopt);
  EXPECT_EQ(AudioTypePrinter::stringForOSStatus(0), std::nullopt);
  EXPECT_EQ(AudioTypePrinter::stringForFormatID(fourCharCode("lpcm")), "lpcm");
}

TEST(AudioFormatTest, PredicatesReadTheFlagsAndLayout) {
  // The last row is in integer mode with neither a signed bit nor linear PCM: non-mixable without
  // float is enough. Its 6 channels count as stereo, so stereo does not mean exactly two.
  const struct {
    uint32_t id, flags, channels;
    bool integerMode, lpcm, isFloat, stereo;
  } cases[] = {
      {kAudioFormatLinearPCM, 76, 2, true, true, false, true},   // signed, packed, non-mixable
      {kAudioFormatLinearPCM, 12, 2, false, true, false, true},  // same, mixable
      {kAudioFormatLinearPCM, 9, 1, false, true, true, false},   // float, packed
      {kAudioFormatLinearPCM, 65, 2, false, true, true, true},   // float non-mixable is not integer mode
      {fourCharCode("ac-3"), 64, 6, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    AudioStreamBasicDescription f;
    f.mFormatID = c.id;
    f.mFormatFlags = c.flags;
    f.mChannelsPerFrame = c.channels;
    const AudioFormat format = AudioFormat::buildWithFormat(f);
    EXPECT_EQ(format.minSampleRate, 0);
    EXPECT_EQ(format.maxSampleRate, 0);
    EXPECT_EQ(format.isIntegerMode(), c.integerMode);
    EXPECT_EQ(format.isLPCM(), c.lpcm);
    EXPECT_EQ(format.isFloat(), c.isFloat);
    EXPECT_EQ(format.isStereo(), c.stereo);
  }
  AudioFormat a = AudioFormat::buildWithFormat({});
  AudioFormat b = a;
  EXPECT_EQ(a, b);
  // The rate range takes part in equality, not just the wrapped format.
  b.maxSampleRate = 192000;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvalis
