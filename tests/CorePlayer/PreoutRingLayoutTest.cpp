/*
 * Checks the arithmetic behind the output ring without running a device. The first tests cover how
 * many slots the ring has, where the left and right samples lie within a slot, and which device
 * descriptions yield no layout at all. The last checks that DoP silence survives the trip through
 * doubles bit for bit. The tests share no state, and the expected values are written out as
 * literals rather than computed with the code under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "CorePlayer/PreoutTestSupport.h"
#include "CorePlayer/PreoutWorker.h"

namespace orvalis {
namespace {

// Half a second at 44100 Hz is 22050 frames. In cycles of 512 that is 43.07, giving 43; in cycles
// of 16384 it is 1.35, raised to the minimum of 2. A zero or negative input answers 0 and does not
// get that minimum.
TEST(PreoutRingLayoutTest, SlotsCoverHalfASecondAndNeverFewerThanTwo) {
  struct Case {
    int64_t frames;
    double rate;
    int64_t slots;
  };
  for (const Case c : std::vector<Case>{{512, 44100, 43},
                                        {4096, 44100, 5},
                                        {16384, 44100, 2},
                                        {512, 768000, 750},
                                        {0, 44100, 0},
                                        {512, 0, 0},
                                        {-512, 44100, 0}}) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate);
    EXPECT_EQ(PreoutRingLayout::buffersRequired(c.frames, c.rate), c.slots);
  }
}

// Fills in only the channel counts, with no sample data behind them. The returned pointer owns the
// list, so callers hold it for as long as they use list.get().
AudioBufferListPtr streams(const std::vector<uint32_t>& channels) {
  auto list = makeAudioBufferList(audioBufferListSize(uint32_t(channels.size())));
  list->mNumberBuffers = uint32_t(channels.size());
  for (size_t i = 0; i < channels.size(); ++i) list->buffer(uint32_t(i)).mNumberChannels = channels[i];
  return list;
}

// Channels here count from 0 within their stream. Stereo in 3-byte samples takes 512 * 2 * 3 =
// 3072 bytes a slot, with right 3 bytes after left. With eight 4-byte channels a frame is 32
// bytes, and channel 2 starts at 2 * 4 = 8. Mono streams lie one after the other, so right starts
// after 512 * 4 = 2048 bytes. Of these cases, only left then right in a single stereo stream
// counts as simple.
TEST(PreoutRingLayoutTest, SlotGeometryFollowsTheDeviceStreams) {
  struct Case {
    const char* label;
    AudioStreamBasicDescription format;
    std::vector<uint32_t> channels;
    int64_t leftStream, rightStream, leftChannel, rightChannel;
    int64_t bufferSize, leftOffset, rightOffset;
    bool simple;
  };
  const std::vector<Case> cases{
      {"stereo 24-bit packed", test::integerFormat(24, 3), {2}, 0, 0, 0, 1, 3072, 0, 3, true},
      {"pair on channels 2 and 3 of eight",
       test::integerFormat(32, 4, 8),
       {8},
       0,
       0,
       2,
       3,
       512 * 32,
       8,
       12,
       false},
      {"swapped pair", test::integerFormat(16, 2), {2}, 0, 0, 1, 0, 2048, 2, 0, false},
      {"one mono stream per side", test::integerFormat(24, 4, 1), {1, 1}, 0, 1, 0, 0, 4096, 0, 2048, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto list = streams(c.channels);
    const auto layout = PreoutRingLayout::make(512, 44100, c.format, list.get(), c.leftStream, c.rightStream,
                                               c.leftChannel, c.rightChannel);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->totalBuffers, 43);
    EXPECT_EQ(layout->bufferSize, c.bufferSize);
    EXPECT_EQ(layout->simpleDevice, c.simple);
    // A made-up address that is never read or written; only the distance from it to the returned
    // pointers matters.
    uint8_t* slot = reinterpret_cast<uint8_t*>(uintptr_t(4096));
    EXPECT_EQ(layout->leftFramePtrForBuffer(slot) - slot, c.leftOffset);
    EXPECT_EQ(layout->rightFramePtrForBuffer(slot) - slot, c.rightOffset);
  }
}

// Each case spoils one input of an otherwise valid stereo description, so a refusal can be traced
// to that input. The left stream is always 0.
TEST(PreoutRingLayoutTest, ValuesThatDescribeNoDeviceAreRefused) {
  const auto stereo = streams({2});
  const auto format = test::integerFormat(16, 2);
  AudioStreamBasicDescription noSamples = format;
  // Only the packet size is cleared; the bit depth and the other fields stay valid.
  noSamples.mBytesPerPacket = 0;
  struct Case {
    const char* label;
    int64_t frames;
    double rate;
    const AudioStreamBasicDescription* format;
    const AudioBufferList* list;
    int64_t rightStream, leftChannel, rightChannel;
  };
  for (const Case& c :
       std::vector<Case>{{"no frames per cycle", 0, 44100, &format, stereo.get(), 0, 0, 1},
                         {"no rate", 512, 0, &format, stereo.get(), 0, 0, 1},
                         {"no stream configuration", 512, 44100, &format, nullptr, 0, 0, 1},
                         {"format without samples", 512, 44100, &noSamples, stereo.get(), 0, 0, 1},
                         {"stream outside the list", 512, 44100, &format, stereo.get(), 1, 0, 0},
                         {"channel outside the stream", 512, 44100, &format, stereo.get(), 0, 0, 2},
                         {"channel before the stream", 512, 44100, &format, stereo.get(), 0, -1, 1}}) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(PreoutRingLayout::make(c.frames, c.rate, *c.format, c.list, 0, c.rightStream, c.leftChannel,
                                        c.rightChannel)
                     .has_value());
  }
}

// DoP words travel as word / 2^31, as the reader packs them, so that
// silence and the stream it follows share one scale.
TEST(PreoutRingLayoutTest, DoPSilenceWordsCarryTheIdlePatternUnderEitherMarker) {
  // The marker fills the top byte, the idle pattern the next two, and the lowest byte is zero. The
  // cast to int32_t makes the word for 0xFA negative, and dividing by a power of two is exact, so
  // the doubles can be compared with ==.
  EXPECT_EQ(PreoutWorker::dopSilenceSample(0x05), double(int32_t(0x05969600)) / 2147483648.0);
  EXPECT_EQ(PreoutWorker::dopSilenceSample(0xFA), double(int32_t(0xFA969600u)) / 2147483648.0);
  // In 24-bit integers (full scale 2^23), rounded or truncated: 0x059696 and 0xFA9696.
  for (const auto& [marker, word] :
       {std::pair{uint8_t(0x05), 0x059696u}, std::pair{uint8_t(0xFA), 0xFA9696u}}) {
    // Scaling by 2^23 after the division by 2^31 divides the word by 256. Its low byte is zero, so
    // the result is whole and truncating and rounding must agree: 0xFA969600 is -90794496, which
    // gives -354666, and the low 24 bits of that are 0xFA9696.
    const double scaled = PreoutWorker::dopSilenceSample(marker) * 8388608.0;
    EXPECT_EQ(uint32_t(int32_t(scaled)) & 0xFFFFFFu, word);
    EXPECT_EQ(uint32_t(int32_t(std::lround(scaled))) & 0xFFFFFFu, word);
  }
  // Reads the marker back out of the sample. 0xAA checks that the byte is carried as given and not
  // matched against the two markers above.
  for (uint8_t marker : {uint8_t(0x05), uint8_t(0xFA), uint8_t(0xAA)})
    EXPECT_EQ(PreoutWorker::dopMarkerOfSample(PreoutWorker::dopSilenceSample(marker)), marker);
}

}  // namespace
}  // namespace orvalis
