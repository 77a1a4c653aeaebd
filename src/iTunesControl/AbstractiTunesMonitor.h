#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "iTunesControl/iTunesFacade.h"
#include "iTunesControl/iTunesMonitor.h"
#include "iTunesControl/iTunesSnapshot.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/RunLoop.h"

namespace orvalis {

class PlayerControl;
class PlayerStatus;

// Polls the library player on a thread of its own and hands every poll that
// shows a change to its subclass's decision step; around it: the mute rule,
// the seek decision, position and volume sync, queueing and the queue timer,
// launch / quit / stop. Everything runs on the monitor thread (timers fire in
// its loop, requests are posted to it), so the fields below need no lock and
// belong to that thread. It enters the main thread only synchronously; the
// main thread never waits for it.
class AbstractiTunesMonitor : public iTunesMonitor {
 public:
  // What the monitor depends on besides the registry; tests pass fakes.
  struct Environment {
    // Null: iTunesFacade::instance() when the monitor is made.
    std::shared_ptr<iTunesFacade> facade;
    iTunesFacade::Now now = ProcessClock::now;
    // Blocks the monitor thread for seconds of process time; null: the clock's sleep.
    std::function<void(double)> sleep;
    // Output devices not hogged by this process; null: the configured locator's.
    std::function<uint64_t()> freeOutputDevices;
    // false: no thread; the test calls checkITunesState() and pumps loop().
    bool startThread = true;
  };

  static constexpr std::chrono::seconds kLoopSlice{2};
  static constexpr double kQueueTimerSlack = 0.5;
  static constexpr double kSeekDrift = 5.0;
  static constexpr double kRestampAfter = 4.5;

  ~AbstractiTunesMonitor() override;

  // iTunesMonitor, any thread.
  std::optional<std::string> iTunesVersion() override;
  bool isITunesRunning() override;
  void launchITunes() override;
  void launchITunesAndHide() override;
  void quitITunes() override;
  void stopITunes() override;
  bool isExecuting() const override { return executing_.load(std::memory_order_acquire); }
  bool isCancelled() const override { return cancelled_.load(std::memory_order_acquire); }
  void cancel() override;
  void importFileIntoiTunes(const std::optional<std::string>& fileURL,
                            std::function<void()> completion) override;

  // One line per thing the monitor makes the player do ("Track started: ...");
  // for the command-line tools. Called on the monitor thread. Any thread.
  using EventListener = std::function<void(const std::string&)>;
  static void setEventListener(EventListener listener);

  // Starts the thread (constructors of subclasses call it last, once the
  // object is whole).
  void start();
  // Main thread: waits, running the main loop meanwhile, until the thread has
  // ended (the thread calls into the main thread). Answers whether it did.
  bool waitUntilFinished(ProcessClock::duration timeout);

  // Monitor thread (or a test without a thread). One poll.
  void checkITunesState();
  // The monitor's loop: its thread's, or pumped by a test.
  RunLoop& loop() { return loop_; }

  // For tests, on the monitor thread.
  const std::optional<iTunesSnapshot>& snapshot() const { return snapshot_; }
  const std::optional<iTunesSnapshot>& lastSnapshot() const { return lastSnapshot_; }
  bool queuedNext() const { return queuedNext_; }
  bool shouldSeek() const { return shouldSeek_; }
  bool hasQueueTimer() const { return queueTimer_.has_value(); }
  // Seconds until the queue timer fires; 0 without one.
  double queueTimeLeft() const;
  double remainingQueueTime() const { return remainingQueueTime_; }

 protected:
  explicit AbstractiTunesMonitor(Environment environment);
  // Cancels and joins the thread; subclasses call it first in their
  // destructors, so the thread never runs into a half-destroyed object.
  void finishThread();

  // Subclass hooks, monitor thread.
  virtual double pollingFrequency() { return 0; }
  virtual bool isiTunesDriving() { return false; }
  virtual void preLoadSnapshot() {}
  // The seek decision and the mute rule at a change of track.
  virtual void processSnapshot();
  virtual void handleUpdatedSnapshot() {}
  // Fired by the queue timer: the library player moves on.
  virtual void nextTrackI();

  bool isFirstTrack() const;
  bool hasTrackChanged() const;
  bool isPlayingCurrentTrack() const;
  void queueNextTrackI();
  void invalidateQueue();
  void pauseQueueTimer();
  void resumeQueueTimer();
  // Muted exactly while we play the track ourselves.
  void applyMuteRule();
  void setLibraryPlayerMute(bool mute);
  // The previous snapshot, or one of zeros and absences.
  const iTunesSnapshot& previous() const { return lastSnapshot_ ? *lastSnapshot_ : kEmpty; }

  static std::shared_ptr<PlayerControl> playerControl();
  static std::shared_ptr<PlayerStatus> playerStatus();
  // Tells the event listener, if any, what the monitor made the player do.
  static void event(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // Seconds of process time now.
  ProcessClock::time_point now() const { return environment_.now(); }
  void sleepSeconds(double seconds);
  uint64_t countFreeOutputDevices();

  const Environment environment_;
  const std::shared_ptr<iTunesFacade> facade_;
  std::optional<iTunesSnapshot> lastSnapshot_;
  std::optional<iTunesSnapshot> snapshot_;
  bool queuedNext_ = false;
  bool shouldSeek_ = false;

 private:
  static const iTunesSnapshot kEmpty;

  void main();
  void setupTimer();
  bool loadSnapshot();
  bool validateSnapshot() const;
  void updateiTunesState();
  void armQueueTimer(double seconds);
  void launchITunesHide(bool hide);
  void quitITunesI();
  void stopITunesI();
  void updateDelegate(bool withRate);
  // The delegate's playing indicator and sample rate (when given), visited
  // only for what differs from what it was last told: the monitor is the
  // only one to tell it.
  void tellDelegate(bool playing, std::optional<int64_t> rate);
  // The questions asked of the player in one pass (PlayerStatus::answerTogether),
  // or as they come when there is no player.
  static void answerTogether(const std::shared_ptr<PlayerStatus>& status,
                             const std::function<void()>& questions);
  void shutdownPlayer();

  RunLoop loop_;
  std::thread thread_;
  std::atomic<bool> executing_{false};
  std::atomic<bool> cancelled_{false};
  bool origFixedIndexing_ = false;
  std::optional<RunLoop::TimerId> timer_;
  std::optional<RunLoop::TimerId> queueTimer_;
  ProcessClock::time_point queueTimerFireAt_{};
  double remainingQueueTime_ = 0;
  bool wasRunning_ = false;
  // Whether we last told the player to be muted (nullopt: not yet told).
  std::optional<bool> muted_;
  // What the delegate was last told (nullopt: not yet). The monitor's
  // thread, or the main thread while the monitor waits for it.
  std::optional<bool> toldPlaying_;
  std::optional<int64_t> toldRate_;
  std::once_flag importQueueOnce_;
  std::unique_ptr<DispatchQueue> importQueue_;
};

}  // namespace orvalis
