#include "iTunesControl/iTunesStandardMonitor.h"

#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/PlayerStatus.h"
#include "app/services/OVLogger.h"
#include "iTunesControl/iTunesPreferences.h"
#include "platform/scripting/ScriptingValue.h"

namespace orvalis {

namespace {
bool sameFile(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two absent URLs are not the same file, although comparing the optionals directly would call
  // them equal.
  return a && b && *a == *b;
}
}  // namespace

iTunesStandardMonitor::iTunesStandardMonitor(Environment environment)
    : AbstractiTunesMonitor(std::move(environment)) {
  // Started in this constructor rather than the base's, so that the thread finds this class's
  // overrides and members in place.
  start();
}

iTunesStandardMonitor::~iTunesStandardMonitor() {
  // Must happen here: once the base destructor runs, virtual calls no longer reach this class and
  // its members are gone.
  finishThread();
}

double iTunesStandardMonitor::pollingFrequency() {
  return iTunesPreferences::instance().pollingFrequency();
}

void iTunesStandardMonitor::preLoadSnapshot() {
  totalOutputDevices_ = countFreeOutputDevices();
}

void iTunesStandardMonitor::processSnapshot() {
  AbstractiTunesMonitor::processSnapshot();
  const auto& s = *snapshot_;
  if (isiTunesDriving() && previous().itnsTrackId && hasTrackChanged()) {
    // The library player has moved on while ours is still within the last 5 s of the previous
    // file. With 3.0 s remaining the grace period becomes 4.0 s; in other cases it is 0 and the
    // new track starts at once.
    if (!isPlayingCurrentTrack() && s.aoRemainingTime <= kGraceRemaining && s.aoCurrentTrack &&
        s.aoCurrentTrack == previous().itnsCurrentTrackURL)
      gracePeriod_ = s.aoRemainingTime + kGraceExtra;
    else
      gracePeriod_ = 0;
    OV_LOG("Grace period: %f", gracePeriod_);
  }
}

void iTunesStandardMonitor::handleUpdatedSnapshot() {
  const auto& s = *snapshot_;
  // Steady state: same track, same transport state and no seek wanted. Both branches below return
  // without restarting anything.
  if (!hasTrackChanged() && s.itnsPlaybackState == previous().itnsPlaybackState && !shouldSeek_) {
    const auto& last = previous();
    // Our player stopped by itself in mid-track (its device was lost): the
    // library player, muted for it, must be heard again.
    if (s.itnsPlaybackState == kPSP && last.aoPlaying && !s.aoPlaying && s.aoiTunesTrackIsSupported &&
        !(s.itnsTrackDuration > 0 && s.itnsTrackDuration - s.itnsTrackPosition <= kEndOfTrackWindow)) {
      setLibraryPlayerMute(false);
      event("The player stopped: left to the library player");
      return;
    }
    if (s.itnsPlaybackState == kPSP && s.aoCanQueueNextTrack && !queuedNext_) queueNextTrackI();
    return;
  }
  handleTrackAndState();
}

void iTunesStandardMonitor::handleTrackAndState() {
  const auto& s = *snapshot_;
  const auto control = playerControl();
  if (!control) return;
  const auto status = playerStatus();
  const auto format = [&] { return status ? status->audioFormat() : std::string(); };
  if (s.itnsPlaybackState == kPSp) {
    control->pause();
    pauseQueueTimer();
    event("Paused at %.3f s", s.itnsTrackPosition);
  } else if (s.itnsPlaybackState == kPSS) {
    // At the end of its last track the library player stops on its own
    // clock, while ours, started a poll later, still has the tail to play
    // (and its output ring after it): let it play out rather than cut the
    // album's last moments. The end is the library player's by its last
    // report, or ours: a player may report a position of 0 while it drains
    // its output, or a length cut to whole seconds.
    const auto& last = previous();
    const bool libraryAtEnd =
        last.itnsTrackDuration > 0 && last.itnsTrackDuration - last.itnsTrackPosition <= kEndOfTrackWindow;
    const bool oursAtEnd = s.aoRemainingTime <= kEndOfTrackWindow;
    if (s.aoPlaying && !s.aoPaused && last.itnsPlaybackState == kPSP && (libraryAtEnd || oursAtEnd) &&
        sameFile(s.aoCurrentTrack, last.itnsCurrentTrackURL) && s.aoRemainingTime <= kGraceRemaining)
      sleepSeconds(s.aoRemainingTime + kGraceExtra);
    control->shutdown();
    invalidateQueue();
    gracePeriod_ = 0;
    if (s.aoPlaying) event("Stopped");
  } else if (s.itnsPlaybackState == kPSP) {
    if (!s.itnsCurrentTrackURL || s.itnsIsDRM || !s.aoiTunesTrackIsSupported) {
      control->shutdown();
      invalidateQueue();
      event("Left to the library player: %s", s.itnsIsDRM              ? "protected track"
                                              : !s.itnsCurrentTrackURL ? "not a file"
                                                                       : "unsupported file");
      return;
    }
    if (shouldSeek_) {
      OV_LOG("Seeking - iTns: %f\tOrvalis: %f", s.itnsTrackPosition, s.aoTrackPosition);
      control->seekFile(s.trackContext(), s.itnsTrackPosition);
      gracePeriod_ = 0;
      invalidateQueue();
      event("Seek to %.3f s: %s [%s]", s.itnsTrackPosition, s.trackContext()->filePath().c_str(),
            format().c_str());
      return;
    }
    if (s.aoNextTrack && s.itnsCurrentTrackURL == s.aoNextTrack && gracePeriod_ >= s.aoRemainingTime) {
      invalidateQueue();
      event("Joined gaplessly: %s", s.trackContext()->filePath().c_str());
      return;
    }
    // The player already plays that file: it passed into it from the queue
    // (a new track for the library player) or was paused in it.
    const bool already = s.aoCurrentTrack && s.aoCurrentTrack == s.itnsCurrentTrackURL;
    const char* what = !already ? "Track started" : hasTrackChanged() ? "Joined gaplessly" : "Resumed";
    if (gracePeriod_ > 0) {
      sleepSeconds(gracePeriod_);
      control->playFile(s.trackContext());
      facade_->setTrackPosition(0);
    } else {
      control->playFile(s.trackContext());
    }
    gracePeriod_ = 0;
    invalidateQueue();
    event("%s: %s [%s]", what, s.trackContext()->filePath().c_str(), format().c_str());
  }
}

}  // namespace orvalis
