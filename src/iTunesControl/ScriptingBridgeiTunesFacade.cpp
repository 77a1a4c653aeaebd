/*
 * Talks to the library player through its scripting objects; without an application object the
 * methods do nothing or answer empty, false or null. A poll reads the playback state afresh but
 * asks for the track's own fields only when the track has changed, and one that takes too long is
 * thrown away whole. Queueing ahead looks up the next entry of the current playlist and turns it
 * down unless it continues the same album.
 */
#include "iTunesControl/ScriptingBridgeiTunesFacade.h"

#include "app/services/OVLogger.h"
#include "iTunesControl/iTunesPreferences.h"
#include "platform/info/PlatformInfo.h"

namespace orvalis {

std::shared_ptr<ScriptingBridgeiTunesFacade> ScriptingBridgeiTunesFacade::instance() {
  static const std::shared_ptr<ScriptingBridgeiTunesFacade> facade = [] {
    // From 10.15 on the player is Music; 10.14 still gets iTunes. The choice is made once, when
    // the static is first initialised.
    const bool music = PlatformInfo::current().systemVersion.atLeast(10, 15);
    return std::make_shared<ScriptingBridgeiTunesFacade>(
        ScriptingApplication::applicationWithBundleIdentifier(music ? "com.apple.Music"
                                                                    : "com.apple.iTunes"));
  }();
  return facade;
}

ScriptingBridgeiTunesFacade::ScriptingBridgeiTunesFacade(std::shared_ptr<ScriptingApplication> app, Now now)
    : app_(std::move(app)), now_(std::move(now)) {}

std::optional<std::string> ScriptingBridgeiTunesFacade::iTunesVersion() {
  if (!app_ || !app_->isRunning()) return std::nullopt;
  return app_->version();
}

bool ScriptingBridgeiTunesFacade::isRunning() {
  return app_ && app_->isRunning();
}

void ScriptingBridgeiTunesFacade::quit() {
  if (app_) app_->quit();
}

void ScriptingBridgeiTunesFacade::launchHidden(bool hide) {
  // A player already running is left as it is, so hide matters only for a fresh launch, and the
  // flags have to be set before run.
  if (!app_ || app_->isRunning()) return;
  if (hide)
    app_->setLaunchFlags(ScriptingApplication::kLaunchDefaults | ScriptingApplication::kLaunchAndHide);
  app_->run();
}

std::optional<iTunesSnapshot> ScriptingBridgeiTunesFacade::loadSnapshotWithOldSnapshot(
    const iTunesSnapshot* old) {
  if (!app_) return std::nullopt;
  // Taken before the first request, so the limit covers the whole poll, sound-check lookup
  // included.
  const auto began = now_();
  iTunesSnapshot snapshot;
  snapshot.itnsPlaybackState = app_->playerState();
  snapshot.itnsTrackId = app_->currentTrack()->persistentID();
  snapshot.itnsVolume = double(app_->soundVolume());
  snapshot.itnsTrackPosition = app_->playerPosition();

  // The same persistent ID means the same track: its fields are taken over, and completeSnapshot
  // is not called here, which keeps the keyword from negating fixed indexing a second time. A
  // missing ID counts as a new track, even when both are missing.
  if (snapshot.itnsTrackId && old != nullptr && old->itnsTrackId == snapshot.itnsTrackId) {
    snapshot.takeTrackFieldsFrom(*old);
  } else if (const auto track = app_->currentTrack()->get()) {
    const auto comment = track->comment();
    const auto playlistId = app_->currentPlaylist()->persistentID();
    const double duration = track->duration();
    const double start = track->start();
    const double finish = track->finish();
    const auto kind = track->kind();
    // Only a file track is asked for its location; any other leaves the URL unset, and
    // completeSnapshot then looks up no sound check.
    if (track->className() == ScriptingTrack::kFileTrackClassName)
      snapshot.itnsCurrentTrackURL = track->location();
    snapshot.itnsPlaylistId = playlistId.value_or("");
    snapshot.itnsIsDRM = kind && *kind == iTunesSnapshot::kProtectedKind;
    snapshot.itnsFixedIndexing = iTunesPreferences::instance().defaultToFixedIndexing();
    snapshot.itnsTrackComment = comment.value_or("");
    snapshot.itnsTrackDuration = duration;
    snapshot.itnsTrackStart = start;
    // A finish at the very end is stored as 0: with a duration of 240, a finish of 240 becomes 0
    // and one of 200 stays 200.
    snapshot.itnsTrackFinish = finish == duration ? 0 : finish;
    completeSnapshot(snapshot);
  }

  if (toSeconds(now_() - began) > kTimeLimitSeconds) {
    OV_LOG("Timeout during iTunes communication.");
    return std::nullopt;
  }
  return snapshot;
}

void ScriptingBridgeiTunesFacade::setTrackPosition(double seconds) {
  if (app_) app_->setPlayerPosition(seconds);
}
void ScriptingBridgeiTunesFacade::stop() {
  if (app_) app_->stop();
}
void ScriptingBridgeiTunesFacade::pause() {
  if (app_) app_->pause();
}
void ScriptingBridgeiTunesFacade::playOnce(bool once) {
  if (app_) app_->playOnce(once);
}
void ScriptingBridgeiTunesFacade::nextTrack() {
  if (app_) app_->nextTrack();
}
void ScriptingBridgeiTunesFacade::setMute(bool mute) {
  if (app_) app_->setMute(mute);
}
bool ScriptingBridgeiTunesFacade::fixedIndexing() {
  return app_ && app_->fixedIndexing();
}
void ScriptingBridgeiTunesFacade::setFixedIndexing(bool fixed) {
  if (app_) app_->setFixedIndexing(fixed);
}

std::shared_ptr<SimpleTrackContext> ScriptingBridgeiTunesFacade::ctxForNextTrack() {
  if (!app_) return nullptr;
  const auto playlist = app_->currentPlaylist()->get();
  if (!playlist) {
    OV_LOG("Not queuing next track, no current playlist.");
    return nullptr;
  }
  const auto current = app_->currentTrack()->get();
  const auto tracks = playlist->tracks();
  // The index counts from 1 and tracks from 0, so the current track's index is the position of the
  // next one: in a list of 10, index 3 leads to tracks[3], the fourth, and index 10 is the end.
  // Without a current track it is 0, which the checks below reject.
  const int64_t i = current ? current->index() : 0;
  if (i >= int64_t(tracks.size())) {
    OV_LOG("Not queueing next track, end of playlist.");
    return nullptr;
  }
  const auto next = i >= 0 ? tracks[size_t(i)]->get() : nullptr;
  if (!current || !next || i < 1) {
    OV_LOG("Not queueing next track, no track found.");
    return nullptr;
  }
  if (!next->enabled()) {
    OV_LOG("Not queuing next track, disabled.");
    return nullptr;
  }
  const auto currentAlbum = current->album();
  const auto nextAlbum = next->album();
  if (!currentAlbum || !nextAlbum || *currentAlbum != *nextAlbum) {
    OV_LOG("Not queueing next track, different albums. Current album %s, next album %s",
           currentAlbum.value_or("(null)").c_str(), nextAlbum.value_or("(null)").c_str());
    return nullptr;
  }
  const int64_t currentNumber = current->trackNumber();
  const int64_t nextNumber = next->trackNumber();
  // Only the direct successor is queued: after track 4 comes 5, while 6 is refused even if the
  // playlist has it next.
  if (nextNumber != currentNumber + 1) {
    OV_LOG("Not queueing track, non contiguous track numbers. Current track %ld, next track %ld",
           long(currentNumber), long(nextNumber));
    return nullptr;
  }
  const auto comment = next->comment();
  const double start = next->start();
  const double finish = next->finish();
  const double soundCheck = soundCheckFor(next->persistentID());
  if (next->className() != ScriptingTrack::kFileTrackClassName) {
    OV_LOG("Not queuing next track, track is not an ITunesFileTrack");
    return nullptr;
  }
  return iTunesSnapshot::trackContextFromURL(next->location(), comment, start, finish, soundCheck);
}

void ScriptingBridgeiTunesFacade::importFile(const std::optional<std::string>& fileURL) {
  if (app_ && fileURL) app_->add({*fileURL}, nullptr);
}

}  // namespace orvalis
