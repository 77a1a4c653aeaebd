#pragma once

#include <memory>

#include "CorePlayer/records/AudioChunk.h"

namespace orvalis {

// Told by a filter that it cannot go on; the chain then gives up the track.
class AudioFilterDelegate {
 public:
  virtual ~AudioFilterDelegate() = default;
  // The thread that runs the filter.
  virtual void fatalError() = 0;
};

// Every processing step a chain can hold: takes a chunk of canonical frames
// and gives back a chunk. A filter is used by one thread at a time (the
// chain's reading operation, or the preout worker for converters).
class AudioFilter {
 public:
  virtual ~AudioFilter() = default;
  AudioFilter(const AudioFilter&) = delete;
  AudioFilter& operator=(const AudioFilter&) = delete;

  // The filter's thread. May work in place and return the same chunk, or
  // return another one (disposing the one it consumed). Given null it returns
  // the output it still holds, possibly over several calls, then null; a
  // filter that holds nothing returns null for null.
  virtual std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) = 0;

  // The filter's thread. The delegate is not owned; the chain sets itself.
  AudioFilterDelegate* delegate() const { return delegate_; }
  void setDelegate(AudioFilterDelegate* delegate) { delegate_ = delegate; }

  // Optional operation the chain calls when it stops, on filters that offer
  // it (respondsToReset); none of this system's filters does.
  virtual bool respondsToReset() const { return false; }
  virtual void reset() {}

 protected:
  AudioFilter() = default;

 private:
  // Written and read by the filter's thread.
  AudioFilterDelegate* delegate_ = nullptr;
};

}  // namespace orvalis
