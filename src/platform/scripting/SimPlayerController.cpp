/*
 * Turns each controller operation into one blocking round trip through the shared SimPlayerClient,
 * all by way of call(). The three operations that answer a list pass their answer through
 * listOrNothing and then a minimum length, so a caller gets either a list long enough to index or
 * nothing. The other queries hand the value on unchecked, and the actions discard it.
 */
#include "platform/scripting/SimPlayerController.h"

namespace orvalis {

namespace {

// A list answer must be a list; a malformed one is no answer.
std::optional<ScriptingValue> listOrNothing(std::optional<ScriptingValue> value) {
  if (!value || value->type() != ScriptingValue::Type::list) return std::nullopt;
  return value;
}

}  // namespace

SimPlayerController::SimPlayerController(std::shared_ptr<SimPlayerClient> client)
    : client_(std::move(client)) {}

// Waits for at most the client's budget. A failed request becomes nullopt here and its cause is
// dropped, since no outcome pointer is passed.
std::optional<ScriptingValue> SimPlayerController::call(const char* handler, const ScriptingValue* argument) {
  nlohmann::json arguments = {{"handler", handler}};
  // A handler without an argument gets no "arg" field at all, rather than a null one.
  if (argument != nullptr) arguments["arg"] = argument->toJSON();
  const auto result = client_->request("controller", arguments);
  if (!result) return std::nullopt;
  return ScriptingValue::fromJSON(*result);
}

std::optional<ScriptingValue> SimPlayerController::poll() {
  auto list = listOrNothing(call("poll"));
  // A list of 3 is dropped whole and a list of 5 passes, so only the first four items may be
  // relied on.
  if (list && list->count() < 4) return std::nullopt;
  return list;
}

std::optional<ScriptingValue> SimPlayerController::snapshot() {
  auto list = listOrNothing(call("snapshot"));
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

std::optional<ScriptingValue> SimPlayerController::isRunning() {
  return call("isRunning");
}

std::optional<ScriptingValue> SimPlayerController::fixedIndexing() {
  return call("fixedIndexing");
}

// This and the actions below also wait for the answer, but a failure leaves no trace for the
// caller.
void SimPlayerController::launchHidden() {
  call("launchHidden");
}

void SimPlayerController::launchFrontmost() {
  call("launchFrontmost");
}

void SimPlayerController::kill() {
  call("kill");
}

void SimPlayerController::stopPlayback() {
  call("stopPlayback");
}

void SimPlayerController::pausePlayback() {
  call("pausePlayback");
}

void SimPlayerController::switchToNextTrack() {
  call("switchToNextTrack");
}

void SimPlayerController::play(const ScriptingValue& once) {
  call("play", &once);
}

void SimPlayerController::setMute(const ScriptingValue& mute) {
  call("setMute", &mute);
}

void SimPlayerController::setFixedIndexing(const ScriptingValue& fixed) {
  call("setFixedIndexing", &fixed);
}

void SimPlayerController::setTrackPosition(const ScriptingValue& seconds) {
  call("setTrackPosition", &seconds);
}

void SimPlayerController::importFile(const ScriptingValue& path) {
  call("importFile", &path);
}

}  // namespace orvalis
