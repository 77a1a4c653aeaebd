/*
 * Sends controller operations to the player as requests naming a handler, turns the JSON answers
 * into ScriptingValues and refuses list answers that are too short. poll() leaves a record in
 * ahead_ of what it learnt; snapshot() and setFixedIndexing() consult it to save a round trip, and
 * a command drops it before being sent. aheadLock_ guards that record only and is released before
 * a request goes out, so one thread's wait does not hold up another's.
 */
#include "platform/scripting/SimPlayerController.h"

namespace orvalis {

namespace {

// A list answer must be a list; a malformed one is no answer.
std::optional<ScriptingValue> listOrNothing(std::optional<ScriptingValue> value) {
  if (!value || value->type() != ScriptingValue::Type::list) return std::nullopt;
  return value;
}

nlohmann::json controllerArguments(const char* handler, const ScriptingValue* argument = nullptr) {
  nlohmann::json arguments = {{"handler", handler}};
  if (argument != nullptr) arguments["arg"] = argument->toJSON();
  return arguments;
}

std::optional<ScriptingValue> valueOf(const std::optional<nlohmann::json>& result) {
  if (!result) return std::nullopt;
  return ScriptingValue::fromJSON(*result);
}

}  // namespace

SimPlayerController::SimPlayerController(std::shared_ptr<SimPlayerClient> client,
                                         ProcessClock::duration aheadFor)
    : client_(std::move(client)), aheadFor_(aheadFor) {}

std::optional<ScriptingValue> SimPlayerController::call(const char* handler, const ScriptingValue* argument) {
  return valueOf(client_->request("controller", controllerArguments(handler, argument)));
}

// The record is dropped whether or not the request then succeeds. The answer is discarded, so a
// failed command goes unnoticed here.
void SimPlayerController::command(const char* handler, const ScriptingValue* argument) {
  {
    std::lock_guard<std::mutex> hold(aheadLock_);
    ahead_.reset();
  }
  call(handler, argument);
}

// The caller must hold aheadLock_ for as long as it uses the pointer, which points into ahead_.
// Another thread's record is left alone, an expired one is dropped. With the default 100 ms, a
// record aged exactly 100 ms still serves.
SimPlayerController::Ahead* SimPlayerController::aheadForThisThread() {
  if (!ahead_ || ahead_->thread != std::this_thread::get_id()) return nullptr;
  if (ProcessClock::now() - ahead_->readAt > aheadFor_) {
    ahead_.reset();
    return nullptr;
  }
  return &*ahead_;
}

std::optional<ScriptingValue> SimPlayerController::isRunning() {
  return ScriptingValue::boolean(client_->playerRunning());
}

std::optional<ScriptingValue> SimPlayerController::poll() {
  auto result = client_->request("controller", controllerArguments("poll"));
  // The player adds its fixed-indexing setting past the four items.
  std::optional<bool> fixed;
  // Five items ending in 1 give fixed = true and a list of four. With four items, or a fifth that
  // is not a number, fixed stays empty, which equals neither true nor false, so setFixedIndexing()
  // will send.
  if (result && result->is_array() && result->size() > 4) {
    if ((*result)[4].is_number()) fixed = (*result)[4].get<double>() != 0;
    result->erase(result->begin() + 4, result->end());
  }
  auto list = listOrNothing(valueOf(result));
  // Also keeps at(1) below within range.
  if (list && list->count() < 4) list.reset();
  {
    // A failed poll clears the old record too, so an earlier poll's word is not taken for this
    // one's.
    std::lock_guard<std::mutex> hold(aheadLock_);
    ahead_.reset();
    if (list) {
      ahead_ = Ahead{std::this_thread::get_id(), ProcessClock::now(), fixed, list->at(1).isNull()};
    }
  }
  return list;
}

std::optional<ScriptingValue> SimPlayerController::snapshot() {
  {
    std::lock_guard<std::mutex> hold(aheadLock_);
    // The player has just said it has no current track: it would answer
    // nothing, as it does for no track.
    if (const Ahead* ahead = aheadForThisThread(); ahead && ahead->noCurrentTrack) return std::nullopt;
  }
  auto list = listOrNothing(call("snapshot"));
  // Only too short a list is refused; further items pass through.
  if (list && list->count() < 7) return std::nullopt;
  return list;
}

std::optional<ScriptingValue> SimPlayerController::nextTrk() {
  auto list = listOrNothing(call("nextTrk"));
  if (list && list->count() < 5) return std::nullopt;
  return list;
}

std::optional<ScriptingValue> SimPlayerController::iTunesVersion() {
  return call("iTunesVersion");
}

std::optional<ScriptingValue> SimPlayerController::fixedIndexing() {
  return call("fixedIndexing");
}

void SimPlayerController::launchHidden() {
  command("launchHidden");
}

void SimPlayerController::launchFrontmost() {
  command("launchFrontmost");
}

void SimPlayerController::kill() {
  command("kill");
}

void SimPlayerController::stopPlayback() {
  command("stopPlayback");
}

void SimPlayerController::pausePlayback() {
  command("pausePlayback");
}

void SimPlayerController::switchToNextTrack() {
  command("switchToNextTrack");
}

void SimPlayerController::play(const ScriptingValue& once) {
  command("play", &once);
}

void SimPlayerController::setMute(const ScriptingValue& mute) {
  command("setMute", &mute);
}

void SimPlayerController::setFixedIndexing(const ScriptingValue& fixed) {
  {
    std::lock_guard<std::mutex> hold(aheadLock_);
    // Already so when this poll began: nothing to send.
    if (Ahead* ahead = aheadForThisThread(); ahead && ahead->fixedIndexing == fixed.boolValue()) {
      // The record serves once: after a poll told true, a first call with true sends nothing and a
      // second one is sent.
      ahead_.reset();
      return;
    }
  }
  // command() locks aheadLock_ itself, so the block above has to end first.
  command("setFixedIndexing", &fixed);
}

void SimPlayerController::setTrackPosition(const ScriptingValue& seconds) {
  command("setTrackPosition", &seconds);
}

void SimPlayerController::importFile(const ScriptingValue& path) {
  command("importFile", &path);
}

}  // namespace orvalis
