/*
 * Plays the library player's tracks through the app's own output and keeps the library player
 * paused meanwhile. Each poll compares the new snapshot with the previous one and acts on the
 * first case that applies: another track, another playback state, a seek, or the chance to queue
 * the next track. Last, a library player found playing a supported, unprotected track is paused
 * again.
 */
#include "iTunesControl/iTunesMinimalMonitor.h"

#include "CorePlayer/PlayerControl.h"
#include "app/services/OVLogger.h"
#include "platform/scripting/ScriptingValue.h"

namespace orvalis {

iTunesMinimalMonitor::iTunesMinimalMonitor(Environment environment)
    : AbstractiTunesMonitor(std::move(environment)) {
  // Started here and finished in this class's destructor, so the thread works only while this
  // class's part of the object exists.
  start();
}

iTunesMinimalMonitor::~iTunesMinimalMonitor() {
  finishThread();
}

void iTunesMinimalMonitor::nextTrackI() {
  // Lets the coming track change start playback even if neither side is playing at that poll.
  expectingTrackChange_ = true;
  AbstractiTunesMonitor::nextTrackI();
}

void iTunesMinimalMonitor::seekToLibraryPlayer() {
  const auto& s = *snapshot_;
  OV_LOG("Seeking - iTns: %f\tOrvalis: %f", s.itnsTrackPosition, s.aoTrackPosition);
  if (const auto control = playerControl()) control->seekFile(s.trackContext(), s.itnsTrackPosition);
  event("Seek to %.3f s", s.itnsTrackPosition);
}

void iTunesMinimalMonitor::handleUpdatedSnapshot() {
  auto& s = *snapshot_;
  const auto control = playerControl();
  if (!control) return;
  // The previous state as this poll compares it; a flip between paused and
  // stopped at a track's start is no change.
  uint32_t lastState = previous().itnsPlaybackState;
  const auto pausedOrStopped = [](uint32_t state) { return state == kPSp || state == kPSS; };
  if (pausedOrStopped(s.itnsPlaybackState) && pausedOrStopped(lastState) &&
      s.itnsPlaybackState != lastState &&
      (s.itnsTrackPosition <= kStartFlipWindow || previous().itnsTrackPosition <= kStartFlipWindow)) {
    lastState = s.itnsPlaybackState;
    if (lastSnapshot_) lastSnapshot_->itnsPlaybackState = s.itnsPlaybackState;
  }

  if (hasTrackChanged()) {
    if (!s.itnsCurrentTrackURL) {
      control->shutdown();
      expectingTrackChange_ = false;
      invalidateQueue();
    } else if (s.itnsIsDRM || !s.aoiTunesTrackIsSupported) {
      control->shutdown();
      if (s.aoPlaying) facade_->playOnce(false);
      expectingTrackChange_ = false;
      invalidateQueue();
      event("Left to the library player: %s", s.itnsIsDRM ? "protected track" : "unsupported file");
    } else if (s.aoPaused && s.itnsPlaybackState == kPSS) {
      control->shutdown();
      facade_->stop();
      expectingTrackChange_ = false;
      event("Stopped");
    } else if (s.aoPlaying || s.itnsPlaybackState == kPSP || expectingTrackChange_) {
      // The first track seen is started only if the library player is playing, so starting the
      // monitor beside a paused player makes no sound.
      if (!(isFirstTrack() && s.itnsPlaybackState != kPSP)) {
        if (shouldSeek_) {
          seekToLibraryPlayer();
        } else {
          control->playFile(s.trackContext());
          event("Track started: %s", s.trackContext()->filePath().c_str());
        }
      }
      expectingTrackChange_ = false;
      invalidateQueue();
    } else {
      expectingTrackChange_ = false;
    }
  } else if (s.itnsPlaybackState != lastState) {
    // Still the same track. Since the player is held paused, pressing play in it shows up as a
    // change of state: the output pauses if it was playing and resumes if it was paused.
    if (s.itnsPlaybackState == kPSS || !s.aoiTunesTrackIsSupported) {
      control->shutdown();
      invalidateQueue();
      event("Stopped");
    } else if (!s.aoPlaying) {
      seekToLibraryPlayer();
      invalidateQueue();
    } else if (!s.aoPaused) {
      control->pause();
      pauseQueueTimer();
      event("Paused");
    } else {
      control->playFile(s.trackContext());
      resumeQueueTimer();
      event("Resumed");
    }
  } else if (shouldSeek_) {
    seekToLibraryPlayer();
    invalidateQueue();
  } else if (s.aoCanQueueNextTrack && !queuedNext_ && s.aoPlaying) {
    queueNextTrackI();
  }

  // A protected track is the library player's to play: never held paused.
  if (s.itnsPlaybackState == kPSP && s.aoiTunesTrackIsSupported && !s.itnsIsDRM) {
    facade_->pause();
    // Recorded as paused to match the request just made; otherwise the next poll would take the
    // pause for a change of state.
    s.itnsPlaybackState = kPSp;
  }
}

}  // namespace orvalis
