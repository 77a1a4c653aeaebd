/*
 * Answers every player query without a real player: four come from public fields that a test can
 * change at any time, the others are constants.
 */
#pragma once

#include <string>

#include "CorePlayer/PlayerStatus.h"

namespace orvalis::test {

// A player that reports what the test sets.
class FakePlayerStatus final : public PlayerStatus {
 public:
  bool canQueueNextTrack() const override { return false; }
  std::optional<std::string> currentTrack() const override { return std::nullopt; }
  std::optional<std::string> nextTrack() const override { return std::nullopt; }
  double trackPosition() const override { return 0; }
  double remainingTime() const override { return 0; }
  bool isPlaying() const override { return playing; }
  bool isPaused() const override { return false; }
  std::string volumeAdjustmentStr() const override { return adjustment; }
  std::string audioFormat() const override { return format; }
  int64_t sampleRate() const override { return rate; }

  // Untouched, the fields describe a stopped player, so a test sets just what it needs. They have
  // no lock.
  bool playing = false;
  int64_t rate = 0;
  std::string adjustment = "0.0 dB";
  std::string format = "Stopped";
};

}  // namespace orvalis::test
