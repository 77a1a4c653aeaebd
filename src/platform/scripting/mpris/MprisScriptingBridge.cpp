#include "platform/scripting/mpris/MprisScriptingBridge.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/foundation/Clock.h"
#include "platform/scripting/ScriptingValue.h"
#include "platform/scripting/mpris/MprisAlbumOnDisk.h"
#include "platform/scripting/mpris/MprisNextTrack.h"
#include "platform/scripting/mpris/MprisText.h"
#include "platform/scripting/mpris/MprisTrack.h"

namespace orvalis {

using mpris::Metadata;
using mpris::PlayerProperties;

namespace {

// How long one answer of the player stands for its properties: the reads of
// one poll come within it, and none of the next poll does.
constexpr auto kAnswerLifetime = std::chrono::milliseconds(100);
// The class of a track that is no local file.
constexpr std::string_view kOtherTrackClassName = "MprisTrack";

}  // namespace

struct MprisScriptingApplication::Link {
  Link(std::shared_ptr<mpris::Bus> b, std::string name, UserDefaults& store, bool useSoundServer)
      : bus(b), busName(name), mute(std::move(b), std::move(name), store, useSoundServer) {}

  // With the lock held: the player's properties, asked afresh, or the last
  // answer while it is young.
  std::optional<PlayerProperties> propertiesLocked(bool fresh) {
    // No answer counts too: a player that let one read run out of time
    // must not cost the budget again for every read of the same poll.
    if (!fresh && asked && ProcessClock::now() - readAt < kAnswerLifetime) return last;
    mute.pump();
    last = bus->playerProperties(busName);
    readAt = ProcessClock::now();
    asked = true;
    if (last) level = mute.levelAfterRead(*last);
    return last;
  }
  std::optional<PlayerProperties> properties(bool fresh = false) {
    std::lock_guard<std::mutex> hold(lock);
    return propertiesLocked(fresh);
  }
  // The current track's metadata; nothing without a track.
  std::optional<Metadata> currentMetadata() {
    const auto p = properties();
    if (!p || p->metadata.empty()) return std::nullopt;
    return p->metadata;
  }
  // After a command: the player's next answer is asked for.
  void forget() {
    std::lock_guard<std::mutex> hold(lock);
    asked = false;
  }
  std::optional<mpris::RootProperties> rootLocked() {
    if (!root) root = bus->rootProperties(busName);
    return root;
  }
  std::optional<Metadata> nextAfter(const Metadata& current) {
    std::lock_guard<std::mutex> hold(lock);
    return next.after(*bus, busName, current, [this] {
      const auto r = rootLocked();
      return r && r->hasTrackList;
    });
  }

  const std::shared_ptr<mpris::Bus> bus;
  const std::string busName;
  std::atomic<uint32_t> launchFlags{0};

  std::mutex lock;
  mpris::PlayerMute mute;                     // guarded by lock
  std::optional<PlayerProperties> last;       // guarded by lock
  bool asked = false;                         // guarded by lock
  ProcessClock::time_point readAt{};          // guarded by lock
  double level = 1.0;                         // guarded by lock
  std::optional<mpris::RootProperties> root;  // guarded by lock
  mpris::NextTrackFinder next;                // guarded by lock
  bool fixedIndexing = false;                 // guarded by lock
};

namespace {

using Link = MprisScriptingApplication::Link;

// One track as the player described it when the reference was resolved.
class PlayerTrack final : public ScriptingTrack {
 public:
  PlayerTrack(std::shared_ptr<Link> link, Metadata metadata, int64_t index)
      : link_(std::move(link)), m_(std::move(metadata)), file_(mpris::playableFileOf(m_)), index_(index) {}

  std::shared_ptr<ScriptingTrack> get() override { return std::make_shared<PlayerTrack>(link_, m_, index_); }
  std::optional<std::string> persistentID() override { return mpris::persistentIDOf(m_, link_->busName); }
  std::optional<std::string> comment() override { return m_.comment; }
  double duration() override { return mpris::secondsOf(m_.lengthMicroseconds); }
  double start() override { return 0; }
  // MPRIS has no stop times; a finish from a length in whole microseconds
  // could cut the file's last frame, 0 plays it to its end.
  double finish() override { return 0; }
  std::optional<std::string> kind() override { return mpris::kindOf(mpris::filePathOf(m_)); }
  std::optional<std::string> location() override {
    if (!file_) return std::nullopt;
    return mpris::fileURLOfPath(*file_);
  }
  int64_t index() override { return index_; }
  std::optional<std::string> album() override {
    if (m_.album) return m_.album;
    if (const auto* tags = tagsOnDisk(); tags && !tags->album.empty()) return tags->album;
    return std::nullopt;
  }
  int64_t trackNumber() override {
    if (m_.trackNumber && *m_.trackNumber > 0) return *m_.trackNumber;
    const auto* tags = tagsOnDisk();
    return tags ? tags->trackNumber : 0;
  }
  bool enabled() override { return true; }
  std::string className() override { return std::string(file_ ? kFileTrackClassName : kOtherTrackClassName); }

 private:
  // The file's own tags, for what the player leaves out; read once.
  const mpris::AlbumFile* tagsOnDisk() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!tagsRead_ && file_) tags_ = mpris::albumFileAt(*file_);
    tagsRead_ = true;
    return tags_ ? &*tags_ : nullptr;
  }

  const std::shared_ptr<Link> link_;
  const Metadata m_;
  const std::optional<std::string> file_;
  const int64_t index_;
  std::mutex lock_;
  bool tagsRead_ = false;                 // guarded by lock_
  std::optional<mpris::AlbumFile> tags_;  // guarded by lock_
};

// Whatever track is current when a property is read.
class CurrentTrack final : public ScriptingTrack {
 public:
  explicit CurrentTrack(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  std::shared_ptr<ScriptingTrack> get() override {
    const auto m = link_->currentMetadata();
    if (!m) return nullptr;
    return std::make_shared<PlayerTrack>(link_, *m, 1);
  }
  std::optional<std::string> persistentID() override {
    const auto t = get();
    return t ? t->persistentID() : std::nullopt;
  }
  std::optional<std::string> comment() override {
    const auto t = get();
    return t ? t->comment() : std::nullopt;
  }
  double duration() override {
    const auto t = get();
    return t ? t->duration() : 0;
  }
  double start() override { return 0; }
  double finish() override { return 0; }
  std::optional<std::string> kind() override {
    const auto t = get();
    return t ? t->kind() : std::nullopt;
  }
  std::optional<std::string> location() override {
    const auto t = get();
    return t ? t->location() : std::nullopt;
  }
  int64_t index() override { return get() ? 1 : 0; }
  std::optional<std::string> album() override {
    const auto t = get();
    return t ? t->album() : std::nullopt;
  }
  int64_t trackNumber() override {
    const auto t = get();
    return t ? t->trackNumber() : 0;
  }
  bool enabled() override { return get() != nullptr; }
  std::string className() override {
    const auto t = get();
    return t ? t->className() : std::string();
  }

 private:
  const std::shared_ptr<Link> link_;
};

// The player's playlist around one current track.
class MprisPlaylist final : public ScriptingPlaylist {
 public:
  // Without a track: the reference to whatever is current.
  MprisPlaylist(std::shared_ptr<Link> link, std::optional<Metadata> current)
      : link_(std::move(link)), current_(std::move(current)) {}

  std::shared_ptr<ScriptingPlaylist> get() override {
    if (current_) return std::make_shared<MprisPlaylist>(link_, current_);
    auto m = link_->currentMetadata();
    if (!m) return nullptr;
    return std::make_shared<MprisPlaylist>(link_, std::move(m));
  }
  std::optional<std::string> persistentID() override {
    if (!current_ && !link_->properties()) return std::nullopt;
    return mpris::playlistIDOf(link_->busName);
  }
  std::vector<std::shared_ptr<ScriptingTrack>> tracks() override {
    const auto current = current_ ? current_ : link_->currentMetadata();
    if (!current) return {};
    std::vector<std::shared_ptr<ScriptingTrack>> list{std::make_shared<PlayerTrack>(link_, *current, 1)};
    if (auto next = link_->nextAfter(*current))
      list.push_back(std::make_shared<PlayerTrack>(link_, std::move(*next), 2));
    return list;
  }

 private:
  const std::shared_ptr<Link> link_;
  const std::optional<Metadata> current_;
};

}  // namespace

MprisScriptingApplication::MprisScriptingApplication(std::shared_ptr<mpris::Bus> bus, std::string busName,
                                                     UserDefaults& store, bool useSoundServer)
    : link_(std::make_shared<Link>(std::move(bus), std::move(busName), store, useSoundServer)) {}

MprisScriptingApplication::~MprisScriptingApplication() = default;

const std::string& MprisScriptingApplication::busName() const {
  return link_->busName;
}

mpris::PlayerMute::Method MprisScriptingApplication::muteMethod() const {
  std::lock_guard<std::mutex> hold(link_->lock);
  return link_->mute.method();
}

bool MprisScriptingApplication::isRunning() {
  return link_->bus->hasOwner(link_->busName);
}

std::optional<std::string> MprisScriptingApplication::version() {
  std::lock_guard<std::mutex> hold(link_->lock);
  const auto root = link_->rootLocked();
  if (!root) return std::nullopt;
  return root->identity;
}

void MprisScriptingApplication::setLaunchFlags(uint32_t flags) {
  link_->launchFlags.store(flags);
}

void MprisScriptingApplication::run() {
  if (!link_->bus->hasOwner(link_->busName)) link_->bus->startService(link_->busName);
  if ((link_->launchFlags.load() & kLaunchAndHide) != 0) return;
  std::lock_guard<std::mutex> hold(link_->lock);
  // A player just started answers for itself, not for the one before.
  link_->root.reset();
  if (const auto root = link_->rootLocked(); root && root->canRaise)
    link_->bus->rootCommand(link_->busName, "Raise");
}

void MprisScriptingApplication::quit() {
  std::lock_guard<std::mutex> hold(link_->lock);
  if (const auto root = link_->rootLocked(); root && root->canQuit)
    link_->bus->rootCommand(link_->busName, "Quit");
}

uint32_t MprisScriptingApplication::playerState() {
  const auto p = link_->properties(/*fresh=*/true);
  if (!p) return 0;
  // Between its last track and idling a player may say it plays nothing.
  if (!mpris::persistentIDOf(p->metadata, link_->busName)) return kPSS;
  return mpris::playerStateCode(p->playbackStatus);
}

double MprisScriptingApplication::playerPosition() {
  const auto p = link_->properties();
  return p ? double(p->positionMicroseconds) / 1e6 : 0;
}

void MprisScriptingApplication::setPlayerPosition(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e9) return;
  const auto p = link_->properties();
  if (!p || !p->metadata.trackId) return;
  link_->bus->setPosition(link_->busName, *p->metadata.trackId, int64_t(std::llround(seconds * 1e6)));
  link_->forget();
}

int64_t MprisScriptingApplication::soundVolume() {
  std::lock_guard<std::mutex> hold(link_->lock);
  if (!link_->propertiesLocked(false)) return 0;
  return int64_t(std::clamp(std::round(link_->level * 100), 0.0, 100.0));
}

void MprisScriptingApplication::setMute(bool mute) {
  std::lock_guard<std::mutex> hold(link_->lock);
  link_->mute.setMuted(mute);
  link_->asked = false;
}

bool MprisScriptingApplication::fixedIndexing() {
  std::lock_guard<std::mutex> hold(link_->lock);
  return link_->fixedIndexing;
}

void MprisScriptingApplication::setFixedIndexing(bool fixed) {
  std::lock_guard<std::mutex> hold(link_->lock);
  link_->fixedIndexing = fixed;
}

void MprisScriptingApplication::stop() {
  link_->bus->playerCommand(link_->busName, "Stop");
  link_->forget();
}

void MprisScriptingApplication::pause() {
  link_->bus->playerCommand(link_->busName, "Pause");
  link_->forget();
}

void MprisScriptingApplication::playOnce(bool) {
  link_->bus->playerCommand(link_->busName, "Play");
  link_->forget();
}

void MprisScriptingApplication::nextTrack() {
  link_->bus->playerCommand(link_->busName, "Next");
  link_->forget();
}

void MprisScriptingApplication::add(const std::vector<std::string>& fileURLs,
                                    std::shared_ptr<ScriptingPlaylist>) {
  std::lock_guard<std::mutex> hold(link_->lock);
  const auto root = link_->rootLocked();
  if (!root || !root->hasTrackList) return;
  for (const std::string& url : fileURLs) {
    // Only files, and in the form we write them.
    if (const auto path = mpris::pathOfFileURL(url))
      link_->bus->addTrack(link_->busName, mpris::fileURLOfPath(*path));
  }
}

std::shared_ptr<ScriptingTrack> MprisScriptingApplication::currentTrack() {
  return std::make_shared<CurrentTrack>(link_);
}

std::shared_ptr<ScriptingPlaylist> MprisScriptingApplication::currentPlaylist() {
  return std::make_shared<MprisPlaylist>(link_, std::nullopt);
}

}  // namespace orvalis
