#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "CaptureCheck.h"

namespace orvalis::play {
namespace {

constexpr uint32_t kFlags16 = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;

AudioStreamBasicDescription format16(double rate) {
  AudioStreamBasicDescription f;
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kFlags16;
  f.mBytesPerFrame = f.mBytesPerPacket = 4;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = 2;
  f.mBitsPerChannel = 16;
  return f;
}

DecodedTrack ramp(const std::string& name, int first, int frames, bool joined) {
  DecodedTrack t{name, 44100, {}, joined};
  for (int i = 0; i < frames; ++i) {
    t.samples.push_back((first + i) / 32768.0);
    t.samples.push_back(-(first + i) / 32768.0);
  }
  return t;
}

// What the device would hold for the tracks, as 16-bit words.
std::vector<int16_t> words(const std::vector<DecodedTrack>& tracks) {
  std::vector<int16_t> out;
  for (const auto& t : tracks)
    for (double d : t.samples) out.push_back(int16_t(d * 32768));
  return out;
}

MemorySink::Segment segment(const std::vector<int16_t>& w, double rate = 44100) {
  MemorySink::Segment s{format16(rate), std::vector<uint8_t>(w.size() * 2)};
  std::memcpy(s.bytes.data(), w.data(), s.bytes.size());
  return s;
}

TEST(CaptureCheck, FindsEveryKindOfDamageAtAGaplessJoin) {
  const std::vector<DecodedTrack> album = {ramp("a", 1, 300, false), ramp("b", 301, 200, true)};
  const auto exact = words(album);
  struct Case {
    const char* what;
    std::vector<int16_t> capture;
    bool bitPerfect;
  };
  auto withGap = exact;
  withGap.insert(withGap.begin() + 600, {0, 0});  // one silent frame at the join
  auto repeated = exact;
  repeated.insert(repeated.begin() + 600, {exact[598], exact[599]});
  auto changed = exact;
  changed[2 * 450 + 1] += 1;
  auto lost = exact;
  lost.erase(lost.begin() + 600, lost.begin() + 602);
  auto padded = std::vector<int16_t>(64, 0);
  padded.insert(padded.end(), exact.begin(), exact.end());
  padded.resize(padded.size() + 128, 0);
  const Case cases[] = {
      {"exact", exact, true},
      {"silence before and after", padded, true},
      {"gap at the join", withGap, false},
      {"repeated frame", repeated, false},
      {"one LSB off", changed, false},
      {"lost frame", lost, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto verdict = compareCapture({segment(c.capture)}, album);
    EXPECT_EQ(verdict.bitPerfect, c.bitPerfect) << verdict.message;
  }
}

TEST(CaptureCheck, ASecondFormatIsASecondSegmentAndAWrongRateIsNamed) {
  const std::vector<DecodedTrack> album = {ramp("a", 1, 100, false), ramp("b", 5, 50, false)};
  const auto a = words({album[0]});
  const auto b = words({album[1]});
  EXPECT_TRUE(compareCapture({segment(a), segment(b)}, album).bitPerfect);
  const auto resampled = compareCapture({segment(a), segment(b, 48000)}, album);
  EXPECT_FALSE(resampled.bitPerfect);
  EXPECT_NE(resampled.message.find("\"b\" reached the device at 48000 Hz"), std::string::npos);
  EXPECT_FALSE(compareCapture({segment(a)}, album).bitPerfect);  // b never arrived
}

// Silent cycles the player counted as underruns may stand inside a track
// or at a join; the frames around them must all be there, in order, and the
// silence no longer than what was counted.
TEST(CaptureCheck, CountedSilenceInsideTracksIsRemovedAndEveryFrameStillChecked) {
  auto a = ramp("a", 1, 300, false);
  for (int f = 100; f < 110; ++f) a.samples[2 * f] = a.samples[2 * f + 1] = 0;  // the track's own silence
  const std::vector<DecodedTrack> album = {a, ramp("b", 301, 200, true)};
  const auto exact = words(album);
  const auto gapsAt = [&](std::vector<size_t> frames, size_t length) {
    auto w = exact;
    std::sort(frames.rbegin(), frames.rend());
    for (const size_t f : frames) w.insert(w.begin() + std::ptrdiff_t(2 * f), 2 * length, int16_t(0));
    return w;
  };
  struct Case {
    const char* what;
    std::vector<int16_t> capture;
    int64_t counted;
    bool framesExact;
    int64_t inserted = 0;
  };
  auto altered = gapsAt({200}, 64);
  altered[2 * 280] += 1;
  auto lost = gapsAt({200}, 64);
  lost.erase(lost.begin() + 2 * 290, lost.begin() + 2 * 291);
  const Case cases[] = {
      {"inside a track", gapsAt({200}, 64), 64, true, 64},
      {"inside the track's own silence", gapsAt({105}, 64), 64, true, 64},
      {"at the join and inside the next", gapsAt({300, 420}, 32), 64, true, 64},
      {"more than was counted", gapsAt({200}, 64), 63, false},
      {"none counted", gapsAt({200}, 64), 0, false},
      {"a frame altered after the gap", altered, 64, false},
      {"a frame lost after the gap", lost, 64, false},
      {"nothing inserted", exact, 64, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto verdict = compareCapture({segment(c.capture)}, album, c.counted);
    EXPECT_EQ(verdict.bitPerfect, c.framesExact) << verdict.message;
    if (!c.framesExact) continue;
    EXPECT_EQ(verdict.insertedSilentFrames, c.inserted);
    EXPECT_EQ(verdict.message.find("ran out of audio") != std::string::npos, c.inserted > 0)
        << verdict.message;
  }
}

// The digest ignores how long the silence around the sound lasted and
// segments of silence only, and changes with any frame of sound.
TEST(CaptureCheck, SoundDigestIgnoresSilenceLengthsOnly) {
  const auto music = words({ramp("a", 1, 300, false)});
  const auto padded = [&](size_t before, size_t after) {
    std::vector<int16_t> w(2 * before, 0);
    w.insert(w.end(), music.begin(), music.end());
    w.resize(w.size() + 2 * after, 0);
    return w;
  };
  const uint64_t reference = soundDigest({segment(padded(512, 100))});
  EXPECT_EQ(soundDigest({segment(padded(3 * 512, 7))}), reference);
  // A capture that ends, or begins, on the sound itself.
  EXPECT_EQ(soundDigest({segment(padded(512, 0))}), reference);
  EXPECT_EQ(soundDigest({segment(padded(0, 0))}), reference);
  EXPECT_EQ(soundDigest({segment(std::vector<int16_t>(1024, 0)), segment(padded(1, 1))}), reference);
  auto gap = padded(512, 100);
  gap.insert(gap.begin() + 2 * 512 + 200, {0, 0});
  auto changed = padded(512, 100);
  changed[2 * 700] += 1;
  auto lost = padded(512, 100);
  lost.erase(lost.begin() + 2 * 600, lost.begin() + 2 * 601);
  for (const auto& damaged : {gap, changed, lost}) EXPECT_NE(soundDigest({segment(damaged)}), reference);
  EXPECT_NE(soundDigest({segment(padded(512, 100), 48000)}), reference);
}

// A started track of silence only has no sound to find in the capture: it
// passes where the capture is silent, and the tracks around it are checked.
TEST(CaptureCheck, ATrackOfSilenceOnlyIsNotLostAndTheOthersStillCount) {
  const DecodedTrack silent{"zero", 44100, {0.0, 0.0}, false};  // one frame of zeros
  EXPECT_TRUE(compareCapture({segment(std::vector<int16_t>(64, 0))}, {silent}).bitPerfect);
  EXPECT_TRUE(compareCapture({}, {silent}).bitPerfect);
  const auto a = ramp("a", 1, 100, false);
  const auto b = ramp("b", 7, 40, false);
  const auto verdict = compareCapture({segment(words({a})), segment(words({b}))}, {a, silent, b});
  EXPECT_TRUE(verdict.bitPerfect) << verdict.message;
  EXPECT_NE(verdict.message.find("silence only"), std::string::npos) << verdict.message;
  // Sound where only silence was played is still caught.
  EXPECT_FALSE(compareCapture({segment(words({a}))}, {silent}).bitPerfect);
}

TEST(CaptureCheck, CountsTheSamplesAFormatCannotHold) {
  const DecodedTrack t{"t", 44100, {0.5, -1.0, 1.0 / 32768, 1.0 / 65536, 0.1}, false};
  EXPECT_EQ(samplesNotHeldBy(format16(44100), t), 2);  // 2^-16 and 0.1
  EXPECT_EQ(samplesNotHeldBy(format16(44100), ramp("r", -50, 100, false)), 0);
}

}  // namespace
}  // namespace orvalis::play
