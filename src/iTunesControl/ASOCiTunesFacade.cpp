/*
 * Turns typed calls into calls on a scripting controller and turns the untyped values it answers
 * back into strings, numbers and snapshots. The controller is picked once by system version and
 * may be null, so the methods that use it test it first and then do nothing or answer "nothing".
 * The longest path is the poll: a short call first, a second one for the track's details only when
 * the track is not the one already known, and a time check over both. Answers are read by
 * position, so the indexes here must match the order in which the controller script builds its
 * lists.
 */
#include "iTunesControl/ASOCiTunesFacade.h"

#include <algorithm>
#include <cctype>

#include "CorePlayer/records/FileURL.h"
#include "app/services/OVLogger.h"
#include "iTunesControl/iTunesPreferences.h"
#include "platform/info/PlatformInfo.h"
#include "platform/scripting/HFSPath.h"

namespace orvalis {

namespace {

// Goes from an HFS path over a POSIX path to a file URL. A value that is no string, a path that
// cannot be converted and an empty URL all end as nullopt, so callers have a single test to make.
std::optional<std::string> fileURLFromHFS(const ScriptingValue& value) {
  const auto hfs = value.stringValue();
  if (!hfs) return std::nullopt;
  const auto path = posixPathFromHFSPath(*hfs);
  if (!path) return std::nullopt;
  const auto url = fileURLFromPath(*path);
  if (url.empty()) return std::nullopt;
  return url;
}

}  // namespace

std::shared_ptr<ASOCiTunesFacade> ASOCiTunesFacade::instance() {
  static const std::shared_ptr<ASOCiTunesFacade> facade = [] {
    // 10.14 takes the iTunes class, 10.15 and later the Music class. The choice sits in the
    // static's initializer, so it is made once and then holds for the life of the process.
    const bool music = PlatformInfo::current().systemVersion.atLeast(10, 15);
    return std::make_shared<ASOCiTunesFacade>(ScriptingControllerRegistry::instance().classNamed(
        music ? ScriptingControllerRegistry::kMusicControllerClass
              : ScriptingControllerRegistry::kITunesControllerClass));
  }();
  return facade;
}

ASOCiTunesFacade::ASOCiTunesFacade(std::shared_ptr<ScriptingController> controller, Now now)
    : controller_(std::move(controller)), now_(std::move(now)) {}

std::optional<std::string> ASOCiTunesFacade::iTunesVersion() {
  if (!controller_) return std::nullopt;
  const auto version = controller_->iTunesVersion();
  // Two things can be absent here: the answer itself, or a string inside it. Both come out as
  // nullopt.
  return version ? version->stringValue() : std::nullopt;
}

bool ASOCiTunesFacade::isRunning() {
  if (!controller_) return false;
  const auto running = controller_->isRunning();
  // No answer from the controller counts as not running.
  return running && running->boolValue();
}

void ASOCiTunesFacade::quit() {
  if (controller_) controller_->kill();
}

void ASOCiTunesFacade::launchHidden(bool hide) {
  if (!controller_) return;
  if (hide)
    controller_->launchHidden();
  else
    controller_->launchFrontmost();
}

// Returns nullopt without a controller, without a poll answer or after too long a delay; the
// caller then keeps the snapshot it has. If only the second call fails, the snapshot is still
// returned with its track fields at their defaults.
std::optional<iTunesSnapshot> ASOCiTunesFacade::loadSnapshotWithOldSnapshot(const iTunesSnapshot* old) {
  if (!controller_) return std::nullopt;
  // Taken before the first call, so that the limit below covers both calls together.
  const auto began = now_();
  iTunesSnapshot snapshot;
  const auto poll = controller_->poll();
  if (!poll) return std::nullopt;
  snapshot.itnsPlaybackState = poll->at(0).enumCodeValue();
  snapshot.itnsTrackId = poll->at(1).stringValue();
  snapshot.itnsVolume = double(poll->at(3).integerValue());
  // A null position leaves the field at its default instead of being read as a number.
  if (!poll->at(2).isNull()) snapshot.itnsTrackPosition = poll->at(2).doubleValue();

  // Same track as before: its details are copied from the old snapshot and the second call is
  // saved. A missing ID is tested first, because two absent IDs would compare equal and pass for
  // the same track.
  if (snapshot.itnsTrackId && old != nullptr && old->itnsTrackId == snapshot.itnsTrackId) {
    snapshot.takeTrackFieldsFrom(*old);
  } else if (const auto track = controller_->snapshot()) {
    std::string comment = track->at(0).stringValue().value_or("");
    // Goes through unsigned char because tolower is undefined for negative values, which bytes of
    // non-ASCII text can be where char is signed.
    std::transform(comment.begin(), comment.end(), comment.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    const double duration = track->at(2).doubleValue();
    const double finish = track->at(4).doubleValue();
    const auto kind = track->at(5).stringValue();
    snapshot.itnsPlaylistId = track->at(1).stringValue().value_or("");
    snapshot.itnsIsDRM = kind && *kind == iTunesSnapshot::kProtectedKind;
    snapshot.itnsFixedIndexing = iTunesPreferences::instance().defaultToFixedIndexing();
    snapshot.itnsTrackComment = comment;
    snapshot.itnsTrackDuration = duration;
    snapshot.itnsTrackStart = track->at(3).doubleValue();
    // A finish at the very end of the track is stored as 0: duration 240 with finish 240 gives 0,
    // while finish 200 stays 200.
    snapshot.itnsTrackFinish = finish == duration ? 0 : finish;
    snapshot.itnsCurrentTrackURL = fileURLFromHFS(track->at(6));
    // Comes last, once the fields above are filled in.
    completeSnapshot(snapshot);
  }

  const double took = std::abs(toSeconds(now_() - began));
  // A late answer is dropped even when complete, since its position describes a moment already
  // past. A delay of exactly the limit still passes.
  if (took > kTimeLimitSeconds) {
    OV_LOG("Timeout during iTunes communication. Delay: %f", took);
    return std::nullopt;
  }
  return snapshot;
}

void ASOCiTunesFacade::setTrackPosition(double seconds) {
  if (controller_) controller_->setTrackPosition(ScriptingValue::number(seconds));
}
void ASOCiTunesFacade::stop() {
  if (controller_) controller_->stopPlayback();
}
void ASOCiTunesFacade::pause() {
  if (controller_) controller_->pausePlayback();
}
void ASOCiTunesFacade::playOnce(bool once) {
  if (controller_) controller_->play(ScriptingValue::boolean(once));
}
void ASOCiTunesFacade::nextTrack() {
  if (controller_) controller_->switchToNextTrack();
}
void ASOCiTunesFacade::setMute(bool mute) {
  if (controller_) controller_->setMute(ScriptingValue::boolean(mute));
}
bool ASOCiTunesFacade::fixedIndexing() {
  if (!controller_) return false;
  const auto fixed = controller_->fixedIndexing();
  return fixed && fixed->boolValue();
}
void ASOCiTunesFacade::setFixedIndexing(bool fixed) {
  if (controller_) controller_->setFixedIndexing(ScriptingValue::boolean(fixed));
}

// Builds the context from one answer: 0 is the ID for the sound check lookup, 1 the location, 2 a
// string and 3 and 4 numbers passed on in that order. Without a usable file URL there is nothing
// to play, so the result is null.
std::shared_ptr<SimpleTrackContext> ASOCiTunesFacade::ctxForNextTrack() {
  if (!controller_) return nullptr;
  const auto next = controller_->nextTrk();
  if (!next) return nullptr;
  const auto url = fileURLFromHFS(next->at(1));
  if (!url) return nullptr;
  return iTunesSnapshot::trackContextFromURL(url, next->at(2).stringValue(), next->at(3).doubleValue(),
                                             next->at(4).doubleValue(),
                                             soundCheckFor(next->at(0).stringValue()));
}

void ASOCiTunesFacade::importFile(const std::optional<std::string>& fileURL) {
  if (!controller_ || !fileURL) return;
  // The controller is given a plain path, not a URL; a URL that yields no path is dropped without
  // a call.
  const auto path = filePathFromURL(*fileURL);
  if (!path.empty()) controller_->importFile(ScriptingValue::string(path));
}

}  // namespace orvalis
