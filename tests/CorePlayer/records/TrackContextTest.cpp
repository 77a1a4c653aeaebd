/*
 * Covers the per-track settings record, its sharing through a playback context, and the conversion
 * between file URLs and paths that filePath() relies on. Both conversions report input they cannot
 * handle by returning an empty string.
 */
#include <gtest/gtest.h>

#include "CorePlayer/records/FileURL.h"
#include "CorePlayer/records/PlaybackContext.h"
#include "CorePlayer/records/TrackContext.h"

namespace orvalis {
namespace {

TEST(TrackContextTest, NewSimpleContextIsEmpty) {
  SimpleTrackContext t;
  EXPECT_EQ(t.url(), "");
  EXPECT_EQ(t.filePath(), "");
  EXPECT_FALSE(t.invertPolarity());
  EXPECT_FALSE(t.invertChannels());
  EXPECT_FALSE(t.monophonic());
  EXPECT_FALSE(t.doNotUpsample());
  EXPECT_EQ(t.volumeAdjustment(), 0.0);
  EXPECT_EQ(t.startTime(), 0.0);
  EXPECT_EQ(t.stopTime(), 0.0);
}

// The path is derived from the URL, with %20 decoded to a space; the setters leave the other
// properties at their initial values.
TEST(TrackContextTest, PropertiesAreIndependent) {
  SimpleTrackContext t;
  t.setUrl("file:///Music/A%20Song.m4a");
  t.setMonophonic(true);
  t.setVolumeAdjustment(-6.5);
  t.setStopTime(12.25);
  EXPECT_EQ(t.filePath(), "/Music/A Song.m4a");
  EXPECT_TRUE(t.monophonic());
  EXPECT_FALSE(t.invertPolarity());
  EXPECT_FALSE(t.invertChannels());
  EXPECT_FALSE(t.doNotUpsample());
  EXPECT_EQ(t.volumeAdjustment(), -6.5);
  EXPECT_EQ(t.startTime(), 0.0);
  EXPECT_EQ(t.stopTime(), 12.25);
}

TEST(TrackContextTest, PlaybackContextSharesTheTrack) {
  auto track = std::make_shared<SimpleTrackContext>("/tmp/a.flac");
  PlaybackContext context(track, nullptr);
  const PlaybackContext copy = context;
  EXPECT_EQ(copy.trackContext(), track);
  EXPECT_EQ(copy.strategy(), nullptr);
  // The local pointer, the context and its copy each hold one reference; the track itself is not
  // duplicated.
  EXPECT_EQ(track.use_count(), 3);
}

struct UrlCase {
  const char* url;
  const char* path;
};

// Escapes are decoded once, so %25d gives "%d" and is not read again as an escape. The host must
// be empty or localhost, and a query or fragment is cut off. An absolute path passes through
// unchanged, while a relative one, a malformed escape or an encoded NUL gives "".
TEST(FileURLTest, PathFromURL) {
  const UrlCase cases[] = {
      {"file:///Users/me/Music/a.m4a", "/Users/me/Music/a.m4a"},
      {"file:///a%20b/c%25d%2Fe.flac", "/a b/c%d/e.flac"},
      {"FILE:///x", "/x"},
      {"file://localhost/srv/t.wav", "/srv/t.wav"},
      {"file:///M%C3%BAsica/caf%c3%a9.mp3", "/M\xC3\xBAsica/caf\xC3\xA9.mp3"},
      {"file:///a.m4a?query#frag", "/a.m4a"},
      {"/already/a path.aiff", "/already/a path.aiff"},
      {"file://host/share/a.m4a", ""},
      {"http://example.org/a.mp3", ""},
      {"relative/a.mp3", ""},
      {"file:///bad%2", ""},
      {"file:///bad%zz", ""},
      {"file:///nul%00x", ""},
      {"", ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(filePathFromURL(c.url), c.path);
  }
}

// These paths contain '#', '%' and '?', which must be escaped: left bare, they would be taken for
// a fragment, an escape or a query on the way back.
TEST(FileURLTest, URLFromPathRoundTrips) {
  for (const char* path : {"/a b/#1 100%.m4a", "/M\xC3\xBAsica/x?y.flac", "/plain/file.wav"}) {
    SCOPED_TRACE(path);
    const std::string url = fileURLFromPath(path);
    EXPECT_EQ(url.rfind("file:///", 0), 0u);
    EXPECT_EQ(url.find(' '), std::string::npos);
    EXPECT_EQ(filePathFromURL(url), path);
  }
  EXPECT_EQ(fileURLFromPath("/a b"), "file:///a%20b");
  EXPECT_EQ(fileURLFromPath("relative"), "");
}

}  // namespace
}  // namespace orvalis
