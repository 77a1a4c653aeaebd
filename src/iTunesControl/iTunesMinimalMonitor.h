#pragma once

#include "iTunesControl/AbstractiTunesMonitor.h"

namespace orvalis {

// Asks the library player as little as possible: polls once a second and
// holds it paused while the player plays, so the player is always the clock
// and the library player's play button toggles the player.
class iTunesMinimalMonitor final : public AbstractiTunesMonitor {
 public:
  static constexpr double kPollingFrequency = 1.0;
  static constexpr double kStartFlipWindow = 1.0;

  explicit iTunesMinimalMonitor(Environment environment = {});
  ~iTunesMinimalMonitor() override;

  // For tests, monitor thread.
  bool expectingTrackChange() const { return expectingTrackChange_; }

 protected:
  double pollingFrequency() override { return kPollingFrequency; }
  bool isiTunesDriving() override { return false; }
  void nextTrackI() override;
  void handleUpdatedSnapshot() override;

 private:
  void seekToLibraryPlayer();

  bool expectingTrackChange_ = false;
};

}  // namespace orvalis
