#pragma once

#include "iTunesControl/AbstractiTunesMonitor.h"

namespace orvalis {

// The library player plays on, muted, and the player follows its transport.
// The library player is the clock while at least one output device is free
// for it; with every device hogged by us, the player is.
class iTunesStandardMonitor final : public AbstractiTunesMonitor {
 public:
  static constexpr double kGraceRemaining = 5.0;
  static constexpr double kGraceExtra = 1.0;
  // How near its end the library player's track, or ours, was when the
  // library player stopped, for the stop to count as the end of the album.
  static constexpr double kEndOfTrackWindow = 1.0;

  // Starts the thread unless the environment says otherwise.
  explicit iTunesStandardMonitor(Environment environment = {});
  ~iTunesStandardMonitor() override;

  // For tests, monitor thread.
  double gracePeriod() const { return gracePeriod_; }
  uint64_t totalOutputDevices() const { return totalOutputDevices_; }

 protected:
  double pollingFrequency() override;
  bool isiTunesDriving() override { return totalOutputDevices_ != 0; }
  void preLoadSnapshot() override;
  void processSnapshot() override;
  void handleUpdatedSnapshot() override;

 private:
  void handleTrackAndState();

  double gracePeriod_ = 0;
  uint64_t totalOutputDevices_ = 0;
};

}  // namespace orvalis
