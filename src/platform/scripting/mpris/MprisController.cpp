#include "platform/scripting/mpris/MprisController.h"

#include <cmath>
#include <filesystem>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/library/PersistentID.h"
#include "platform/scripting/HFSPath.h"
#include "platform/scripting/mpris/MprisAlbumOnDisk.h"
#include "platform/scripting/mpris/MprisStreamMute.h"
#include "platform/scripting/mpris/MprisText.h"
#include "platform/toolbox/file/ExtAudioFile.h"

namespace orvalis {

using mpris::Metadata;
using mpris::PlayerProperties;

namespace {

// Settings are stored under the application's name, as the settings layer
// stores every key.
constexpr const char* kSettingsPrefix = "Orvalis";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
// A queued track plays to its file's end: a stop time from a length in
// seconds would cut its last frame.
constexpr double kToTheEnd = 0;

uint32_t stateCode(const std::string& status) {
  if (status == "Playing") return kPSP;
  if (status == "Paused") return kPSp;
  if (status == "Stopped") return kPSS;
  return fourCharCode("kPS?");
}

// The path of a track's URL when it is a file URL, made as the library
// makes the paths it derives IDs from.
std::optional<std::string> filePathOf(const Metadata& m) {
  if (!m.url) return std::nullopt;
  auto path = mpris::pathOfFileURL(*m.url);
  if (!path) return std::nullopt;
  return std::filesystem::path(*path).lexically_normal().string();
}

// The path only when it names a file that can be read: what reaches the
// file reader.
std::optional<std::string> playableFileOf(const Metadata& m) {
  auto path = filePathOf(m);
  if (!path || !mpris::isReadableRegularFile(*path)) return std::nullopt;
  return path;
}

std::optional<std::string> persistentIDOf(const Metadata& m, const std::string& busName) {
  if (m.empty()) return std::nullopt;
  if (const auto path = filePathOf(m)) return persistentIDText(persistentIDForPath(*path));
  if (m.url && !m.url->empty()) return persistentIDText(persistentIDFor("url", *m.url));
  if (m.trackId && *m.trackId != kNoTrack)
    return persistentIDText(persistentIDFor("mpris", busName + *m.trackId));
  return std::nullopt;
}

std::string kindOf(const std::optional<std::string>& path) {
  if (!path) return "Internet audio stream";
  std::string ext = std::filesystem::path(*path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (ext == "M4P") return "Protected AAC audio file";
  return ext.empty() ? "audio file" : ext + " audio file";
}

double secondsOf(std::optional<int64_t> microseconds) {
  return microseconds && *microseconds > 0 ? double(*microseconds) / 1e6 : 0;
}

ScriptingValue pathValue(const std::optional<std::string>& path) {
  if (!path) return ScriptingValue();
  const std::string hfs = hfsPathFromPOSIXPath(*path);
  return hfs.empty() ? ScriptingValue() : ScriptingValue::string(hfs);
}

std::string recordKey() {
  return std::string(kSettingsPrefix) + std::string(MprisController::kMuteRecordKey);
}

}  // namespace

MprisController::MprisController(std::shared_ptr<mpris::Bus> bus, std::string busName, UserDefaults& store,
                                 bool useSoundServer)
    : bus_(std::move(bus)), busName_(std::move(busName)), store_(store), useSoundServer_(useSoundServer) {}

MprisController::~MprisController() = default;

MprisController::MuteMethod MprisController::muteMethod() const {
  std::lock_guard<std::mutex> hold(lock_);
  return method_;
}

std::optional<PlayerProperties> MprisController::readLocked() {
  last_ = bus_->playerProperties(busName_);
  return last_;
}

std::optional<mpris::RootProperties> MprisController::rootLocked() {
  if (!root_) root_ = bus_->rootProperties(busName_);
  return root_;
}

mpris::StreamMute* MprisController::streamMuteLocked() {
  if (!useSoundServer_) return nullptr;
  if (streamMute_ && !streamMute_->connected()) streamMute_.reset();
  if (!streamMute_ && !soundServerTried_) {
    soundServerTried_ = true;
    streamMute_ = mpris::StreamMute::connect(bus_->budget());
  }
  return streamMute_.get();
}

std::optional<ScriptingValue> MprisController::poll() {
  std::lock_guard<std::mutex> hold(lock_);
  if (method_ == MuteMethod::stream && streamMute_) streamMute_->pump();
  const auto p = readLocked();
  if (!p) return std::nullopt;
  if (method_ == MuteMethod::volume && p->volume && *p->volume > 0) {
    // The user moved the slider while we hold it at 0: that is the level
    // to give back, and the player stays silent.
    rememberedVolume_ = *p->volume;
    writeRecordLocked();
    bus_->setVolume(busName_, 0.0);
  }
  const double level = method_ == MuteMethod::volume ? rememberedVolume_ : p->volume.value_or(1.0);
  const double percent = std::clamp(std::round(level * 100), 0.0, 100.0);
  const auto id = persistentIDOf(p->metadata, busName_);
  // Between its last track and idling a player may say it plays nothing.
  const uint32_t state = id ? stateCode(p->playbackStatus) : kPSS;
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
      ScriptingValue::string(persistentIDText(persistentIDFor("playlist", busName_))),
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
  const auto current = playableFileOf(p->metadata);
  if (!current) return std::nullopt;
  const std::string key = *current + "\n" + p->metadata.trackId.value_or("");
  if (key == nextFor_) return next_;
  nextFor_ = key;
  next_.reset();

  const auto root = rootLocked();
  if (root && root->hasTrackList) {
    const auto tracks = bus_->trackListTracks(busName_);
    if (!tracks || !p->metadata.trackId) return next_;
    const auto it = std::find(tracks->begin(), tracks->end(), *p->metadata.trackId);
    // A player may offer the interface with a list that never holds its
    // tracks (Strawberry's is empty): the album on disk then, as without it.
    if (it != tracks->end()) {
      if (it + 1 == tracks->end()) return next_;
      const auto list = bus_->tracksMetadata(busName_, {*(it + 1)});
      if (!list || list->size() != 1) return next_;
      const Metadata& n = list->front();
      const auto id = persistentIDOf(n, busName_);
      if (!id) return next_;
      next_ = ScriptingValue::list({
          ScriptingValue::string(*id),
          pathValue(playableFileOf(n)),
          ScriptingValue::string(n.comment.value_or("")),
          ScriptingValue::number(0),
          ScriptingValue::number(kToTheEnd),
      });
      return next_;
    }
  }

  if (extensions_.empty()) extensions_ = ExtAudioFile::supportedExtensions();
  const auto next = mpris::nextFileOfAlbum(*current, extensions_);
  if (!next) return next_;
  const std::string path = std::filesystem::path(next->path).lexically_normal().string();
  next_ = ScriptingValue::list({
      ScriptingValue::string(persistentIDText(persistentIDForPath(path))),
      pathValue(path),
      ScriptingValue::string(next->comment),
      ScriptingValue::number(0),
      ScriptingValue::number(kToTheEnd),
  });
  return next_;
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
  if (mute.boolValue())
    muteLocked();
  else
    unmuteLocked();
}

void MprisController::muteLocked() {
  if (method_ != MuteMethod::none) return;
  const auto pid = bus_->processID(busName_);
  if (auto* streams = pid ? streamMuteLocked() : nullptr) {
    const auto found = streams->setMuted(*pid, true);
    if (found && *found > 0) {
      method_ = MuteMethod::stream;
      mutedProcess_ = *pid;
      writeRecordLocked();
      return;
    }
    // No stream of the player's on the server: it plays elsewhere.
    if (found) streams->setMuted(*pid, false);
  }
  const auto p = readLocked();
  if (!p || !p->volume) return;
  rememberedVolume_ = *p->volume;
  method_ = MuteMethod::volume;
  // The record first: a crash right after the change still finds it.
  writeRecordLocked();
  if (*p->volume != 0) bus_->setVolume(busName_, 0.0);
}

void MprisController::unmuteLocked() {
  if (method_ == MuteMethod::none) {
    // A mute left by a run that ended without undoing it.
    const auto record = store_.dictionaryForKey(recordKey());
    if (!record || record->value("player", "") != busName_) return;
    const std::string method = record->value("method", "");
    if (method == "stream") {
      method_ = MuteMethod::stream;
      mutedProcess_ = bus_->processID(busName_).value_or(0);
    } else if (method == "volume" && (*record)["volume"].is_number()) {
      const double level = (*record)["volume"].get<double>();
      const auto p = readLocked();
      // A level the user has set since is theirs.
      if (!p || !p->volume || *p->volume != 0 || !std::isfinite(level) || level < 0) {
        clearRecordLocked();
        return;
      }
      method_ = MuteMethod::volume;
      rememberedVolume_ = level;
    } else {
      clearRecordLocked();
      return;
    }
    systemLog("Restoring the sound of " + mpris::boundedText(busName_, 256) + ", muted by an earlier run");
  }
  if (method_ == MuteMethod::stream) {
    if (auto* streams = mutedProcess_ > 0 ? streamMuteLocked() : nullptr)
      streams->setMuted(mutedProcess_, false);
  } else {
    bus_->setVolume(busName_, rememberedVolume_);
  }
  method_ = MuteMethod::none;
  mutedProcess_ = 0;
  clearRecordLocked();
}

void MprisController::writeRecordLocked() {
  UserDefaults::Value record = {{"player", busName_},
                                {"method", method_ == MuteMethod::stream ? "stream" : "volume"}};
  if (method_ == MuteMethod::volume) record["volume"] = rememberedVolume_;
  store_.setObject(std::move(record), recordKey());
  store_.synchronize();
}

void MprisController::clearRecordLocked() {
  if (!store_.hasStoredValue(recordKey())) return;
  store_.removeObject(recordKey());
  store_.synchronize();
}

}  // namespace orvalis
