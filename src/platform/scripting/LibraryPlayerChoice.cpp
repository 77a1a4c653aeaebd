/*
 * Decides which library player the scripting calls reach and passes them on to it. A stored
 * setting and the names on the session bus go through one rule, which yields the simulated player,
 * one MPRIS player or none. The follower remembers the last result and reports only a change; the
 * controller then swaps the object it forwards to. Only isRunning() triggers a new choice, so the
 * other operations go to whatever the latest one settled on. Follower and controller each guard
 * their own copy of the choice with their own mutex.
 */
#include "platform/scripting/LibraryPlayerChoice.h"

#include <unistd.h>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/scripting/mpris/MprisBus.h"
#include "platform/scripting/mpris/MprisController.h"

namespace orvalis {

namespace {

// Joined directly to kSettingKey, which brings its own underscore: the key read is
// "Orvalis_LibraryPlayer".
constexpr const char* kSettingsPrefix = "Orvalis";
// A proxy that passes calls on to another player on the bus: following the
// player itself is the same, without the detour.
constexpr std::string_view kProxySuffix = "playerctld";

// A name whose process ID cannot be had counts as not ours, so it stays eligible.
bool ownedByUs(mpris::Bus& bus, const std::string& name) {
  const auto pid = bus.processID(name);
  return pid && *pid == ::getpid();
}

// The character after the stem must be a dot, so that one player's name does not match another
// that merely begins alike: "vlc" accepts "org.mpris.MediaPlayer2.vlc.instance7" but not
// "org.mpris.MediaPlayer2.vlc2".
bool matchesSuffix(const std::string& name, std::string_view suffix) {
  const std::string stem = std::string(mpris::Bus::kNamePrefix) + std::string(suffix);
  return name == stem ||
         (name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0 && name[stem.size()] == '.');
}

}  // namespace

std::string LibraryPlayerChoice::setting(const UserDefaults& store) {
  auto value = store.stringForKey(std::string(kSettingsPrefix) + std::string(kSettingKey));
  if (!value || value->empty()) return std::string(kAuto);
  return *value;
}

// Works on its arguments alone and reaches the bus only through `isOwn`. With two eligible names A
// and B in that order, `followed` B gives B, while an empty `followed` gives A.
LibraryPlayerChoice LibraryPlayerChoice::choose(std::string_view setting,
                                                const std::vector<std::string>& names,
                                                std::string_view followed,
                                                bool (*isOwn)(const std::string&, void*), void* context) {
  LibraryPlayerChoice choice;
  if (setting == kSimulated) return choice;
  const bool automatic = setting == kAuto;
  const auto eligible = [&](const std::string& name) {
    // The proxy is passed over only under "auto"; a setting that names it outright still selects
    // it. The text test comes first, so `isOwn` is asked only about names that could be chosen. A
    // null `isOwn` excludes nothing.
    if (automatic ? matchesSuffix(name, kProxySuffix) : !matchesSuffix(name, setting)) return false;
    return !isOwn || !isOwn(name, context);
  };
  for (const std::string& name : names) {
    if (name == followed && eligible(name)) return {Kind::mpris, name};
  }
  for (const std::string& name : names) {
    if (eligible(name)) return {Kind::mpris, name};
  }
  // A player asked for by name is not replaced by the simulated one when it is missing: the result
  // is absent, and pick() then gives null.
  choice.kind = automatic ? Kind::simulated : Kind::absent;
  return choice;
}

// A single look with a bus object of its own. Nothing is passed as followed, so the result can
// differ from what a follower is holding on to.
LibraryPlayerChoice LibraryPlayerChoice::current(const UserDefaults& store) {
  const std::string wanted = setting(store);
  if (wanted == kSimulated) return {};
  mpris::Bus bus;
  // choose() takes a plain function pointer, so the lambda captures nothing and the bus travels
  // through `context`.
  auto isOwn = [](const std::string& name, void* context) {
    return ownedByUs(*static_cast<mpris::Bus*>(context), name);
  };
  return choose(wanted, bus.playerNames(), "", isOwn, &bus);
}

LibraryPlayerFollower::LibraryPlayerFollower(std::shared_ptr<mpris::Bus> bus, UserDefaults& store)
    : bus_(std::move(bus)), store_(store) {}

LibraryPlayerChoice LibraryPlayerFollower::choice() const {
  std::lock_guard<std::mutex> hold(lock_);
  return choice_;
}

// lock_ is held only to copy the old choice and to store the new one, not during the bus calls, so
// choice() does not wait for the bus.
std::optional<LibraryPlayerChoice> LibraryPlayerFollower::chooseAgain() {
  const std::string wanted = LibraryPlayerChoice::setting(store_);
  std::string followed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (choice_.kind == LibraryPlayerChoice::Kind::mpris) followed = choice_.busName;
  }
  LibraryPlayerChoice next;
  if (wanted != LibraryPlayerChoice::kSimulated) {
    // The player followed, still there, is kept without a look at the rest.
    if (!followed.empty() && (wanted == LibraryPlayerChoice::kAuto || matchesSuffix(followed, wanted)) &&
        bus_->hasOwner(followed)) {
      return std::nullopt;
    }
    auto isOwn = [](const std::string& name, void* context) {
      return ownedByUs(*static_cast<mpris::Bus*>(context), name);
    };
    next = LibraryPlayerChoice::choose(wanted, bus_->playerNames(), followed, isOwn, bus_.get());
  }
  std::lock_guard<std::mutex> hold(lock_);
  // The choice starts out as simulated, so a first call that finds no player under "auto" reports
  // no change.
  if (next.kind == choice_.kind && next.busName == choice_.busName) return std::nullopt;
  choice_ = next;
  if (next.kind == LibraryPlayerChoice::Kind::mpris)
    systemLog("Following the library player " + next.busName);
  return next;
}

LibraryPlayerController::LibraryPlayerController(std::shared_ptr<ScriptingController> simulated,
                                                 std::shared_ptr<mpris::Bus> bus, UserDefaults& store)
    : simulated_(std::move(simulated)), follower_(std::move(bus), store) {}

LibraryPlayerController::~LibraryPlayerController() = default;

std::string LibraryPlayerController::followed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return choice_.followedName();
}

// Hands out a shared pointer, so the caller can use the controller after lock_ is released, even
// if chooseAgain() replaces it meanwhile.
std::shared_ptr<ScriptingController> LibraryPlayerController::current() const {
  std::lock_guard<std::mutex> hold(lock_);
  return choice_.pick<ScriptingController>(simulated_, mpris_);
}

void LibraryPlayerController::chooseAgain() {
  const auto next = follower_.chooseAgain();
  if (!next) return;
  // The choice and its controller change under one hold of the lock, so current() cannot see an
  // MPRIS choice paired with the previous player's controller.
  std::lock_guard<std::mutex> hold(lock_);
  choice_ = *next;
  mpris_.reset();
  if (next->kind == LibraryPlayerChoice::Kind::mpris)
    mpris_ = std::make_shared<MprisController>(follower_.bus(), next->busName, follower_.store());
}

std::optional<ScriptingValue> LibraryPlayerController::isRunning() {
  chooseAgain();
  const auto c = current();
  // An absent player is answered with false, a definite "not running", where the other queries
  // give nothing.
  return c ? c->isRunning() : ScriptingValue::boolean(false);
}

// Expands to the whole body of a query. The pointer in `c` keeps the controller alive until the
// call returns.
#define ORVALIS_FORWARD(call)                   \
  if (const auto c = current()) return c->call; \
  return std::nullopt;
// With the chosen player absent, the command is dropped without a sign to the caller.
#define ORVALIS_FORWARD_VOID(call) \
  if (const auto c = current()) c->call;

// Until isRunning() has been called once, these queries and the commands below go to the simulated
// player, the initial choice.
std::optional<ScriptingValue> LibraryPlayerController::poll(){
    ORVALIS_FORWARD(poll())} std::optional<ScriptingValue> LibraryPlayerController::snapshot(){
    ORVALIS_FORWARD(snapshot())} std::optional<ScriptingValue> LibraryPlayerController::nextTrk(){
    ORVALIS_FORWARD(nextTrk())} std::optional<ScriptingValue> LibraryPlayerController::iTunesVersion(){
    ORVALIS_FORWARD(iTunesVersion())} std::optional<ScriptingValue> LibraryPlayerController::fixedIndexing() {
  ORVALIS_FORWARD(fixedIndexing())
}
void LibraryPlayerController::launchHidden() {
  ORVALIS_FORWARD_VOID(launchHidden())
}
void LibraryPlayerController::launchFrontmost() {
  ORVALIS_FORWARD_VOID(launchFrontmost())
}
void LibraryPlayerController::kill() {
  ORVALIS_FORWARD_VOID(kill())
}
void LibraryPlayerController::stopPlayback() {
  ORVALIS_FORWARD_VOID(stopPlayback())
}
void LibraryPlayerController::pausePlayback() {
  ORVALIS_FORWARD_VOID(pausePlayback())
}
void LibraryPlayerController::switchToNextTrack() {
  ORVALIS_FORWARD_VOID(switchToNextTrack())
}
void LibraryPlayerController::play(const ScriptingValue& once) {
  ORVALIS_FORWARD_VOID(play(once))
}
void LibraryPlayerController::setMute(const ScriptingValue& mute) {
  ORVALIS_FORWARD_VOID(setMute(mute))
}
void LibraryPlayerController::setFixedIndexing(const ScriptingValue& fixed) {
  ORVALIS_FORWARD_VOID(setFixedIndexing(fixed))
}
void LibraryPlayerController::setTrackPosition(const ScriptingValue& seconds) {
  ORVALIS_FORWARD_VOID(setTrackPosition(seconds))
}
void LibraryPlayerController::importFile(const ScriptingValue& path) {
  ORVALIS_FORWARD_VOID(importFile(path))
}

#undef ORVALIS_FORWARD
#undef ORVALIS_FORWARD_VOID

}  // namespace orvalis
