#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

namespace orvalis {

class AudioOutput;
class OutputDevice;
class TrackContext;

// Told by the player how playback goes. Nothing in the system sets one (the
// library-player side polls PlayerStatus instead); tools and tests may.
// Every call arrives on the main thread.
class PlayerControlDelegate {
 public:
  virtual ~PlayerControlDelegate() = default;

  // Main thread. The output has moved on to a buffer of another track.
  virtual void playerControlDidSwitchTrack(AudioOutput& player) = 0;
  // Main thread. The current track has been read to its end and a buffer
  // is free: a next track can be queued.
  virtual void playerControlCanQueueTrack(AudioOutput& player) = 0;
  // Main thread. The last buffer has been played; the player has stopped.
  virtual void playerControlDidFinishPlaying(AudioOutput& player) = 0;
  // Main thread. The track could not be started, or its device was lost;
  // the player has stopped. reason says why, for the user.
  virtual void playerControlDidFailPlaying(AudioOutput& player, const std::string& reason) {
    (void)player;
    (void)reason;
  }
};

// What may be asked of the player. Registered under "PlayerControl" as a
// facade that may be called from any thread (ThreadSafePlayerControl); the
// player's own implementation runs on the main thread only.
class PlayerControl {
 public:
  static constexpr std::string_view kProtocolName = "PlayerControl";

  virtual ~PlayerControl() = default;

  // Whether a reader exists for the file URL's extension.
  virtual bool isSupported(const std::string& url) = 0;
  // Plays the track from its start time; a track already current resumes.
  virtual void playFile(std::shared_ptr<TrackContext> track) = 0;
  // Queues the track behind the current one for gapless playback, when it
  // can follow on the running device; refusals are logged.
  virtual void queueFile(std::shared_ptr<TrackContext> track) = 0;
  // Drops a queued track and its buffers; the current track plays on.
  virtual void cancelQueuedFile() = 0;
  // Plays the track from `seconds` counted from the start of its file.
  virtual void seekFile(std::shared_ptr<TrackContext> track, double seconds) = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  // Stops and gives the output device back.
  virtual void shutdown() = 0;
  // Makes `device` the configured output; playback moves to it at its
  // position. `window`, when it holds one, parents any question put to the
  // user about the device.
  virtual void changeOutputDevice(std::shared_ptr<OutputDevice> device, std::any window) = 0;
  // The library player's volume slider, 0 to 100.
  virtual void setSoftwareVolumePercent(double percent) = 0;
  // The listener; not owned, so null once it has gone.
  virtual std::shared_ptr<PlayerControlDelegate> delegate() = 0;
  virtual void setDelegate(std::weak_ptr<PlayerControlDelegate> delegate) = 0;

 protected:
  PlayerControl() = default;
  PlayerControl(const PlayerControl&) = delete;
  PlayerControl& operator=(const PlayerControl&) = delete;
};

}  // namespace orvalis
