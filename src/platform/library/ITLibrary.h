#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

class SimPlayerClient;

// The library framework: a read-only picture of the user's library as it was
// when it was opened. Plain data once opened; any thread.

// Media kinds and location types the system looks at.
inline constexpr int kITLibMediaItemMediaKindSong = 2;
inline constexpr int kITLibMediaItemLocationTypeFile = 1;
inline constexpr int kITLibMediaItemLocationTypeURL = 3;

struct ITLibAlbum {
  uint64_t persistentID = 0;
};

struct ITLibMediaItem {
  // Absent for an item the library has no ID for.
  std::optional<uint64_t> persistentID;
  uint32_t volumeNormalizationEnergy = 0;
  int mediaKind = kITLibMediaItemMediaKindSong;
  int locationType = kITLibMediaItemLocationTypeFile;
  // A file URL for a file, else the item's address; absent when unknown.
  std::optional<std::string> location;
  std::shared_ptr<const ITLibAlbum> album;
};

class ITLibrary final {
 public:
  // The framework's class name, as callers look for it.
  static constexpr std::string_view kClassName = "ITLibrary";
  // The API version this framework serves.
  static constexpr std::string_view kAPIVersion = "1.0";

  // Whether the framework is there: this stand-in always is.
  static bool classAvailable() { return true; }

  // Opens the library of the library player "_LibraryPlayer" follows: the
  // simulated one's, on its default socket; for an MPRIS player a scan of the
  // music folder's tags. Null with *error set for another API version, or
  // when the player does not answer or the folder cannot be read. A scan
  // gives up once `stop` is requested.
  static std::shared_ptr<ITLibrary> libraryWithAPIVersion(std::string_view version, std::string* error,
                                                          std::stop_token stop = {});
  // A scan of a folder and its sub-folders: every audio file an item, keyed
  // by the persistent-ID rule of its path, with its iTunNORM or ReplayGain
  // energy. Null with *error set when the folder cannot be read.
  static std::shared_ptr<ITLibrary> libraryOfFolder(const std::string& folder, std::string* error,
                                                    std::stop_token stop = {});
  // The same through a given connection.
  static std::shared_ptr<ITLibrary> libraryWithAPIVersion(std::string_view version, SimPlayerClient& client,
                                                          std::string* error);
  // A library of the given items (the wire form's reader, and fakes).
  static std::shared_ptr<ITLibrary> libraryWithItems(
      std::string applicationVersion, std::vector<std::shared_ptr<const ITLibMediaItem>> items);
  // The wire form: {"applicationVersion", "items": [{"persistentID": hex,
  // "energy", "mediaKind", "locationType", "location", "album": hex}]};
  // null for anything else.
  static std::shared_ptr<ITLibrary> libraryFromJSON(const nlohmann::json& json, std::string* error);

  const std::vector<std::shared_ptr<const ITLibMediaItem>>& allMediaItems() const { return items_; }
  const std::string& applicationVersion() const { return applicationVersion_; }

  ITLibrary(std::string applicationVersion, std::vector<std::shared_ptr<const ITLibMediaItem>> items)
      : applicationVersion_(std::move(applicationVersion)), items_(std::move(items)) {}
  ITLibrary(const ITLibrary&) = delete;
  ITLibrary& operator=(const ITLibrary&) = delete;

 private:
  const std::string applicationVersion_;
  const std::vector<std::shared_ptr<const ITLibMediaItem>> items_;
};

}  // namespace orvalis
