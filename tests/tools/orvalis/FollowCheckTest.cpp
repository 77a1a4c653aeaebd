/*
 * Tests followCapture, which compares recorded frames with an account of what a listener did. The
 * account is a list of pieces, each naming a track and how it began: from zero, joined, by a seek
 * or by a resume. Captures are put together from two known tracks with chosen faults. An empty
 * result means that the frames match, and any other names the fault. followCapture also writes
 * into the pieces, so each call gets a fresh list.
 */
#include <gtest/gtest.h>

#include <functional>

#include "FollowCheck.h"

namespace orvalis::demo {
namespace {

using Start = Piece::Start;

// Two tracks of a ramp with no silent frame, at 1000 Hz so a seek's
// seconds name frames exactly.
play::DecodedTrack ramp(const std::string& name, int first, int frames) {
  // The left sample is (first + i + 1) / 32768 and the right one its negative. "one" runs from 1
  // to 1000 and "two" from 1001 to 5000, so no value occurs twice and a frame cannot be mistaken
  // for its neighbour.
  play::DecodedTrack t{name, 1000, {}};
  for (int i = 0; i < frames; ++i) {
    t.samples.push_back((first + i + 1) / 32768.0);
    t.samples.push_back(-(first + i + 1) / 32768.0);
  }
  return t;
}

const std::vector<play::DecodedTrack> kTracks = {ramp("one", 0, 1000), ramp("two", 1000, 4000)};

// Interleaved stereo samples, while the methods count in frames, hence the factors of 2. Both
// return the capture itself so that calls can be chained.
struct Capture {
  std::vector<double> frames;
  Capture& silence(int n) {
    frames.insert(frames.end(), size_t(n) * 2, 0.0);
    return *this;
  }
  // `from` is included and `to` is not, so play(1, 0, 300) followed by play(1, 300, 600) would
  // leave no gap.
  Capture& play(size_t track, int from, int to) {
    const auto& s = kTracks[track].samples;
    frames.insert(frames.end(), s.begin() + from * 2, s.begin() + to * 2);
    return *this;
  }
};

// What the user did: one started, two joined, a seek in two from 300 to
// 2500 (the line says 2.5004 s), a pause at 3000.
std::vector<Piece> followed() {
  // At 1000 Hz, 2.5004 s is frame 2500.4, while the capture resumes at 2500. The seek's time is
  // therefore an approximate target, and the exact frame has to be found in the capture.
  Piece seek{1, Start::seek, 2.5004};
  return {{0, Start::fromZero}, {1, Start::joined}, seek, {1, Start::resume}};
}

Capture asPlayed() {
  // Silence stands at the beginning, the seek, the pause and the end, but not between the two
  // tracks, because the second was joined to the first.
  return Capture().silence(64).play(0, 0, 1000).play(1, 0, 300).silence(200).play(1, 2500, 3000).silence(500).play(
      1, 3000, 4000).silence(100);
}

TEST(FollowCheckTest, TheFramesFollowedPassAndNameWhereEachPieceRan) {
  auto pieces = followed();
  ASSERT_EQ(followCapture(asPlayed().frames, kTracks, pieces, true, false), "");
  // The first frame and the one after the last for each piece. The 300 and the first 3000 appear
  // nowhere in the pieces given; they are read from the capture.
  const std::vector<std::pair<int64_t, int64_t>> ran = {{0, 1000}, {0, 300}, {2500, 3000}, {3000, 4000}};
  for (size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(pieces[i].from, ran[i].first) << i;
    EXPECT_EQ(pieces[i].end, ran[i].second) << i;
  }
}

// Every lost, repeated, altered or added frame fails, wherever it falls.
TEST(FollowCheckTest, ALostAlteredOrAddedFrameFails) {
  struct Case {
    const char* what;
    std::function<Capture()> capture;
    const char* says;
  };
  const Case cases[] = {
      {"a frame lost in the started track",
       [] { return Capture().play(0, 0, 500).play(0, 501, 1000).play(1, 0, 300).silence(9).play(1, 2500, 4000); },
       "first differing frame"},
      {"a frame lost before the seek",
       [] { return Capture().play(0, 0, 1000).play(1, 0, 150).play(1, 151, 300).silence(9).play(1, 2500, 4000); },
       "after the seek"},
      {"the seek lands 40 frames off its target",
       [] { return Capture().play(0, 0, 1000).play(1, 0, 300).silence(9).play(1, 2540, 3000).play(1, 3000, 4000); },
       "after the seek"},
      {"a frame lost at the pause",
       [] { return Capture().play(0, 0, 1000).play(1, 0, 300).silence(9).play(1, 2500, 3000).silence(9).play(1, 3001, 4000); },
       "not \"two\" from frame 3000"},
      {"a frame repeated at the pause",
       [] { return Capture().play(0, 0, 1000).play(1, 0, 300).silence(9).play(1, 2500, 3000).silence(9).play(1, 2999, 4000); },
       "not \"two\" from frame 3000"},
      {"a frame altered after the pause",
       [] {
         auto c = Capture().play(0, 0, 1000).play(1, 0, 300).silence(9).play(1, 2500, 3000).silence(9).play(1, 3000, 4000);
         // The samples end with a right one, so 201 from the end is the right sample of frame 3899
         // of "two". It moves by one 16-bit step, from -4900 to -4899 in units of 1/32768.
         c.frames[c.frames.size() - 201] += 1 / 32768.0;
         return c;
       },
       "first differing frame"},
      {"silence at the gapless join",
       [] { return Capture().play(0, 0, 1000).silence(5).play(1, 0, 300).silence(9).play(1, 2500, 4000); },
       "not \"two\" from frame 0"},
      {"the album's last frames cut",
       [] { return Capture().play(0, 0, 1000).play(1, 0, 300).silence(9).play(1, 2500, 3000).silence(9).play(1, 3000, 3990); },
       "first differing frame"},
      {"sound after the last frame",
       [] { return asPlayed().play(0, 0, 10); },
       "after the last frame"},
      {"a dropout inside a track, no underrun counted",
       [] { return Capture().play(0, 0, 400).silence(30).play(0, 400, 1000).play(1, 0, 300).silence(9).play(1, 2500, 4000); },
       "first differing frame: \"one\" frame 400"},
  };
  for (const auto& c : cases) {
    auto pieces = followed();
    const std::string message = followCapture(c.capture().frames, kTracks, pieces, true, false);
    EXPECT_NE(message.find(c.says), std::string::npos) << c.what << ": " << message;
  }
}

TEST(FollowCheckTest, CountedUnderrunsAllowSilenceThatLosesNoFrame) {
  const auto dropout = Capture().play(0, 0, 400).silence(30).play(0, 400, 1000).play(1, 0, 300).silence(9).play(
      1, 2500, 3000).silence(9).play(1, 3000, 4000);
  auto pieces = followed();
  // The last argument says that underruns were counted. With false, the same kind of gap fails in
  // the test above.
  EXPECT_EQ(followCapture(dropout.frames, kTracks, pieces, true, true), "");
  auto lossy = dropout;
  // 400 frames and 30 silent ones come first: 430 * 2 = 860. The two samples erased are frame 400
  // of "one", so the gap now hides a loss.
  lossy.frames.erase(lossy.frames.begin() + 860, lossy.frames.begin() + 862);  // the frame after the gap
  pieces = followed();
  EXPECT_NE(followCapture(lossy.frames, kTracks, pieces, true, true), "");
}

}  // namespace
}  // namespace orvalis::demo
