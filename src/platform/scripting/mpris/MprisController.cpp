#include "platform/scripting/mpris/MprisController.h"

#include <algorithm>
#include <cmath>

#include "platform/scripting/HFSPath.h"
#include "platform/scripting/mpris/MprisText.h"
#include "platform/scripting/mpris/MprisTrack.h"

namespace orvalis {

using mpris::filePathOf;
using mpris::kindOf;
using mpris::Metadata;
using mpris::persistentIDOf;
using mpris::playableFileOf;
using mpris::PlayerProperties;
using mpris::secondsOf;

namespace {

// A queued track plays to its file's end: a stop time from a length in
// seconds would cut its last frame.
constexpr double kToTheEnd = 0;

ScriptingValue pathValue(const std::optional<std::string>& path) {
  if (!path) return ScriptingValue();
  const std::string hfs = hfsPathFromPOSIXPath(*path);
  return hfs.empty() ? ScriptingValue() : ScriptingValue::string(hfs);
}

}  // namespace

MprisController::MprisController(std::shared_ptr<mpris::Bus> bus, std::string busName, UserDefaults& store,
                                 bool useSoundServer)
    : bus_(bus), busName_(busName), mute_(std::move(bus), std::move(busName), store, useSoundServer) {}

MprisController::~MprisController() = default;

MprisController::MuteMethod MprisController::muteMethod() const {
  std::lock_guard<std::mutex> hold(lock_);
  return mute_.method();
}

std::optional<PlayerProperties> MprisController::readLocked() {
  last_ = bus_->playerProperties(busName_);
  return last_;
}

std::optional<mpris::RootProperties> MprisController::rootLocked() {
  if (!root_) root_ = bus_->rootProperties(busName_);
  return root_;
}

std::optional<ScriptingValue> MprisController::poll() {
  std::lock_guard<std::mutex> hold(lock_);
  mute_.pump();
  const auto p = readLocked();
  if (!p) return std::nullopt;
  const double level = mute_.levelAfterRead(*p);
  const double percent = std::clamp(std::round(level * 100), 0.0, 100.0);
  const auto id = persistentIDOf(p->metadata, busName_);
  // Between its last track and idling a player may say it plays nothing.
  const uint32_t state = id ? mpris::playerStateCode(p->playbackStatus) : kPSS;
  return ScriptingValue::list({
      ScriptingValue::enumerated(state),
      id ? ScriptingValue::string(*id) : ScriptingValue(),
      ScriptingValue::number(double(p->positionMicroseconds) / 1e6),
      ScriptingValue::number(percent),
  });
}

std::optional<ScriptingValue> MprisController::snapshot() {
  std::lock_guard<std::mutex> hold(lock_);
  const auto p = last_ ? last_ : readLocked();
  if (!p || p->metadata.empty()) return std::nullopt;
  const Metadata& m = p->metadata;
  const auto file = playableFileOf(m);
  const double duration = secondsOf(m.lengthMicroseconds);
  return ScriptingValue::list({
      ScriptingValue::string(m.comment.value_or("")),
      ScriptingValue::string(mpris::playlistIDOf(busName_)),
      ScriptingValue::number(duration),
      ScriptingValue::number(0),
      ScriptingValue::number(duration),
      ScriptingValue::string(kindOf(filePathOf(m))),
      pathValue(file),
  });
}

std::optional<ScriptingValue> MprisController::nextTrk() {
  std::lock_guard<std::mutex> hold(lock_);
  const auto p = last_ ? last_ : readLocked();
  if (!p) return std::nullopt;
  const auto n = next_.after(*bus_, busName_, p->metadata, [this] {
    const auto root = rootLocked();
    return root && root->hasTrackList;
  });
  if (!n) return std::nullopt;
  const auto id = persistentIDOf(*n, busName_);
  if (!id) return std::nullopt;
  return ScriptingValue::list({
      ScriptingValue::string(*id),
      pathValue(playableFileOf(*n)),
      ScriptingValue::string(n->comment.value_or("")),
      ScriptingValue::number(0),
      ScriptingValue::number(kToTheEnd),
  });
}

std::optional<ScriptingValue> MprisController::iTunesVersion() {
  std::lock_guard<std::mutex> hold(lock_);
  const auto root = rootLocked();
  if (!root) return std::nullopt;
  return ScriptingValue::string(root->identity);
}

std::optional<ScriptingValue> MprisController::isRunning() {
  return ScriptingValue::boolean(bus_->hasOwner(busName_));
}

std::optional<ScriptingValue> MprisController::fixedIndexing() {
  std::lock_guard<std::mutex> hold(lock_);
  return ScriptingValue::boolean(fixedIndexing_);
}

void MprisController::launchHidden() {
  if (!bus_->hasOwner(busName_)) bus_->startService(busName_);
}

void MprisController::launchFrontmost() {
  launchHidden();
  std::lock_guard<std::mutex> hold(lock_);
  root_.reset();
  if (const auto root = rootLocked(); root && root->canRaise) bus_->rootCommand(busName_, "Raise");
}

void MprisController::kill() {
  std::lock_guard<std::mutex> hold(lock_);
  if (const auto root = rootLocked(); root && root->canQuit) bus_->rootCommand(busName_, "Quit");
}

void MprisController::stopPlayback() {
  bus_->playerCommand(busName_, "Stop");
}

void MprisController::pausePlayback() {
  bus_->playerCommand(busName_, "Pause");
}

void MprisController::switchToNextTrack() {
  bus_->playerCommand(busName_, "Next");
}

void MprisController::play(const ScriptingValue&) {
  bus_->playerCommand(busName_, "Play");
}

void MprisController::setFixedIndexing(const ScriptingValue& fixed) {
  std::lock_guard<std::mutex> hold(lock_);
  fixedIndexing_ = fixed.boolValue();
}

void MprisController::setTrackPosition(const ScriptingValue& seconds) {
  const double s = seconds.doubleValue();
  if (!std::isfinite(s) || s < 0 || s > 1e9) return;
  std::lock_guard<std::mutex> hold(lock_);
  const auto p = last_ ? last_ : readLocked();
  if (!p || !p->metadata.trackId) return;
  bus_->setPosition(busName_, *p->metadata.trackId, int64_t(std::llround(s * 1e6)));
}

void MprisController::importFile(const ScriptingValue& path) {
  const auto text = path.stringValue();
  if (!text || text->empty() || text->front() != '/') return;
  std::lock_guard<std::mutex> hold(lock_);
  if (const auto root = rootLocked(); root && root->hasTrackList)
    bus_->addTrack(busName_, mpris::fileURLOfPath(*text));
}

void MprisController::setMute(const ScriptingValue& mute) {
  std::lock_guard<std::mutex> hold(lock_);
  mute_.setMuted(mute.boolValue());
}

}  // namespace orvalis
