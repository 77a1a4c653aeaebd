#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "processing/SampleRateConverter.h"

namespace orvalis {

// A sample-rate converter whose signal can go on into the next track's
// filter, so that a gapless join of two tracks at the same rates is
// resampled exactly as the two tracks end to end would be.
//
// At the end of a track (the first null input) a filter that holds its end
// gives out its tail only up to the last `kPreRingSeconds` of it: those last
// frames would change if more signal followed. It then keeps them and
// answers null. Then either
//  - `continuation()` makes the next track's filter: its first frames are the
//    kept ones as the joined signal makes them, then the next track's; or
//  - `releaseHeldEnd()` gives the kept frames out (as silence after the track
//    makes them) at the next null input, and the filter ends as any other.
// The continuation is made from the last input frames, fed to the next
// filter's fresh converter from a point where the ratio's pattern repeats,
// its output dropped up to the first kept frame; so the held filter keeps
// all it needs for a release until it goes away.
//
// Subclasses provide the converter ("engine") itself. One thread at a time:
// the chain's reading operation, or the main thread between readings.
class ContinuableSRC : public SampleRateConverter {
 public:
  // Frames at the end that more signal would still change (the filter's
  // response before its peak), and how long a response lasts after it: both
  // bounds for every converter and rate pair here, with room to spare.
  static constexpr double kPreRingSeconds = 0.03;
  static constexpr double kWarmUpSeconds = 0.06;

  ~ContinuableSRC() override;

  // The filter's thread. Input: converts the chunk and returns what the
  // converter has ready. Null or empty input: at the end of the track, the
  // rest of the track (held as above when the filter holds its end), then
  // null once empty.
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) final;

  double inputRate() const final { return inputRate_; }
  double outputRate() const final { return outputRate_; }

  // Main thread, before reading. Whether the end of the track is held for a
  // continuation (off by default: the filter then flushes at once).
  void setHoldsEndForContinuation(bool holds) { holdsEnd_ = holds; }
  // Any thread between readings. The track has ended and its last frames are
  // held.
  bool holdsEnd() const { return state_.load(std::memory_order_acquire) == State::holding; }
  // Between readings. The held frames come out at the next null input.
  void releaseHeldEnd();
  // Between readings, while holdsEnd(). Makes `fresh`, the next track's
  // filter of the same class and rates that has not converted anything yet,
  // continue this signal; false when it cannot. This filter keeps holding (a
  // release still gives the plain end).
  bool continueInto(ContinuableSRC& fresh) const;
  // Frames this filter held back and a continuation gives out first.
  size_t heldFrames() const { return heldTail_.size() / 2; }

 protected:
  ContinuableSRC(double inputRate, double outputRate);

  // The converter's steps, on interleaved stereo doubles. False on a
  // failure, which the subclass has reported.
  // Takes every input frame, writes up to `capacity` frames.
  virtual bool engineProcess(const double* input, size_t frames, double* output, size_t capacity,
                             size_t& produced) = 0;
  // Ends the signal: up to `capacity` of the frames it is still owed, 0 once
  // all are out.
  virtual bool engineDrain(double* output, size_t capacity, size_t& produced) = 0;
  // Whether a converter exists at all; without one every chunk yields null.
  virtual bool hasEngine() const = 0;
  // Input after the end of a signal: the converter starts a new one.
  virtual bool engineRestart() = 0;

 private:
  enum class State { running, holding, releasing, ended };

  // Feeds the converter and keeps the history; drops the output owed to a
  // continuation's priming.
  bool process(const double* input, size_t frames, std::vector<double>& out, size_t capacity);
  bool drainAll(std::vector<double>& out);
  // Drops what is owed to the priming from the frames just made at `from`.
  void dropFrom(std::vector<double>& out, size_t from, size_t produced);
  void remember(const double* input, size_t frames);
  // The output of `frames` interleaved frames, or null (empty, or no chunk).
  static std::shared_ptr<AudioChunk> chunkOf(const double* frames, size_t count);

  const double inputRate_;
  const double outputRate_;
  // Whole input frames after which the ratio's pattern repeats, and the
  // output frames they give.
  int64_t periodIn_ = 1;
  int64_t periodOut_ = 1;
  bool holdsEnd_ = false;
  // Written by the filter's thread; read by the owner's between readings, and
  // while a reading it started may be running.
  std::atomic<State> state_{State::running};
  // Of the converter's signal (a continuation's starts with its priming):
  // frames fed and frames made, dropped ones included.
  int64_t engineIn_ = 0;
  int64_t engineOut_ = 0;
  // Output still to drop (a continuation's priming), and output the priming
  // made beyond it, which goes ahead of the next chunk's.
  int64_t drop_ = 0;
  std::vector<double> carried_;
  // The last input frames, interleaved, oldest first once full (a ring).
  std::vector<double> history_;
  size_t historyFrames_ = 0;
  size_t historyNext_ = 0;
  // The held last frames of the track (interleaved), and where they start in
  // the converter's output.
  std::vector<double> heldTail_;
  int64_t heldStart_ = 0;
};

}  // namespace orvalis
