/*
 * Walks a capture and a list of pieces side by side and finds where in the files the device really
 * played. follow() keeps one position in the capture; for a piece it first works out the capture
 * frame where the piece begins, then run() counts matching frames from there, and the position
 * moves behind them for the next piece. Comparison is exact, sample by sample, on interleaved
 * stereo. Pieces must come in playing order, since a resumed piece starts from the end found for
 * the one before it.
 */
#include "FollowCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvalis::demo {
namespace {

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

class Follower {
 public:
  Follower(std::vector<double> frames, const std::vector<play::DecodedTrack>& tracks, bool allowGaps)
      : f_(std::move(frames)), tracks_(tracks), allowGaps_(allowGaps) {}

  // Fills every piece's from and end; a message when the capture does not
  // follow them.
  std::string follow(std::vector<Piece>& pieces, bool playedOut) {
    int64_t pos = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      Piece& p = pieces[i];
      const auto& t = tracks_[p.track];
      const std::string name = "\"" + t.name + "\"";
      int64_t start = 0;
      switch (p.start) {
        case Piece::Start::joined:
          p.from = 0;
          start = pos;
          break;
        case Piece::Start::fromZero:
        case Piece::Start::resume: {
          // A resumed piece needs a predecessor whose end is already filled in, so it can never be
          // the first of the list.
          p.from = p.start == Piece::Start::resume ? pieces[i - 1].end : 0;
          const int64_t sound = nextSound(pos);
          // Zeros at the start of the file look like the device's own silence, so the start is
          // moved back by them. With sound at capture frame 1000 and 3 silent frames in the file,
          // the piece starts at 997; a start before pos would overlap the previous piece.
          start = sound - leadingSilence(t, p.from);
          if (sound == frames() || start < pos)
            return "the capture does not go on with " + name + " at frame " + std::to_string(p.from);
          break;
        }
        case Piece::Start::seek: {
          const int64_t sound = nextSound(pos);
          // The line rounds to the millisecond; the reader takes the frame
          // at or before the time.
          const int64_t target = int64_t(std::floor(p.seekSeconds * double(t.sampleRate)));
          // At 44.1 kHz the slack is 44 + 2 = 46 frames, so a seek to 8.000 s (frame 352800) tries
          // frames 352754 to 352846 and takes the first that fits.
          const int64_t slack = t.sampleRate / 1000 + 2;
          bool found = false;
          for (int64_t q = std::max<int64_t>(0, target - slack); q <= target + slack && q < t.frames(); ++q) {
            const int64_t lead = leadingSilence(t, q);
            if (sound - lead < pos) continue;
            // Up to 256 audible frames must agree, fewer near the track's end; a single equal
            // sample could be chance.
            const int64_t want = std::min<int64_t>(256, t.frames() - q - lead);
            if (want > 0 && run(sound, t, q + lead, want) == want) {
              p.from = q;
              start = sound - lead;
              found = true;
              break;
            }
          }
          if (!found)
            return "after the seek to " + seconds(p.seekSeconds) + " the device did not go on with " + name +
                   " from there";
          break;
        }
      }
      // Before a pause the first silence is the pause, not a dropout.
      const bool paused = i + 1 < pieces.size() && pieces[i + 1].start == Piece::Start::resume;
      const int64_t n = run(start, t, p.from, t.frames() - p.from, !paused);
      p.end = p.from + n;
      // Skipped silence moves the capture position but not the file position: 1000 frames with a
      // gap of 512 advance pos by 1512 and the piece by 1000.
      pos = start + n + gaps_;
      gaps_ = 0;
      const bool mustEnd = (i + 1 < pieces.size() && pieces[i + 1].start == Piece::Start::joined) ||
                           (i + 1 == pieces.size() && playedOut);
      if (n == 0) return "the device received sound that is not " + name + " from frame " + std::to_string(p.from);
      if (mustEnd && p.end != t.frames())
        return "first differing frame: " + name + " frame " + std::to_string(p.end) + " (" +
               seconds(double(p.end) / double(t.sampleRate)) + ")";
    }
    // Silence after the last piece is accepted, further sound is not.
    if (nextSound(pos) != frames()) return "the device received sound after the last frame followed";
    return {};
  }

 private:
  int64_t frames() const { return int64_t(f_.size() / 2); }
  bool silent(int64_t at) const { return f_[size_t(at) * 2] == 0 && f_[size_t(at) * 2 + 1] == 0; }
  int64_t nextSound(int64_t from) const {
    while (from < frames() && silent(from)) ++from;
    return from;
  }
  static int64_t leadingSilence(const play::DecodedTrack& t, int64_t from) {
    int64_t n = 0;
    while (from + n < t.frames() && t.samples[size_t(from + n) * 2] == 0 && t.samples[size_t(from + n) * 2 + 1] == 0)
      ++n;
    return n;
  }
  bool same(int64_t at, const play::DecodedTrack& t, int64_t frame) const {
    return f_[size_t(at) * 2] == t.samples[size_t(frame) * 2] &&
           f_[size_t(at) * 2 + 1] == t.samples[size_t(frame) * 2 + 1];
  }
  // How many frames of `t` from `frame` the capture holds from `at` on;
  // with counted underruns, a run of silence the device played while it
  // waited may stand between them (kept in gaps_).
  int64_t run(int64_t at, const play::DecodedTrack& t, int64_t frame, int64_t most, bool gaps = true) {
    int64_t n = 0;
    gaps_ = 0;
    while (n < most && at + n + gaps_ < frames()) {
      // Equality is tested before silence, so zeros that belong to the file count as frames and
      // not as a gap.
      if (same(at + n + gaps_, t, frame + n)) {
        ++n;
        continue;
      }
      if (!allowGaps_ || !gaps || !silent(at + n + gaps_)) break;
      int64_t skip = 0;
      while (at + n + gaps_ + skip < frames() && silent(at + n + gaps_ + skip)) ++skip;
      // A gap counts only if the awaited frame follows it directly; otherwise the run ends before
      // the silence, and gaps_ keeps what was accepted earlier.
      if (at + n + gaps_ + skip >= frames() || !same(at + n + gaps_ + skip, t, frame + n)) break;
      gaps_ += skip;
    }
    return n;
  }

  std::vector<double> f_;
  const std::vector<play::DecodedTrack>& tracks_;
  bool allowGaps_;
  int64_t gaps_ = 0;
};


}  // namespace

std::string followCapture(std::vector<double> frames, const std::vector<play::DecodedTrack>& tracks,
                          std::vector<Piece>& pieces, bool playedOut, bool allowGaps) {
  return Follower(std::move(frames), tracks, allowGaps).follow(pieces, playedOut);
}

}  // namespace orvalis::demo
