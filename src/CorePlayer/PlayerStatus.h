#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// What the player tells of its state. Registered under "PlayerStatus" as a
// facade that may be asked from any thread (ThreadSafePlayerStatus); the
// player's own answers are given on the main thread, except isPlaying and
// isPaused, which any thread may read.
class PlayerStatus {
 public:
  static constexpr std::string_view kProtocolName = "PlayerStatus";

  // The answers a poll of the library player weighs together, taken at one
  // moment of the player: asked one by one from another thread, a buffer
  // switch can fall between two of them (the old track's URL beside the new
  // one's remaining time).
  struct Playback {
    bool canQueueNextTrack = false;
    std::optional<std::string> currentTrack;
    std::optional<std::string> nextTrack;
    double trackPosition = 0;
    double remainingTime = 0;
    bool isPlaying = false;
    bool isPaused = false;
  };

  virtual ~PlayerStatus() = default;

  // The current track has been read to its end, a buffer is free and
  // nothing is queued yet.
  virtual bool canQueueNextTrack() const = 0;
  // The file URL of the buffer being played; nullopt when none is.
  virtual std::optional<std::string> currentTrack() const = 0;
  // The file URL of the queued track; nullopt when none is queued.
  virtual std::optional<std::string> nextTrack() const = 0;
  // Seconds from the start of the current track's file.
  virtual double trackPosition() const = 0;
  // Seconds left of the current track; 0 without one.
  virtual double remainingTime() const = 0;
  virtual bool isPlaying() const = 0;
  virtual bool isPaused() const = 0;
  // The current track's software gain: "-3.0 dB".
  virtual std::string volumeAdjustmentStr() const = 0;
  // "Stopped", or what plays: "Playing [ I ] - 24/96.0", "Playing  - DSD 64".
  virtual std::string audioFormat() const = 0;
  // The device's rate; for DoP, the DSD bit rate it carries.
  virtual int64_t sampleRate() const = 0;
  // The answers above in one go. This default asks them one by one: one
  // moment only on the main thread, where nothing runs in between.
  virtual Playback playback() const {
    Playback p;
    p.canQueueNextTrack = canQueueNextTrack();
    p.currentTrack = currentTrack();
    p.nextTrack = nextTrack();
    p.trackPosition = trackPosition();
    p.remainingTime = remainingTime();
    p.isPlaying = isPlaying();
    p.isPaused = isPaused();
    return p;
  }

  // Runs `questions` where the player answers, so that the questions of this
  // facade asked inside are answered in one pass, all of the same moment;
  // here by default.
  virtual void answerTogether(const std::function<void()>& questions) const { questions(); }

 protected:
  PlayerStatus() = default;
  PlayerStatus(const PlayerStatus&) = delete;
  PlayerStatus& operator=(const PlayerStatus&) = delete;
};

}  // namespace orvalis
