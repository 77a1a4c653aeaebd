#pragma once

#include <memory>
#include <utility>

#include "CorePlayer/records/TrackContext.h"

namespace orvalis {

class AudioFileIOStrategy;

// A track with the reader chosen for it. The player fills one for every play
// or queue request on the main thread and hands it to the chain builder,
// which takes both references over. A value: copies share the references.
// Not guarded; one thread at a time.
class PlaybackContext final {
 public:
  PlaybackContext() = default;
  PlaybackContext(std::shared_ptr<TrackContext> trackContext, std::shared_ptr<AudioFileIOStrategy> strategy)
      : trackContext_(std::move(trackContext)), strategy_(std::move(strategy)) {}

  const std::shared_ptr<TrackContext>& trackContext() const { return trackContext_; }
  void setTrackContext(std::shared_ptr<TrackContext> trackContext) {
    trackContext_ = std::move(trackContext);
  }
  const std::shared_ptr<AudioFileIOStrategy>& strategy() const { return strategy_; }
  void setStrategy(std::shared_ptr<AudioFileIOStrategy> strategy) { strategy_ = std::move(strategy); }

 private:
  std::shared_ptr<TrackContext> trackContext_;
  std::shared_ptr<AudioFileIOStrategy> strategy_;
};

}  // namespace orvalis
