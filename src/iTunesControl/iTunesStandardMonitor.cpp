#include "iTunesControl/iTunesStandardMonitor.h"

#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/PlayerStatus.h"
#include "app/services/OVLogger.h"
#include "iTunesControl/iTunesPreferences.h"
#include "platform/scripting/ScriptingValue.h"

namespace orvalis {

iTunesStandardMonitor::iTunesStandardMonitor(Environment environment)
    : AbstractiTunesMonitor(std::move(environment)) {
  start();
}

iTunesStandardMonitor::~iTunesStandardMonitor() {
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
  if (!hasTrackChanged() && s.itnsPlaybackState == previous().itnsPlaybackState && !shouldSeek_) {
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
      event("Seek to %.3f s: %s", s.itnsTrackPosition, format().c_str());
      return;
    }
    if (s.aoNextTrack && s.itnsCurrentTrackURL == s.aoNextTrack && gracePeriod_ >= s.aoRemainingTime) {
      invalidateQueue();
      event("Joined gaplessly: %s", s.trackContext()->filePath().c_str());
      return;
    }
    const bool resume = s.aoCurrentTrack && s.aoCurrentTrack == s.itnsCurrentTrackURL;
    if (gracePeriod_ > 0) {
      sleepSeconds(gracePeriod_);
      control->playFile(s.trackContext());
      facade_->setTrackPosition(0);
    } else {
      control->playFile(s.trackContext());
    }
    gracePeriod_ = 0;
    invalidateQueue();
    event("%s: %s [%s]", resume ? "Resumed" : "Track started", s.trackContext()->filePath().c_str(),
          format().c_str());
  }
}

}  // namespace orvalis
