#include <gtest/gtest.h>

#include "platform/hal/simulated/AudioSink.h"
#include "platform/hal/simulated/SimulatedDeviceSet.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

uint32_t le16(const std::string& b, size_t at) {
  return uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8);
}
uint32_t le32(const std::string& b, size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16);
}

TEST(AudioSinkTest, WavFilesHoldTheDeviceBytesUnderAHeaderThatNamesTheirFormat) {
  const struct {
    const char* what;
    AudioStreamBasicDescription format;
    uint32_t tag, container, validBits, subFormat, headerBytes;
  } cases[] = {
      {"16-bit", makeLinearPCMFormat(16, 2, false, true, 2, 44100), 1, 16, 0, 0, 44},
      {"24 in 32", makeLinearPCMFormat(24, 4, false, false, 2, 96000), 0xFFFE, 32, 24, 1, 68},
      {"32-bit float", makeLinearPCMFormat(32, 4, true, true, 2, 192000), 0xFFFE, 32, 32, 3, 68},
      {"32-bit integer", makeLinearPCMFormat(32, 4, false, true, 2, 48000), 0xFFFE, 32, 32, 1, 68},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    std::string payload;
    for (int i = 0; i < 64; ++i) payload.push_back(static_cast<char>(i * 7 + 1));
    {
      WavFileSink sink(dir / "out.wav");
      sink.begin(c.format);
      sink.write(reinterpret_cast<const uint8_t*>(payload.data()), 40);
      sink.end();
      sink.write(reinterpret_cast<const uint8_t*>(payload.data()) + 40, 24);
      EXPECT_TRUE(sink.ok());
    }
    const std::string file = test::readFile(dir / "out.wav");
    ASSERT_EQ(file.size(), c.headerBytes + payload.size());
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(file, 4), file.size() - 8);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le16(file, 20), c.tag);
    EXPECT_EQ(le16(file, 22), 2u);
    EXPECT_EQ(le32(file, 24), static_cast<uint32_t>(c.format.mSampleRate));
    EXPECT_EQ(le32(file, 28), static_cast<uint32_t>(c.format.mSampleRate) * c.format.mBytesPerFrame);
    EXPECT_EQ(le16(file, 32), c.format.mBytesPerFrame);
    EXPECT_EQ(le16(file, 34), c.container);
    if (c.tag == 0xFFFE) {
      EXPECT_EQ(le16(file, 36), 22u);
      EXPECT_EQ(le16(file, 38), c.validBits);
      EXPECT_EQ(le32(file, 40), 3u);
      EXPECT_EQ(le32(file, 44), c.subFormat);
    }
    EXPECT_EQ(file.substr(c.headerBytes - 8, 4), "data");
    EXPECT_EQ(le32(file, c.headerBytes - 4), payload.size());
    EXPECT_EQ(file.substr(c.headerBytes), payload);
  }
}

TEST(AudioSinkTest, AFormatChangeGoesOnInANewFile) {
  test::TempDir dir;
  WavFileSink sink(dir / "take.wav");
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sink.begin(makeLinearPCMFormat(16, 2, false, true, 2, 44100));
  sink.write(bytes, 8);
  sink.begin(makeLinearPCMFormat(16, 2, false, true, 2, 44100));  // same format: same file
  sink.write(bytes, 4);
  sink.begin(makeLinearPCMFormat(24, 4, false, false, 2, 96000));
  sink.write(bytes, 8);
  sink.end();
  const auto files = sink.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].filename(), "take-2.wav");
  EXPECT_EQ(test::readFile(files[0]).size(), 44u + 12u);
  EXPECT_EQ(test::readFile(files[1]).size(), 68u + 8u);
}

TEST(AudioSinkTest, MemorySinkKeepsSegmentsPerFormatUpToItsLimit) {
  MemorySink sink(10);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sink.begin(makeLinearPCMFormat(16, 2, false, true, 2, 44100));
  sink.write(bytes, 8);
  sink.begin(makeLinearPCMFormat(16, 2, false, true, 2, 48000));
  sink.write(bytes, 8);
  const auto segments = sink.segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].bytes.size(), 8u);
  EXPECT_EQ(segments[1].bytes.size(), 2u);
  EXPECT_EQ(segments[1].format.mSampleRate, 48000);
  EXPECT_EQ(sink.droppedBytes(), 6u);
  EXPECT_EQ(makeAudioSink("wav:"), nullptr);
  EXPECT_EQ(makeAudioSink("speaker"), nullptr);
  EXPECT_NE(dynamic_cast<MemorySink*>(makeAudioSink("memory").get()), nullptr);
}

}  // namespace
}  // namespace orvalis
