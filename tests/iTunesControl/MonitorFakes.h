/*
 * Provides the two ends a monitor sits between, the app's own player and the library player, as
 * fakes that a test sets and reads. Each keeps its state behind one mutex, so a test thread can
 * change it while a monitor thread polls. Commands do not alter the state they report; they are
 * written down as text lines, and a test compares calls() with the lines it expects. What a poll
 * sees changes through the setters, through a switch set to fall between two answers, or through a
 * read failure that happens once.
 */
#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/PlayerStatus.h"
#include "CorePlayer/records/TrackContext.h"
#include "iTunesControl/iTunesFacade.h"

namespace orvalis::test {

// What the fake player reports at the next poll.
struct PlayerState {
  // The two track pointers are not owned, so they must point to text that outlives the state, such
  // as string literals. Null means no track and is reported as nullopt.
  const char* current = nullptr;
  const char* next = nullptr;
  double position = 0;
  double remaining = 100;
  bool canQueue = false;
  bool playing = false;
  bool paused = false;
};

// The player's two facades; records every command as one line ("playFile
// file:///m/a.flac", "pause"). Any thread.
class FakePlayer final : public PlayerControl, public PlayerStatus {
 public:
  void set(const PlayerState& state) {
    std::lock_guard hold(lock_);
    state_ = state;
    // Drops a switch still pending from switchAfter(), which would otherwise replace the state set
    // here a few answers later.
    switchAfter_ = 0;
  }
  // The state becomes `later` once `answers` more status questions have been
  // answered: a buffer switch the main thread runs between two of them.
  void switchAfter(int answers, const PlayerState& later) {
    std::lock_guard hold(lock_);
    // With 2, the next two answers still come from the old state and the third is the first from
    // the new one. With 0 no switch takes place.
    switchAfter_ = answers;
    later_ = later;
  }
  // Returns a copy, so the caller can compare it without the lock while other threads go on
  // recording.
  std::vector<std::string> calls() const {
    std::lock_guard hold(lock_);
    return calls_;
  }
  void clear() {
    std::lock_guard hold(lock_);
    calls_.clear();
  }

  // A test picks the refusal through the URL itself: one containing "unsupported" is turned down.
  bool isSupported(const std::string& url) override { return url.find("unsupported") == std::string::npos; }
  void playFile(std::shared_ptr<TrackContext> track) override { record("playFile " + track->url()); }
  void queueFile(std::shared_ptr<TrackContext> track) override { record("queueFile " + track->url()); }
  void cancelQueuedFile() override { record("cancelQueuedFile"); }
  void seekFile(std::shared_ptr<TrackContext> track, double seconds) override {
    char text[32];
    // One decimal is kept, so 12.34 is recorded as 12.3. snprintf cuts a text too long for the
    // buffer instead of writing past it.
    std::snprintf(text, sizeof text, " %.1f", seconds);
    record("seekFile " + track->url() + text);
  }
  void pause() override { record("pause"); }
  void resume() override { record("resume"); }
  void shutdown() override { record("shutdown"); }
  void changeOutputDevice(std::shared_ptr<OutputDevice>, std::any) override {}
  // The conversion to int cuts off the fraction: 49.9 is recorded as "volume 49".
  void setSoftwareVolumePercent(double percent) override { record("volume " + std::to_string(int(percent))); }
  std::shared_ptr<PlayerControlDelegate> delegate() override { return nullptr; }
  void setDelegate(std::weak_ptr<PlayerControlDelegate>) override {}

  // Every status getter below goes through get() and so counts as one answer towards
  // switchAfter(). A poll that asks for the fields one by one can therefore see two different
  // states.
  bool canQueueNextTrack() const override { return get().canQueue; }
  std::optional<std::string> currentTrack() const override { return text(get().current); }
  std::optional<std::string> nextTrack() const override { return text(get().next); }
  double trackPosition() const override { return get().position; }
  double remainingTime() const override { return get().remaining; }
  bool isPlaying() const override { return get().playing; }
  bool isPaused() const override { return get().paused; }
  std::string volumeAdjustmentStr() const override { return "0.0 dB"; }
  std::string audioFormat() const override { return "Stopped"; }
  int64_t sampleRate() const override { return 44100; }
  // Answered in one visit, as the process's facade answers it.
  Playback playback() const override {
    // One copy supplies all the fields, so they belong to the same moment, and the whole visit
    // counts as a single answer.
    const PlayerState state = get();
    return {.canQueueNextTrack = state.canQueue,
            .currentTrack = text(state.current),
            .nextTrack = text(state.next),
            .trackPosition = state.position,
            .remainingTime = state.remaining,
            .isPlaying = state.playing,
            .isPaused = state.paused};
  }

 private:
  static std::optional<std::string> text(const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  PlayerState get() const {
    std::lock_guard hold(lock_);
    // Copied before the countdown, so the answer that brings the counter to zero still carries the
    // old state.
    const PlayerState answer = state_;
    if (switchAfter_ > 0 && --switchAfter_ == 0) state_ = later_;
    return answer;
  }
  void record(std::string call) {
    std::lock_guard hold(lock_);
    calls_.push_back(std::move(call));
  }
  // Mutable because the const getters lock it; the state and the counter below are mutable because
  // get() moves them on.
  mutable std::mutex lock_;
  mutable PlayerState state_;
  mutable int switchAfter_ = 0;
  PlayerState later_;
  std::vector<std::string> calls_;
};

// The library player as a monitor sees it: answers the snapshot it is given,
// records commands as lines ("setMute 1", "setTrackPosition 0.0"); the
// snapshot reads and setFixedIndexing are not recorded. Any thread.
class FakeFacade final : public iTunesFacade {
 public:
  // The snapshot stays in place for every later read until it is replaced. Passing nullopt makes
  // reads come back empty.
  void setSnapshot(std::optional<iTunesSnapshot> snapshot) {
    std::lock_guard hold(lock_);
    snapshot_ = std::move(snapshot);
  }
  void setRunning(bool running) {
    std::lock_guard hold(lock_);
    running_ = running;
  }
  // The next snapshot read throws this text.
  void failNextRead(std::string text) {
    std::lock_guard hold(lock_);
    failure_ = std::move(text);
  }
  void setNext(std::shared_ptr<SimpleTrackContext> next) {
    std::lock_guard hold(lock_);
    next_ = std::move(next);
  }
  std::vector<std::string> calls() const {
    std::lock_guard hold(lock_);
    return calls_;
  }
  void clear() {
    std::lock_guard hold(lock_);
    calls_.clear();
  }
  bool fixed() const {
    std::lock_guard hold(lock_);
    return fixed_;
  }
  // Public, so that other code can put a line of its own in sequence with the commands.
  void record(std::string call) {
    std::lock_guard hold(lock_);
    calls_.push_back(std::move(call));
  }

  bool isRunning() override {
    std::lock_guard hold(lock_);
    return running_;
  }
  // The old snapshot is ignored: the answer depends on what the test has set and not on what the
  // monitor saw before.
  std::optional<iTunesSnapshot> loadSnapshotWithOldSnapshot(const iTunesSnapshot*) override {
    std::lock_guard hold(lock_);
    if (failure_) {
      const std::string text = *failure_;
      // Cleared before the throw, so the failure happens once and the read after it gets the
      // snapshot again. The guard releases the mutex as the exception leaves.
      failure_.reset();
      throw std::runtime_error(text);
    }
    return snapshot_;
  }
  void setTrackPosition(double seconds) override {
    char text[48];
    std::snprintf(text, sizeof text, "setTrackPosition %.1f", seconds);
    // Called without the lock held, because record() takes it and a std::mutex cannot be locked
    // twice by the same thread.
    record(text);
  }
  void stop() override { record("stop"); }
  void pause() override { record("pause"); }
  void playOnce(bool once) override { record(std::string("playOnce ") + (once ? "1" : "0")); }
  void nextTrack() override { record("nextTrack"); }
  void setMute(bool mute) override { record(std::string("setMute ") + (mute ? "1" : "0")); }
  bool fixedIndexing() override {
    std::lock_guard hold(lock_);
    return fixed_;
  }
  void setFixedIndexing(bool fixed) override {
    std::lock_guard hold(lock_);
    fixed_ = fixed;
  }
  void launchHidden(bool hide) override { record(std::string("launchHidden ") + (hide ? "1" : "0")); }
  // Gives the same object on every call until setNext() replaces it, and null if none was set.
  std::shared_ptr<SimpleTrackContext> ctxForNextTrack() override {
    std::lock_guard hold(lock_);
    return next_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<iTunesSnapshot> snapshot_;
  std::optional<std::string> failure_;
  std::shared_ptr<SimpleTrackContext> next_;
  std::vector<std::string> calls_;
  // A new facade is running with fixed indexing on, but has no snapshot, so a test must set one
  // before a poll finds a track.
  bool running_ = true;
  bool fixed_ = true;
};

}  // namespace orvalis::test
