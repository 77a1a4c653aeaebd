/*
 * Runs each comment through applyCommentKeywords on a new track context and compares all five
 * options. A row names only what differs from false or 0, so a keyword that sets a second option
 * by mistake fails as well.
 */
#include <gtest/gtest.h>

#include "CorePlayer/records/TrackContext.h"
#include "TrackOptions.h"

namespace orvalis::play {
namespace {

TEST(TrackOptions, CommentKeywordsSetThePerTrackOptions) {
  const struct {
    const char* comment;
    // The keyword flips this default: an empty comment keeps true, "invertpolarity" turns it to
    // false.
    bool invertedByDefault = false;
    bool polarity = false, channels = false, mono = false, noUpsampling = false;
    // A volume needs both a number and the unit, else it stays 0; the first of two counts.
    double volume = 0;
  } cases[] = {
      {.comment = "InvertPolarity MONOPHONIC", .polarity = true, .mono = true},
      {.comment = "donotupsampleinvertchannels", .channels = true, .noUpsampling = true},
      {.comment = "", .invertedByDefault = true, .polarity = true},
      {.comment = "invertpolarity", .invertedByDefault = true, .polarity = false},
      {.comment = "Volume: -3.5 dB", .volume = -3.5},
      {.comment = "volume:+2db", .volume = 2},
      {.comment = "volume: 3", .volume = 0},
      {.comment = "volume: loud db", .volume = 0},
      {.comment = "volume: 2db volume: 4db", .volume = 2},
      {.comment = "volume: 0.1db", .volume = double(0.1f)},  // read in single precision
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    SimpleTrackContext track("file:///a.flac");
    applyCommentKeywords(c.comment, c.invertedByDefault, track);
    EXPECT_EQ(track.invertPolarity(), c.polarity);
    EXPECT_EQ(track.invertChannels(), c.channels);
    EXPECT_EQ(track.monophonic(), c.mono);
    EXPECT_EQ(track.doNotUpsample(), c.noUpsampling);
    // Compared exactly: 0.1f widened to double is about 0.1000000015, not 0.1.
    EXPECT_EQ(track.volumeAdjustment(), c.volume);
  }
}

}  // namespace
}  // namespace orvalis::play
