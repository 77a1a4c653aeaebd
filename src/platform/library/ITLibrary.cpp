/*
 * Opens a library by checking the version, asking the player for its library as JSON and turning
 * the answer into immutable items. Reading is all or nothing: one bad entry makes the whole
 * library null, with the reason in *error. The overload without a client makes a temporary one,
 * which the finished library does not need.
 */
#include "platform/library/ITLibrary.h"

#include <map>

#include "platform/library/PersistentID.h"
#include "platform/scripting/SimPlayerClient.h"

namespace orvalis {

std::shared_ptr<ITLibrary> ITLibrary::libraryWithAPIVersion(std::string_view version, std::string* error) {
  SimPlayerClient client;
  return libraryWithAPIVersion(version, client, error);
}

std::shared_ptr<ITLibrary> ITLibrary::libraryWithAPIVersion(std::string_view version, SimPlayerClient& client,
                                                            std::string* error) {
  // An exact text comparison, made before the player is asked: "1" or "1.0.0" is refused.
  if (version != kAPIVersion) {
    *error =
        "API version " + std::string(version) + " is not supported (only " + std::string(kAPIVersion) + ")";
    return nullptr;
  }
  RequestOutcome outcome;
  const auto answer = client.request("library", nlohmann::json::object(), &outcome);
  if (!answer) {
    *error = std::string("the library player did not give its library (") + describe(outcome) + ")";
    return nullptr;
  }
  return libraryFromJSON(*answer, error);
}

std::shared_ptr<ITLibrary> ITLibrary::libraryWithItems(
    std::string applicationVersion, std::vector<std::shared_ptr<const ITLibMediaItem>> items) {
  return std::make_shared<ITLibrary>(std::move(applicationVersion), std::move(items));
}

std::shared_ptr<ITLibrary> ITLibrary::libraryFromJSON(const nlohmann::json& json, std::string* error) {
  // Both the checks here and the JSON library's own type errors are thrown, so the handler below
  // turns either into a null result with a message.
  try {
    if (!json.is_object() || !json.at("items").is_array()) throw std::runtime_error("no item list");
    std::map<uint64_t, std::shared_ptr<const ITLibAlbum>> albums;
    std::vector<std::shared_ptr<const ITLibMediaItem>> items;
    items.reserve(json["items"].size());
    for (const nlohmann::json& entry : json["items"]) {
      auto item = std::make_shared<ITLibMediaItem>();
      // A missing or null ID leaves the item without one, but text that does not parse fails the
      // library.
      if (entry.contains("persistentID") && !entry["persistentID"].is_null()) {
        item->persistentID = parsePersistentID(entry["persistentID"].get<std::string>());
        if (!item->persistentID) throw std::runtime_error("a bad persistent ID");
      }
      // value() takes the default only for a missing key. A value of the wrong type, or an entry
      // that is no object, throws.
      item->volumeNormalizationEnergy = entry.value("energy", uint32_t(0));
      item->mediaKind = entry.value("mediaKind", kITLibMediaItemMediaKindSong);
      item->locationType = entry.value("locationType", kITLibMediaItemLocationTypeFile);
      if (entry.contains("location") && entry["location"].is_string()) item->location = entry["location"];
      if (entry.contains("album") && entry["album"].is_string()) {
        const auto id = parsePersistentID(entry["album"].get<std::string>());
        if (!id) throw std::runtime_error("a bad album ID");
        // Items naming the same album ID share one ITLibAlbum; the map's new slot is null the
        // first time an ID is seen.
        auto& album = albums[*id];
        if (!album) album = std::make_shared<ITLibAlbum>(ITLibAlbum{*id});
        item->album = album;
      }
      items.push_back(std::move(item));
    }
    return libraryWithItems(json.value("applicationVersion", ""), std::move(items));
  } catch (const std::exception& e) {
    *error = std::string("malformed library: ") + e.what();
    return nullptr;
  }
}

}  // namespace orvalis
