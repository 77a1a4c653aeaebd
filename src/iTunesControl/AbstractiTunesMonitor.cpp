/*
 * Polls the library player through the facade on a thread of its own and keeps the application's
 * player and delegate in step with it. A one-shot timer on loop_ runs checkITunesState, which
 * loads a snapshot, compares it with the last one, decides on seeking and muting, and arms the
 * timer again. Launch, quit and stop requests are posted to the same loop, so they run between
 * polls. The thread waits for the main thread whenever it tells the delegate something, so a main
 * thread that waits for this one must keep its loop turning.
 */
#include "iTunesControl/AbstractiTunesMonitor.h"

#include <pthread.h>

#include <cmath>
#include <cstdarg>
#include <exception>

#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/PlayerStatus.h"
#include "app/services/OVLogger.h"
#include "app/services/OrvalisDelegate.h"
#include "app/services/SingletonRepository.h"
#include "iTunesControl/ITMediaProvider.h"
#include "iTunesControl/iTunesPreferences.h"
#include "platform/info/PlatformInfo.h"

namespace orvalis {

namespace {

std::mutex gListenerLock;
// Callers hold gListenerLock. The object is allocated once and never deleted, so a thread still
// running at process exit can use it.
AbstractiTunesMonitor::EventListener& listener() {
  static AbstractiTunesMonitor::EventListener* l = new AbstractiTunesMonitor::EventListener;
  return *l;
}

std::chrono::nanoseconds fromSeconds(double seconds) {
  // Written as a negated comparison so that NaN gives zero too, like zero and negative values; 2.5
  // gives 2,500,000,000 ns.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// Runs a call of the application delegate on the main thread and waits; does
// nothing while no delegate is registered (tests, tools without one).
void onMainWithDelegate(const std::function<void(OrvalisDelegate&)>& call) {
  const auto delegate = SingletonRepository::instance().instanceForProtocol<OrvalisDelegate>();
  if (!delegate) return;
  RunLoop::main().postAndWait([&] { call(*delegate); });
}

// Two absent URLs do not count as the same, so "nothing playing" never passes for "playing the
// current track".
bool sameURL(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}

}  // namespace

const iTunesSnapshot AbstractiTunesMonitor::kEmpty{};

AbstractiTunesMonitor::AbstractiTunesMonitor(Environment environment)
    : environment_(std::move(environment)),
      facade_(environment_.facade ? environment_.facade : iTunesFacade::instance()) {}

AbstractiTunesMonitor::~AbstractiTunesMonitor() {
  finishThread();
}

// Does nothing when the thread was never started or is already joined. On the main thread a plain
// join could deadlock with a monitor waiting in postAndWait, so the main loop is turned until the
// thread is done, and only then is it joined.
void AbstractiTunesMonitor::finishThread() {
  if (!thread_.joinable()) return;
  cancel();
  // The thread may be waiting for the main thread.
  if (RunLoop::main().isCurrent())
    RunLoop::main().runUntil([this] { return !isExecuting(); }, std::chrono::hours(1));
  thread_.join();
}

void AbstractiTunesMonitor::setEventListener(EventListener l) {
  std::lock_guard hold(gListenerLock);
  listener() = std::move(l);
}

void AbstractiTunesMonitor::event(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = formatString(format, args);
  va_end(args);
  std::lock_guard hold(gListenerLock);
  // The listener runs under gListenerLock, so it must not call event() or setEventListener()
  // itself: the mutex is not recursive.
  if (listener()) listener()(line);
}

void AbstractiTunesMonitor::start() {
  if (!environment_.startThread || thread_.joinable()) return;
  // Set before the thread exists, so that waitUntilFinished() called right after start() does not
  // take a thread that has not yet got going for a finished one.
  executing_.store(true, std::memory_order_release);
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "iTunes Monitor");
    main();
    executing_.store(false, std::memory_order_release);
  });
}

bool AbstractiTunesMonitor::waitUntilFinished(ProcessClock::duration timeout) {
  const bool finished = RunLoop::main().runUntil([this] { return !isExecuting(); }, timeout);
  // After a timeout the thread is left running and joinable, and the caller may wait again.
  if (finished && thread_.joinable()) thread_.join();
  return finished;
}

void AbstractiTunesMonitor::cancel() {
  // The flag goes up before the loop is stopped, since main() looks at it as soon as runFor()
  // returns.
  cancelled_.store(true, std::memory_order_release);
  // Ends the current slice of the loop at once rather than within 2 s.
  loop_.stop();
}

std::shared_ptr<PlayerControl> AbstractiTunesMonitor::playerControl() {
  return SingletonRepository::instance().instanceForProtocol<PlayerControl>();
}

std::shared_ptr<PlayerStatus> AbstractiTunesMonitor::playerStatus() {
  return SingletonRepository::instance().instanceForProtocol<PlayerStatus>();
}

void AbstractiTunesMonitor::sleepSeconds(double seconds) {
  if (environment_.sleep)
    environment_.sleep(seconds);
  else
    ProcessClock::sleepFor(fromSeconds(seconds));
}

uint64_t AbstractiTunesMonitor::countFreeOutputDevices() {
  if (environment_.freeOutputDevices) return environment_.freeOutputDevices();
  uint64_t total = 0;
  if (const auto locator = OutputDeviceRepository::instance().configuredLocator()) {
    for (const auto& device : locator->allDevices())
      if (device && !device->isHogged()) ++total;
  }
  return total;
}

void AbstractiTunesMonitor::shutdownPlayer() {
  if (const auto control = playerControl()) control->shutdown();
}

void AbstractiTunesMonitor::updateDelegate(bool withRate) {
  const auto status = playerStatus();
  if (!status) return;
  // The player's answers and the delegate's update in one pass.
  status->answerTogether([&] {
    const bool playing = status->isPlaying();
    tellDelegate(playing, withRate ? std::optional<int64_t>(status->sampleRate()) : std::nullopt);
  });
}

// Without a player status the questions still run, on the calling thread, because they also carry
// work such as shutting the player down.
void AbstractiTunesMonitor::answerTogether(const std::shared_ptr<PlayerStatus>& status,
                                           const std::function<void()>& questions) {
  if (status)
    status->answerTogether(questions);
  else
    questions();
}

// Visits the main thread only for a change. With "playing, 44100" already told, "playing, 96000"
// leads to setSampleRate alone, and a repeat of it to nothing. An absent rate means it was not
// asked for and leaves the told one standing.
void AbstractiTunesMonitor::tellDelegate(bool playing, std::optional<int64_t> rate) {
  const bool newPlaying = toldPlaying_ != playing;
  const bool newRate = rate && toldRate_ != rate;
  if (!newPlaying && !newRate) return;
  onMainWithDelegate([&](OrvalisDelegate& delegate) {
    if (newPlaying) delegate.setIsPlaying(playing);
    if (newRate) delegate.setSampleRate(*rate);
  });
  if (newPlaying) toldPlaying_ = playing;
  if (newRate) toldRate_ = rate;
}

void AbstractiTunesMonitor::main() {
  auto& preferences = iTunesPreferences::instance();
  setupTimer();
  bool sandboxed = false;
  onMainWithDelegate([&](OrvalisDelegate& delegate) { sandboxed = delegate.isSandboxed(); });

  // A run that ended while the player was muted (a crash) left it silent.
  if (preferences.libraryPlayerMuted() && facade_->isRunning()) {
    OV_LOG("Unmuting the library player, muted by a run that did not exit cleanly");
    setLibraryPlayerMute(false);
  }

  const bool laterThan106 = PlatformInfo::current().systemVersion.atLeast(10, 7);
  // From system 10.7 on, a sandboxed run without a music folder leaves the library player alone
  // here. Otherwise launchITunesHide is called for a running player too, to take over its indexing
  // and mute it.
  if (!(laterThan106 && sandboxed && !preferences.hasMusicDir())) {
    if (preferences.startiTunesOnStartup() || facade_->isRunning()) launchITunesHide(false);
  }
  // Read once for the whole run, so that the release at the end matches what was done here even if
  // the preference changes meanwhile.
  const bool hogAirplay = preferences.hogAirplayDevices();
  if (hogAirplay) {
    if (const auto locator = OutputDeviceRepository::instance().configuredLocator())
      locator->hogAirPlayDevices();
  }

  for (;;) {
    // A poll that throws never reaches the setupTimer() at its end. Each handler therefore arms
    // the timer again, or polling would stop for good; it also shuts the player down and tells the
    // delegate.
    try {
      loop_.runFor(kLoopSlice);
    } catch (const std::exception& failure) {
      OV_LOG("iTunes Monitoring Exception: %s", failure.what());
      shutdownPlayer();
      updateDelegate(false);
      setupTimer();
    } catch (...) {
      OV_LOG("iTunes Monitoring Exception: %s", "unknown failure");
      shutdownPlayer();
      updateDelegate(false);
      setupTimer();
    }
    if (isCancelled()) break;
  }

  // The library player is stopped before it is unmuted, so its track does not become audible on
  // the way out.
  if (facade_->isRunning()) {
    facade_->stop();
    facade_->setFixedIndexing(origFixedIndexing_);
    setLibraryPlayerMute(false);
  }
  shutdownPlayer();
  if (hogAirplay) {
    if (const auto locator = OutputDeviceRepository::instance().configuredLocator())
      locator->releaseAirPlayDevices();
  }
  OV_LOG("iTunes Monitoring Thread Exited");
}

// Keeps at most one poll pending. The timer fires once, and pollingFrequency(), which is the
// interval in seconds, is asked again each time, so a changed value counts from the next arming.
void AbstractiTunesMonitor::setupTimer() {
  if (timer_) loop_.cancelTimer(*timer_);
  timer_ = loop_.postAfter(fromSeconds(pollingFrequency()), [this] {
    timer_.reset();
    checkITunesState();
  });
}

// The facade is told every time, but the preference is written only on a change. That stored flag
// is what main() reads at the next start to find a player left silent.
void AbstractiTunesMonitor::setLibraryPlayerMute(bool mute) {
  facade_->setMute(mute);
  if (muted_ != mute) {
    muted_ = mute;
    auto& preferences = iTunesPreferences::instance();
    if (preferences.libraryPlayerMuted() != mute) preferences.setLibraryPlayerMuted(mute);
  }
}

// The library player is silenced only for a track the application can play itself: not
// DRM-protected and supported by the audio output. Any other track stays audible there.
void AbstractiTunesMonitor::applyMuteRule() {
  if (!snapshot_) return;
  setLibraryPlayerMute(!snapshot_->itnsIsDRM && snapshot_->aoiTunesTrackIsSupported);
}

void AbstractiTunesMonitor::checkITunesState() {
  // A cancelled poll returns without arming the timer, which ends the chain of polls.
  if (isCancelled()) {
    if (facade_->isRunning()) setLibraryPlayerMute(false);
    if (timer_) loop_.cancelTimer(*timer_);
    timer_.reset();
    return;
  }
  // Whether the delegate already shows the player as this poll leaves it.
  bool delegateCurrent = false;
  if (!facade_->isRunning()) {
    const auto status = playerStatus();
    // The player's answer, its shutdown and the delegate: one visit.
    answerTogether(status, [&] {
      if (status && status->isPlaying()) event("Library player not running: stopped");
      shutdownPlayer();
      updateDelegate(true);
    });
    delegateCurrent = true;
  } else {
    if (!wasRunning_) {
      wasRunning_ = true;
      if (snapshot_) applyMuteRule();
    }
    preLoadSnapshot();
    // When no snapshot can be had, both stored ones stay as they were, and the delegate is still
    // updated below.
    if (loadSnapshot()) {
      if (validateSnapshot()) {
        processSnapshot();
        facade_->setFixedIndexing(snapshot_->itnsFixedIndexing);
        handleUpdatedSnapshot();
        updateiTunesState();
      } else {
        // Nothing was asked of the player since loadSnapshot told the
        // delegate what it does.
        delegateCurrent = true;
        shouldSeek_ = false;
        const auto& stamp = previous().snapshotTime;
        // With nothing changed, the previous snapshot is put back and keeps its time stamp, until
        // that stamp is kRestampAfter old. Then the fresh snapshot stays and updateiTunesState()
        // stamps it.
        if (!lastSnapshot_ || !stamp || std::abs(toSeconds(now() - *stamp)) >= kRestampAfter)
          updateiTunesState();
        else
          snapshot_ = lastSnapshot_;
      }
    }
  }
  if (!delegateCurrent) updateDelegate(true);
  setupTimer();
}

bool AbstractiTunesMonitor::loadSnapshot() {
  auto fresh = facade_->loadSnapshotWithOldSnapshot(snapshot_ ? &*snapshot_ : nullptr);
  if (!fresh) return false;
  // Only after a successful load, so that a failed one does not lose the snapshot to compare with.
  lastSnapshot_ = std::move(snapshot_);
  snapshot_ = std::move(fresh);
  snapshot_->itnsShouldSeek = false;
  // The player's answers and the delegate's update: one pass on the main
  // thread rather than one per question.
  const auto status = playerStatus();
  answerTogether(status, [&] {
    snapshot_->loadAudioOutputData();
    tellDelegate(snapshot_->aoPlaying, status ? std::optional<int64_t>(status->sampleRate()) : std::nullopt);
  });
  return true;
}

bool AbstractiTunesMonitor::validateSnapshot() const {
  return snapshot_->hasITunesStateChangedSince(lastSnapshot_ ? &*lastSnapshot_ : nullptr);
}

// True when neither player had a track at the last poll and only the library player has one now.
bool AbstractiTunesMonitor::isFirstTrack() const {
  const auto& last = previous();
  return !last.aoCurrentTrack && !last.itnsTrackId && !snapshot_->aoCurrentTrack && snapshot_->itnsTrackId;
}

// A last poll without a track id counts as a change, so the very first snapshot does too.
bool AbstractiTunesMonitor::hasTrackChanged() const {
  const auto& last = previous();
  return !last.itnsTrackId || last.itnsTrackId != snapshot_->itnsTrackId;
}

bool AbstractiTunesMonitor::isPlayingCurrentTrack() const {
  return sameURL(snapshot_->aoCurrentTrack, snapshot_->itnsCurrentTrackURL);
}

void AbstractiTunesMonitor::processSnapshot() {
  auto& s = *snapshot_;
  const bool driving = isiTunesDriving();
  if (isFirstTrack()) {
    // While the library player does not drive, the position is cut to whole seconds: 1.9 becomes 1
    // and seeks, 2.0 does not.
    s.itnsShouldSeek = driving ? true : int64_t(s.itnsTrackPosition) < 2;
  } else if (!hasTrackChanged() && isPlayingCurrentTrack()) {
    double drift;
    if (driving) {
      drift = s.aoTrackPosition - s.itnsTrackPosition;
    } else {
      const auto& stamp = previous().snapshotTime;
      // The time since the last stamp is added to the library player's position: at 30 s with a
      // stamp 2 s old and the output at 31.5 s, the drift is 0.5 s. The sign does not matter to
      // the test below.
      drift = s.itnsTrackPosition + (stamp ? toSeconds(now() - *stamp) : 0) - s.aoTrackPosition;
    }
    s.itnsShouldSeek = std::abs(drift) >= kSeekDrift;
  }
  // While the library player drives, two polls in a row must agree.
  if (driving)
    shouldSeek_ = s.itnsShouldSeek && (!lastSnapshot_ || lastSnapshot_->itnsShouldSeek);
  else
    shouldSeek_ = s.itnsShouldSeek;
  if (hasTrackChanged()) applyMuteRule();
}

// While the library player does not drive, a pending seek makes its position the expected one.
// Without a seek the output's position counts, and the library player is moved there if the two
// differ. While it drives, no position is written back.
void AbstractiTunesMonitor::updateiTunesState() {
  auto& s = *snapshot_;
  if (!isiTunesDriving()) {
    if (shouldSeek_) {
      s.itnsExpectedTrackPosition = s.itnsTrackPosition;
    } else if (sameURL(s.aoCurrentTrack, s.itnsCurrentTrackURL)) {
      s.itnsExpectedTrackPosition = s.aoTrackPosition;
      if (s.itnsTrackPosition != s.aoTrackPosition) facade_->setTrackPosition(s.aoTrackPosition);
    }
  }
  if (s.itnsVolume != previous().itnsVolume) {
    if (const auto control = playerControl()) control->setSoftwareVolumePercent(s.itnsVolume);
    applyMuteRule();
  }
  // Stamped last; the next poll measures drift and the age of the snapshot from here.
  s.snapshotTime = now();
}

void AbstractiTunesMonitor::queueNextTrackI() {
  if (const auto next = facade_->ctxForNextTrack()) {
    if (const auto control = playerControl()) {
      control->queueFile(next);
      event("Queued: %s", next->filePath().c_str());
    }
  }
  // Without the library player driving, nothing else here moves it on, so a timer calls nextTrack
  // once the remaining time plus the slack has passed: with 12 s left, 12 s plus kQueueTimerSlack
  // from now.
  if (!isiTunesDriving())
    armQueueTimer(snapshot_ ? snapshot_->aoRemainingTime + kQueueTimerSlack : kQueueTimerSlack);
  queuedNext_ = true;
}

void AbstractiTunesMonitor::armQueueTimer(double seconds) {
  if (queueTimer_) loop_.cancelTimer(*queueTimer_);
  // The due time is kept beside the timer so that pauseQueueTimer() can work out what is left.
  queueTimerFireAt_ = now() + fromSeconds(seconds);
  queueTimer_ = loop_.postAfter(fromSeconds(seconds), [this] {
    queueTimer_.reset();
    nextTrackI();
  });
}

double AbstractiTunesMonitor::queueTimeLeft() const {
  if (!queueTimer_) return 0;
  return std::max(0.0, toSeconds(queueTimerFireAt_ - now()));
}

void AbstractiTunesMonitor::nextTrackI() {
  facade_->nextTrack();
}

void AbstractiTunesMonitor::invalidateQueue() {
  queuedNext_ = false;
  if (queueTimer_) loop_.cancelTimer(*queueTimer_);
  queueTimer_.reset();
}

// Keeps the time left for resumeQueueTimer(): a 40 s timer paused after 12 s is armed again with
// 28 s. After invalidateQueue() a resume does nothing, because queuedNext_ is false.
void AbstractiTunesMonitor::pauseQueueTimer() {
  if (!queueTimer_) return;
  remainingQueueTime_ = queueTimeLeft();
  loop_.cancelTimer(*queueTimer_);
  queueTimer_.reset();
}

void AbstractiTunesMonitor::resumeQueueTimer() {
  if (queueTimer_ || !queuedNext_) return;
  armQueueTimer(remainingQueueTime_);
  remainingQueueTime_ = 0;
}

std::optional<std::string> AbstractiTunesMonitor::iTunesVersion() {
  // A registered provider's answer is final, even an empty one; the facade is asked only when
  // there is no provider.
  if (const auto provider = ITMediaProvider::instance()) return provider->iTunesVersion();
  return facade_->iTunesVersion();
}

bool AbstractiTunesMonitor::isITunesRunning() {
  return facade_->isRunning();
}

void AbstractiTunesMonitor::launchITunes() {
  loop_.post([this] { launchITunesHide(false); });
}
void AbstractiTunesMonitor::launchITunesAndHide() {
  loop_.post([this] { launchITunesHide(true); });
}
void AbstractiTunesMonitor::quitITunes() {
  loop_.post([this] { quitITunesI(); });
}
void AbstractiTunesMonitor::stopITunes() {
  loop_.post([this] { stopITunesI(); });
}

void AbstractiTunesMonitor::launchITunesHide(bool hide) {
  if (!facade_->isRunning()) facade_->launchHidden(hide);
  // Read before it is overwritten, because quitITunesI() and the end of main() put this value
  // back.
  origFixedIndexing_ = facade_->fixedIndexing();
  facade_->setFixedIndexing(iTunesPreferences::instance().defaultToFixedIndexing());
  setLibraryPlayerMute(true);
}

void AbstractiTunesMonitor::quitITunesI() {
  if (!facade_->isRunning()) return;
  // Unmuting and restoring the indexing come before quit(), while the player is still running to
  // take them.
  setLibraryPlayerMute(false);
  facade_->setFixedIndexing(origFixedIndexing_);
  facade_->quit();
}

void AbstractiTunesMonitor::stopITunesI() {
  shutdownPlayer();
  facade_->stop();
}

void AbstractiTunesMonitor::importFileIntoiTunes(const std::optional<std::string>& fileURL,
                                                 std::function<void()> completion) {
  // Without a URL nothing is queued and `completion` is not called.
  if (!fileURL) return;
  std::call_once(importQueueOnce_,
                 [this] { importQueue_ = std::make_unique<DispatchQueue>("iTunes Import"); });
  // The job holds its own share of the facade and copies of the rest rather than `this`, so it
  // does not touch the monitor. `completion` runs on the import queue, not on the caller's thread.
  importQueue_->async([facade = facade_, url = *fileURL, completion = std::move(completion)] {
    facade->importFile(url);
    if (completion) completion();
  });
}

}  // namespace orvalis
