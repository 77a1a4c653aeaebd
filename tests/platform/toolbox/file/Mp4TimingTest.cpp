/*
 * Checks how the playable length of compressed audio is worked out, either from a track's edit
 * list and durations or from an iTunSMPB text tag. The first two tests are tables of plain values
 * for the calculation and the tag parser. The last two write a real AAC file where that is
 * possible, read its timing back and pass it to the same calculation. Unusable input is expected
 * to give an empty optional.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/toolbox/file/Mp4Timing.h"
#include "support/TestSupport.h"
#include "support/audio/AudioFixtures.h"

namespace orvalis {
namespace {

using Edit = Mp4TrackTiming::Edit;

// The edit's duration counts movie timescale ticks; its start and the media duration count media
// timescale ticks. The media end wins when the two lengths differ by about one movie tick: 124507
// - 1024 = 123483 frames against 2800 ms = 123480. With 125952 the media runs 1448 frames past the
// edit, far beyond the 44.1 frames of a millisecond, so the edit wins.
TEST(Mp4EditedLength, TakesTheMediaEndWhereTheEditOnlyRoundsItElseTheNearestFrame) {
  struct Case {
    const char* label;
    Mp4TrackTiming timing;
    int rate;
    std::optional<int64_t> expected;
  };
  // The second row probes the tolerance: 45 frames of difference, just over one tick, still give
  // the media end. In the fourth, 7 ms is 308.7 frames and rounds to 309. In the sixth, 100324 -
  // 4224 = 96100 media ticks become 48050 frames, within the 80 frames of a 1/600 s tick from the
  // edit's 48000. The last row's edit would overflow int64_t once multiplied by the rate.
  const Case cases[] = {
      // 123,483 frames after 1,024 of priming: 2,800.07 ms, stored as 2,800.
      {.label = "millisecond edit ending with the media",
       .timing = {.movieTimescale = 1000,
                  .mediaTimescale = 44100,
                  .mediaDuration = 124507,
                  .edits = {{2800, 1024}}},
       .rate = 44100,
       .expected = 123483},
      {.label = "millisecond edit a tick short of the media",
       .timing = {.movieTimescale = 1000,
                  .mediaTimescale = 44100,
                  .mediaDuration = 124549,
                  .edits = {{2800, 1024}}},
       .rate = 44100,
       .expected = 123525},
      {.label = "millisecond edit trimming padding",
       .timing = {.movieTimescale = 1000,
                  .mediaTimescale = 44100,
                  .mediaDuration = 125952,
                  .edits = {{2800, 1024}}},
       .rate = 44100,
       .expected = 123480},
      {.label = "nearest frame, not truncated",
       .timing =
           {.movieTimescale = 1000, .mediaTimescale = 44100, .mediaDuration = 90000, .edits = {{7, 2112}}},
       .rate = 44100,
       .expected = 309},
      {.label = "sample-exact edit trimming padding",
       .timing = {.movieTimescale = 48000,
                  .mediaTimescale = 48000,
                  .mediaDuration = 50176,
                  .edits = {{47001, 2112}}},
       .rate = 48000,
       .expected = 47001},
      {.label = "media timescale other than the rate",
       .timing =
           {.movieTimescale = 600, .mediaTimescale = 96000, .mediaDuration = 100324, .edits = {{600, 4224}}},
       .rate = 48000,
       .expected = 48050},
      {.label = "no edit",
       .timing = {.movieTimescale = 1000, .mediaTimescale = 44100, .mediaDuration = 124507, .edits = {}},
       .rate = 44100,
       .expected = std::nullopt},
      {.label = "an empty edit in front",
       .timing = {.movieTimescale = 1000,
                  .mediaTimescale = 44100,
                  .mediaDuration = 124507,
                  .edits = {{10, -1}, {2800, 1024}}},
       .rate = 44100,
       .expected = std::nullopt},
      {.label = "an edit of nothing",
       .timing =
           {.movieTimescale = 1000, .mediaTimescale = 44100, .mediaDuration = 124507, .edits = {{0, 1024}}},
       .rate = 44100,
       .expected = std::nullopt},
      {.label = "absurd durations",
       .timing =
           {.movieTimescale = 1, .mediaTimescale = 1, .mediaDuration = ~0ull, .edits = {{~0ull >> 1, 0}}},
       .rate = 44100,
       .expected = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mp4EditedLength(c.timing, c.rate), c.expected);
  }
}

// The fields are hexadecimal: the second is the priming, the third the padding, the fourth the
// length. 840 is 2112, 1CA is 458 and 1A4C36 is 1723446. The leading blank and whatever follows
// the fourth field are optional.
TEST(ParseITunSMPB, ReadsPrimingPaddingAndLengthAndRefusesMalformedTags) {
  struct Case {
    const char* text;
    std::optional<ITunesGaplessInfo> expected;
  };
  const Case cases[] = {
      {" 00000000 00000840 000001CA 00000000001A4C36 00000000 00000000 00000000 00000000 00000000 00000000 "
       "00000000 00000000",
       ITunesGaplessInfo{.priming = 2112, .padding = 458, .length = 1723446}},
      {"00000000 00000840 00000000 0000000000000400", ITunesGaplessInfo{.priming = 2112, .length = 1024}},
      {" 00000000 00000840 000001CA", std::nullopt},
      {" 00000000 00000840 000001CA 00000000000000", std::nullopt},  // no length
      {" 00000000 0000084G 000001CA 00000000001A4C36", std::nullopt},
      {" 00000000 00000840 000001CA 0000000000000000001A4C36", std::nullopt},  // too wide
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto info = parseITunSMPB(c.text);
    // Ends the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(info.has_value(), c.expected.has_value());
    if (!info) continue;
    EXPECT_EQ(info->priming, c.expected->priming);
    EXPECT_EQ(info->padding, c.expected->padding);
    EXPECT_EQ(info->length, c.expected->length);
  }
}

class ReadMp4TrackTimingTest : public testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(ReadMp4TrackTimingTest, ReadsTheTimingBoxesOfTheTrack) {
  if (!test::canWrite(test::AudioFileKind::aacM4a)) GTEST_SKIP();
  // Neither a multiple of 1024 (12 * 1024 + 59) nor a whole number of milliseconds: 280 ms would
  // be 12348 frames. An edit in milliseconds cannot express it, so the exact count has to come
  // from the media duration.
  const int64_t frames = 12347;
  const auto path = dir_ / "aac.m4a";
  ASSERT_EQ(test::writeAudioFile(path, test::AudioFileKind::aacM4a,
                                 test::makeSineSignal(44100, 2, 16, frames, 441.0)),
            "");
  const auto timing = readMp4TrackTiming(path.string(), 1);
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->movieTimescale, 1000u);
  EXPECT_EQ(timing->mediaTimescale, 44100u);
  ASSERT_EQ(timing->edits.size(), 1u);
  EXPECT_EQ(timing->edits[0].mediaTime, 1024);
  // The encoder's priming and the audio, the last packet cut to its end.
  EXPECT_EQ(timing->mediaDuration, uint64_t(frames + 1024));
  EXPECT_EQ(mp4EditedLength(*timing, 44100), frames);

  EXPECT_FALSE(readMp4TrackTiming(path.string(), 2));
  EXPECT_FALSE(readMp4TrackTiming((dir_ / "missing.m4a").string(), 1));
}

TEST_F(ReadMp4TrackTimingTest, MalformedFilesYieldNothing) {
  test::writeRandomBytes(dir_ / "noise.m4a", 5000);
  EXPECT_FALSE(readMp4TrackTiming((dir_ / "noise.m4a").string(), 1));
  // A plain return, not a skip: the noise check above has already run.
  if (!test::canWrite(test::AudioFileKind::aacM4a)) return;
  const auto path = dir_ / "cut.m4a";
  ASSERT_EQ(test::writeAudioFile(path, test::AudioFileKind::aacM4a,
                                 test::makeSineSignal(44100, 2, 16, 20000, 441.0)),
            "");
  // The movie box comes last: any cut into it loses the timing.
  for (const uint64_t cut : {uint64_t(100), test::fileSize(path) - 40, test::fileSize(path) - 1}) {
    SCOPED_TRACE(cut);
    // A fresh copy for each cut, because truncation alters the file and the next cut must start
    // from the whole one.
    const auto copy = dir_ / ("cut-" + std::to_string(cut) + ".m4a");
    std::filesystem::copy_file(path, copy);
    test::truncateFileTo(copy, cut);
    EXPECT_FALSE(readMp4TrackTiming(copy.string(), 1));
  }
}

}  // namespace
}  // namespace orvalis
