/*
 * Carries the object model to the player as get, set, command, resolve and elements requests.
 * Tracks and playlists hold the shared client and a specifier but no property values, so two reads
 * in a row are two requests and may see different states of the player. A read that fails comes
 * back as 0, false, an empty string or list, or nothing, by its type; the outcome of a write or
 * command is dropped.
 */
#include "platform/scripting/SimScriptingBridge.h"

#include <cmath>

#include "platform/scripting/ScriptingValue.h"

namespace orvalis {

namespace {

using nlohmann::json;

std::optional<json> getProperty(SimPlayerClient& client, const json& specifier, const char* name) {
  return client.request("get", {{"ref", specifier}, {"prop", name}});
}

std::optional<std::string> textOf(const std::optional<json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A missing, non-numeric or non-finite value becomes 0, so a failed read looks the same as a real
// zero.
double numberOf(const std::optional<json>& value) {
  if (!value || !value->is_number()) return 0;
  const double d = value->get<double>();
  return std::isfinite(d) ? d : 0;
}

int64_t integerOf(const std::optional<json>& value) {
  const double d = numberOf(value);
  // Converting a double outside the int64_t range is undefined, so the bounds stop short of about
  // 9.22e18. The fraction is cut: 3.9 gives 3, while 1e19 gives 0.
  return d > -9e18 && d < 9e18 ? int64_t(d) : 0;
}

// Takes a JSON boolean or a number: 1 is true, 0 is false, and a string is false.
bool booleanOf(const std::optional<json>& value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  return numberOf(value) != 0;
}

// A resolved specifier must name an object of the kind asked for by ID.
bool isSpecifierOf(const std::optional<json>& value, const char* type) {
  // The order matters: value() throws on anything but an object, and [] on a const object needs
  // the key to be there.
  return value && value->is_object() && value->value("type", "") == type && value->contains("id") &&
         (*value)["id"].is_string();
}

class SimTrack final : public ScriptingTrack {
 public:
  SimTrack(std::shared_ptr<SimPlayerClient> client, json specifier)
      : client_(std::move(client)), specifier_(std::move(specifier)) {}

  // Asks what the specifier names now and returns a separate object bound to that ID; this one
  // keeps its own specifier. A track made from currentTrack thus goes on asking about the current
  // track, while the result of get() stays with one track. Null when the request fails or the
  // answer names no track.
  std::shared_ptr<ScriptingTrack> get() override {
    const auto resolved = client_->request("resolve", {{"ref", specifier_}});
    if (!isSpecifierOf(resolved, "track")) return nullptr;
    return std::make_shared<SimTrack>(client_, *resolved);
  }
  std::optional<std::string> persistentID() override { return textOf(read("persistentID")); }
  std::optional<std::string> comment() override { return textOf(read("comment")); }
  double duration() override { return numberOf(read("duration")); }
  double start() override { return numberOf(read("start")); }
  double finish() override { return numberOf(read("finish")); }
  std::optional<std::string> kind() override { return textOf(read("kind")); }
  std::optional<std::string> location() override { return textOf(read("location")); }
  int64_t index() override { return integerOf(read("index")); }
  std::optional<std::string> album() override { return textOf(read("album")); }
  int64_t trackNumber() override { return integerOf(read("trackNumber")); }
  bool enabled() override { return booleanOf(read("enabled")); }
  std::string className() override { return textOf(read("className")).value_or(""); }

 private:
  std::optional<json> read(const char* name) { return getProperty(*client_, specifier_, name); }

  const std::shared_ptr<SimPlayerClient> client_;
  const json specifier_;
};

class SimPlaylist final : public ScriptingPlaylist {
 public:
  SimPlaylist(std::shared_ptr<SimPlayerClient> client, json specifier)
      : client_(std::move(client)), specifier_(std::move(specifier)) {}

  // Works as SimTrack::get() does, pinning currentPlaylist to one playlist by ID.
  std::shared_ptr<ScriptingPlaylist> get() override {
    const auto resolved = client_->request("resolve", {{"ref", specifier_}});
    if (!isSpecifierOf(resolved, "playlist")) return nullptr;
    return std::make_shared<SimPlaylist>(client_, *resolved);
  }
  std::optional<std::string> persistentID() override {
    return textOf(getProperty(*client_, specifier_, "persistentID"));
  }
  std::vector<std::shared_ptr<ScriptingTrack>> tracks() override {
    std::vector<std::shared_ptr<ScriptingTrack>> list;
    const auto elements = client_->request("elements", {{"ref", specifier_}, {"of", "tracks"}});
    if (!elements || !elements->is_array()) return list;
    for (const json& element : *elements) {
      // One bad element discards the whole list, so an empty list can mean a malformed answer as
      // well as no tracks.
      if (!isSpecifierOf(element, "track")) return {};
      list.push_back(std::make_shared<SimTrack>(client_, element));
    }
    return list;
  }

 private:
  const std::shared_ptr<SimPlayerClient> client_;
  const json specifier_;
};

const json kApplication = {{"type", "application"}};

}  // namespace

SimScriptingApplication::SimScriptingApplication(std::shared_ptr<SimPlayerClient> client)
    : client_(std::move(client)) {}

std::optional<json> SimScriptingApplication::property(const char* name) {
  return getProperty(*client_, kApplication, name);
}

void SimScriptingApplication::setProperty(const char* name, json value) {
  client_->request("set", {{"ref", kApplication}, {"prop", name}, {"value", std::move(value)}});
}

// The arguments travel nested under "args", apart from the request's own fields.
void SimScriptingApplication::command(const char* name, json arguments) {
  client_->request("command", {{"name", name}, {"args", std::move(arguments)}});
}

bool SimScriptingApplication::isRunning() {
  return client_->playerRunning();
}

std::optional<std::string> SimScriptingApplication::version() {
  return textOf(property("version"));
}

void SimScriptingApplication::setLaunchFlags(uint32_t flags) {
  // Only remembered here; the player receives the flags with the next run().
  launchFlags_.store(flags);
}

void SimScriptingApplication::run() {
  command("run", {{"launchFlags", launchFlags_.load()}});
}

void SimScriptingApplication::quit() {
  command("quit");
}

uint32_t SimScriptingApplication::playerState() {
  const auto code = textOf(property("playerState"));
  // 0 stands for no answer, or for a text that is not four bytes long.
  return code && code->size() == 4 ? fourCharCode(*code) : 0;
}

double SimScriptingApplication::playerPosition() {
  return numberOf(property("playerPosition"));
}

void SimScriptingApplication::setPlayerPosition(double seconds) {
  // JSON has no NaN or infinity, so such a position is not sent.
  if (std::isfinite(seconds)) setProperty("playerPosition", seconds);
}

int64_t SimScriptingApplication::soundVolume() {
  return integerOf(property("soundVolume"));
}

void SimScriptingApplication::setMute(bool mute) {
  setProperty("mute", mute);
}

bool SimScriptingApplication::fixedIndexing() {
  return booleanOf(property("fixedIndexing"));
}

void SimScriptingApplication::setFixedIndexing(bool fixed) {
  setProperty("fixedIndexing", fixed);
}

void SimScriptingApplication::stop() {
  command("stop");
}

void SimScriptingApplication::pause() {
  command("pause");
}

void SimScriptingApplication::playOnce(bool once) {
  command("playOnce", {{"once", once}});
}

void SimScriptingApplication::nextTrack() {
  command("nextTrack");
}

void SimScriptingApplication::add(const std::vector<std::string>& fileURLs,
                                  std::shared_ptr<ScriptingPlaylist> to) {
  json arguments = {{"files", fileURLs}};
  if (to) {
    // The playlist is named by ID, whatever specifier it holds; for a SimPlaylist, reading the ID
    // is a request of its own. Without a playlist or an ID, "to" is left out and the command still
    // goes.
    if (const auto id = to->persistentID()) arguments["to"] = {{"type", "playlist"}, {"id", *id}};
  }
  command("add", std::move(arguments));
}

std::shared_ptr<ScriptingTrack> SimScriptingApplication::currentTrack() {
  // No request is made and the result is never null; get() on it tells whether it resolves to a
  // track. The double braces make a JSON object, where single ones would make an array of two
  // strings.
  return std::make_shared<SimTrack>(client_, json{{"type", "currentTrack"}});
}

std::shared_ptr<ScriptingPlaylist> SimScriptingApplication::currentPlaylist() {
  return std::make_shared<SimPlaylist>(client_, json{{"type", "currentPlaylist"}});
}

}  // namespace orvalis
