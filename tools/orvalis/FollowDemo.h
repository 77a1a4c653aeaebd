#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CaptureSink.h"
#include "platform/foundation/Clock.h"
#include "platform/hal/HalTypes.h"

namespace orvalis {
class SimPlayerClient;
}

namespace orvalis::demo {

// `orvalis --demo`: a generated album in the simulated library player, played
// there from its first track as a user would (a seek and a pause on the way)
// while Orvalis follows it on the simulated device; at the end the capture is
// checked against exactly the frames that were followed.
class FollowDemo {
 public:
  struct Track {
    std::filesystem::path path;
    std::string name;
    int rate = 0;
    int bits = 0;
    int64_t firstFrame = 0;  // of the one signal the tracks are cut from
    int64_t frames = 0;
    bool aiff = false;
    bool isProtected = false;
    std::string comment;
  };

  FollowDemo();
  ~FollowDemo();
  FollowDemo(const FollowDemo&) = delete;
  FollowDemo& operator=(const FollowDemo&) = delete;

  // Before the launch: writes the album and its library, gives the run a
  // private runtime folder (the player's socket, the devices' hog locks) and
  // the simulated devices, and starts orvalis-sim-player at `speed`. The
  // album goes at the end unless written into `keep`. False after saying
  // why on stderr.
  bool prepare(const char* argv0, double speed, const std::optional<std::filesystem::path>& keep);
  std::filesystem::path captureFile() const { return folder_ / "capture.wav"; }

  // One of the monitor's lines.
  void noteEvent(const std::string& line);

  // After the launch, on the main thread: the user's actions start on their
  // own thread; `done` is called there once the album was played out (or
  // the demo could not go on).
  void start(std::optional<AudioObjectID> device, std::function<void()> done);

  // After the shut-down and the capture's digest: the player's mute and the
  // device checked, the player quit, the verdict printed. The exit status
  // (`status` so far; `signal` nonzero when a signal ended the run early).
  int finish(const play::CaptureSink* capture, int status, int signal);

 private:
  struct Event {
    ProcessClock::time_point at;
    std::string line;
  };
  struct DeviceState {
    int32_t hogPid = -1;
    double nominalRate = 0;
  };

  void act();
  void stopPlayer();
  std::optional<DeviceState> deviceState() const;
  std::vector<Event> events() const;

  std::filesystem::path folder_;
  std::filesystem::path runtime_;
  std::vector<Track> tracks_;
  pid_t player_ = -1;
  std::unique_ptr<SimPlayerClient> client_;
  std::optional<AudioObjectID> device_;
  std::optional<DeviceState> deviceBefore_;
  std::function<void()> done_;
  std::thread user_;
  std::atomic<bool> stopping_{false};
  bool keepFolder_ = false;
  ProcessClock::time_point seekAsked_{}, pauseAsked_{};  // written by the user thread before done

  mutable std::mutex lock_;
  std::vector<Event> events_;     // guarded by lock_
  std::vector<std::string> problems_;  // guarded by lock_: what the user saw go wrong
  std::vector<std::string> notes_;     // guarded by lock_
  bool completed_ = false;             // guarded by lock_: the album was played out
  bool acted_ = false;                 // guarded by lock_: the user is done
  uint64_t underrunCycles_ = 0, seenUnderruns_ = 0;  // the user thread's
};

}  // namespace orvalis::demo
