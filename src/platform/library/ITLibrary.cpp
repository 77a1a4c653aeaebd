/*
 * Builds the read-only library picture from a simulated player's JSON answer or from a scan of the
 * music folder, as the player choice in the user defaults decides. Both ways end in
 * libraryWithItems, and in both the items of one album share a single album object through a map
 * that lives only during the build. Failures come back as null with a message in *error, which is
 * written without a null test, so callers must pass a string.
 */
#include "platform/library/ITLibrary.h"

#include <map>

#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/library/LibraryDescription.h"
#include "platform/library/PersistentID.h"
#include "platform/scripting/LibraryPlayerChoice.h"
#include "platform/scripting/SimPlayerClient.h"
#include "platform/scripting/mpris/MprisText.h"
#include "platform/toolbox/file/ExtAudioFile.h"

namespace orvalis {

// `stop` reaches only the folder scan; a request to the simulated player does not look at it.
std::shared_ptr<ITLibrary> ITLibrary::libraryWithAPIVersion(std::string_view version, std::string* error,
                                                            std::stop_token stop) {
  const auto& store = UserDefaults::standard();
  // The overload called here checks the version itself, so this branch can stand before the check
  // below.
  if (LibraryPlayerChoice::current(store).kind == LibraryPlayerChoice::Kind::simulated) {
    SimPlayerClient client;
    return libraryWithAPIVersion(version, client, error);
  }
  if (version != kAPIVersion) {
    *error =
        "API version " + std::string(version) + " is not supported (only " + std::string(kAPIVersion) + ")";
    return nullptr;
  }
  return libraryOfFolder(musicDirectory().string(), error, std::move(stop));
}

std::shared_ptr<ITLibrary> ITLibrary::libraryOfFolder(const std::string& folder, std::string* error,
                                                      std::stop_token stop) {
  LibraryDescription scanned;
  // The empty argument is the progress callback, which the scan tests before calling.
  if (!scanLibraryFolder(folder, ExtAudioFile::supportedExtensions(), &scanned, error, {}, std::move(stop))) {
    *error = mpris::boundedText(*error, 1024);
    return nullptr;
  }
  std::map<uint64_t, std::shared_ptr<const ITLibAlbum>> albums;
  std::vector<std::shared_ptr<const ITLibMediaItem>> items;
  items.reserve(scanned.tracks.size());
  for (const LibraryTrack& track : scanned.tracks) {
    auto item = std::make_shared<ITLibMediaItem>();
    item->persistentID = track.persistentID;
    item->volumeNormalizationEnergy = track.energy;
    item->mediaKind = track.mediaKind;
    item->locationType = kITLibMediaItemLocationTypeFile;
    item->location = mpris::fileURLOfPath(track.path);
    // operator[] puts a null pointer under a new album ID, so the test below holds once per album:
    // ten tracks with one albumID share one ITLibAlbum.
    auto& album = albums[track.albumID];
    if (!album) album = std::make_shared<ITLibAlbum>(ITLibAlbum{track.albumID});
    item->album = album;
    items.push_back(std::move(item));
  }
  // Only the tracks are carried over; the playlists the scan also builds go with `scanned`.
  return libraryWithItems(scanned.applicationVersion, std::move(items));
}

std::shared_ptr<ITLibrary> ITLibrary::libraryWithAPIVersion(std::string_view version, SimPlayerClient& client,
                                                            std::string* error) {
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

// What the checks here throw, and what the JSON library throws for a missing key or a wrong type,
// ends in the one catch below, so a single bad entry refuses the whole library.
std::shared_ptr<ITLibrary> ITLibrary::libraryFromJSON(const nlohmann::json& json, std::string* error) {
  try {
    if (!json.is_object() || !json.at("items").is_array()) throw std::runtime_error("no item list");
    std::map<uint64_t, std::shared_ptr<const ITLibAlbum>> albums;
    std::vector<std::shared_ptr<const ITLibMediaItem>> items;
    items.reserve(json["items"].size());
    for (const nlohmann::json& entry : json["items"]) {
      auto item = std::make_shared<ITLibMediaItem>();
      // A missing or null ID leaves the item without one, while text that does not parse is an
      // error.
      if (entry.contains("persistentID") && !entry["persistentID"].is_null()) {
        item->persistentID = parsePersistentID(entry["persistentID"].get<std::string>());
        if (!item->persistentID) throw std::runtime_error("a bad persistent ID");
      }
      // value() falls back only when the key is missing; a null or a wrong type under the key
      // throws.
      item->volumeNormalizationEnergy = entry.value("energy", uint32_t(0));
      item->mediaKind = entry.value("mediaKind", kITLibMediaItemMediaKindSong);
      item->locationType = entry.value("locationType", kITLibMediaItemLocationTypeFile);
      // Unlike a bad ID, a location that is not a string is passed over and stays absent.
      if (entry.contains("location") && entry["location"].is_string()) item->location = entry["location"];
      if (entry.contains("album") && entry["album"].is_string()) {
        const auto id = parsePersistentID(entry["album"].get<std::string>());
        if (!id) throw std::runtime_error("a bad album ID");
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
