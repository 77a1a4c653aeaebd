#include "processing/ContinuableSRC.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <typeinfo>

#include "CorePlayer/records/AudioChunk.h"

namespace orvalis {

namespace {

// Frames per converter call while draining.
constexpr size_t kDrainBlock = 65536;
// The converters run in stages, some of which halve or double the rate: a
// pattern that repeats after whole multiples of this many input frames as
// well as of the ratio keeps every stage in step.
constexpr int64_t kStageAlignment = 32;

}  // namespace

ContinuableSRC::ContinuableSRC(double inputRate, double outputRate)
    : inputRate_(inputRate), outputRate_(outputRate) {
  const int64_t in = std::llround(inputRate), out = std::llround(outputRate);
  if (in > 0 && out > 0 && double(in) == inputRate && double(out) == outputRate) {
    const int64_t g = std::gcd(in, out);
    const int64_t p = in / g;
    periodIn_ = p / std::gcd(p, kStageAlignment) * kStageAlignment;
    periodOut_ = periodIn_ / p * (out / g);
    const double seconds = kWarmUpSeconds + kPreRingSeconds + 0.05;
    history_.assign(2 * size_t(std::ceil(seconds * inputRate) + 2 * double(periodIn_)), 0.0);
  } else {
    // A rate that is no whole number: no continuation.
    periodIn_ = 0;
  }
}

ContinuableSRC::~ContinuableSRC() = default;

std::shared_ptr<AudioChunk> ContinuableSRC::chunkOf(const double* frames, size_t count) {
  if (count == 0) return nullptr;
  auto chunk = AudioChunk::buildWithSampleCapacity(int64_t(count));
  if (!chunk) return nullptr;
  std::memcpy(chunk->buffer(), frames, count * 2 * sizeof(double));
  chunk->truncateToSamples(int64_t(count));
  return chunk;
}

void ContinuableSRC::remember(const double* input, size_t frames) {
  const size_t capacity = history_.size() / 2;
  if (capacity == 0) return;
  // Only the last `capacity` frames can stay.
  if (frames > capacity) {
    input += 2 * (frames - capacity);
    frames = capacity;
  }
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min(frames - done, capacity - historyNext_);
    std::memcpy(history_.data() + 2 * historyNext_, input + 2 * done, n * 2 * sizeof(double));
    historyNext_ = (historyNext_ + n) % capacity;
    done += n;
  }
  historyFrames_ = std::min(capacity, historyFrames_ + frames);
}

void ContinuableSRC::dropFrom(std::vector<double>& out, size_t from, size_t produced) {
  const size_t dropped = size_t(std::min<int64_t>(drop_, int64_t(produced)));
  drop_ -= int64_t(dropped);
  out.erase(out.begin() + long(2 * from), out.begin() + long(2 * (from + dropped)));
  out.resize(2 * (from + produced - dropped));
}

bool ContinuableSRC::process(const double* input, size_t frames, std::vector<double>& out, size_t capacity) {
  remember(input, frames);
  engineIn_ += int64_t(frames);
  // The frames owed to the priming must not take the chunk's room.
  const size_t room = capacity + size_t(drop_);
  const size_t from = out.size() / 2;
  out.resize(2 * (from + room));
  size_t produced = 0;
  if (!engineProcess(input, frames, out.data() + 2 * from, room, produced)) return false;
  engineOut_ += int64_t(produced);
  dropFrom(out, from, produced);
  return true;
}

bool ContinuableSRC::drainAll(std::vector<double>& out) {
  // The converter holds well under a second; a drain that goes on far longer
  // is broken.
  const int64_t bound = int64_t(outputRate_ * 10) + int64_t(kDrainBlock);
  for (int64_t total = 0; total <= bound;) {
    const size_t from = out.size() / 2;
    out.resize(2 * (from + kDrainBlock));
    size_t produced = 0;
    if (!engineDrain(out.data() + 2 * from, kDrainBlock, produced)) {
      out.resize(2 * from);
      return false;
    }
    engineOut_ += int64_t(produced);
    total += int64_t(produced);
    dropFrom(out, from, produced);
    if (produced == 0) return true;
  }
  return false;
}

std::shared_ptr<AudioChunk> ContinuableSRC::applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) {
  if (!hasEngine()) {
    if (chunk) chunk->dispose();
    return nullptr;
  }
  std::vector<double> out;
  if (chunk && chunk->samples() > 0) {
    if (state_ != State::running) {
      // Input after the end: a new signal.
      if (!engineRestart()) {
        chunk->dispose();
        return nullptr;
      }
      state_ = State::running;
      engineIn_ = engineOut_ = drop_ = 0;
      historyFrames_ = historyNext_ = 0;
      heldTail_.clear();
      carried_.clear();
    }
    out = std::move(carried_);
    carried_.clear();
    const size_t n = size_t(chunk->samples());
    const size_t capacity = std::max<size_t>(1, size_t(std::floor(double(n) * outputRate_ / inputRate_)));
    const bool ok = process(chunk->buffer(), n, out, capacity);
    chunk->dispose();
    if (!ok) return nullptr;
    return chunkOf(out.data(), out.size() / 2);
  }
  if (chunk) chunk->dispose();
  switch (state_) {
    case State::running: {
      out = std::move(carried_);
      carried_.clear();
      if (engineIn_ == 0) {
        // A track without a frame.
        state_ = State::ended;
        return nullptr;
      }
      if (!drainAll(out)) {
        state_ = State::ended;
        return nullptr;
      }
      const size_t frames = out.size() / 2;
      if (!holdsEnd_) {
        state_ = State::ended;
        return chunkOf(out.data(), frames);
      }
      const size_t held = std::min(frames, size_t(std::ceil(kPreRingSeconds * outputRate_)));
      const size_t given = frames - held;
      heldTail_.assign(out.begin() + long(2 * given), out.end());
      heldStart_ = engineOut_ - int64_t(held);
      state_ = State::holding;
      return chunkOf(out.data(), given);
    }
    case State::releasing: {
      state_ = State::ended;
      auto tail = chunkOf(heldTail_.data(), heldTail_.size() / 2);
      heldTail_.clear();
      return tail;
    }
    case State::holding:
    case State::ended:
      return nullptr;
  }
  return nullptr;
}

void ContinuableSRC::releaseHeldEnd() {
  if (state_ == State::holding) state_ = State::releasing;
}

bool ContinuableSRC::continueInto(ContinuableSRC& next) const {
  if (state_ != State::holding || periodIn_ <= 0 || &next == this) return false;
  if (typeid(next) != typeid(*this) || next.inputRate_ != inputRate_ || next.outputRate_ != outputRate_)
    return false;
  if (!next.hasEngine() || next.state_ != State::running || next.engineIn_ != 0) return false;
  // The fresh converter takes the input from frame s on, s a whole number of
  // periods, so that its output frame j is this one's frame j + s × out / in,
  // computed alike; early enough that the frames from the held one on have
  // their whole history in it.
  const int64_t warmUp = int64_t(std::ceil(kWarmUpSeconds * outputRate_));
  const int64_t latestOut = heldStart_ - warmUp;
  int64_t s = latestOut <= 0 ? 0 : latestOut / periodOut_ * periodIn_;
  s = std::min(s, engineIn_ / periodIn_ * periodIn_);
  const int64_t oldest = engineIn_ - int64_t(historyFrames_);
  if (s < oldest) return false;
  next.drop_ = heldStart_ - s / periodIn_ * periodOut_;
  const size_t capacity = history_.size() / 2;
  const size_t first = (historyNext_ + capacity - historyFrames_ + size_t(s - oldest)) % capacity;
  size_t left = size_t(engineIn_ - s), at = first;
  std::vector<double> made;
  while (left > 0) {
    const size_t n = std::min(left, capacity - at);
    if (!next.process(history_.data() + 2 * at, n, made,
                      std::max<size_t>(1, size_t(std::floor(double(n) * outputRate_ / inputRate_)))))
      return false;
    at = (at + n) % capacity;
    left -= n;
  }
  // Whatever the priming made past the drop is already the joined signal.
  next.carried_ = std::move(made);
  return true;
}

}  // namespace orvalis
