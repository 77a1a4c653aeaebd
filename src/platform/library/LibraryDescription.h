#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace orvalis {

// One track of a library as a library player holds it.
struct LibraryTrack {
  uint64_t persistentID = 0;
  // Absolute file-system path of a local file; empty for a track that is no
  // local file (a stream), which has a streamURL instead.
  std::string path;
  std::string streamURL;
  std::string name;
  std::string album;
  std::string artist;
  std::string comment;
  // "FLAC audio file", "Apple Lossless audio file", "Protected AAC audio file", ...
  std::string kind;
  int trackNumber = 0;
  // Seconds. finish is where playback of the track ends (the duration unless
  // set otherwise).
  double duration = 0;
  double start = 0;
  double finish = 0;
  bool enabled = true;
  // volumeNormalizationEnergy (SoundCheckEnergy.h); 0: none.
  uint32_t energy = 0;
  // The library framework's media kind (2: song) and location type (1: a
  // file, 3: a remote URL).
  int mediaKind = 2;
  uint64_t albumID = 0;

  bool isFile() const { return !path.empty(); }
  int locationType() const { return isFile() ? 1 : 3; }
};

struct LibraryPlaylist {
  uint64_t persistentID = 0;
  std::string name;
  // Indexes into LibraryDescription::tracks, in the playlist's own order.
  std::vector<size_t> tracks;
};

// A whole library: its tracks and playlists. playlists[0] is the library
// playlist (every track, in library order).
struct LibraryDescription {
  std::string applicationVersion = "1.0";
  std::vector<LibraryTrack> tracks;
  std::vector<LibraryPlaylist> playlists;
};

// The kind text of a file by its extension and codec name.
std::string kindOfFile(const std::filesystem::path& path, const std::string& codec);

// Reads one audio file's tags into a track (ID from its absolute path, energy
// from iTunNORM, else ReplayGain). nullopt when the file is no audio file.
std::optional<LibraryTrack> trackFromFile(const std::filesystem::path& path);

// Scans a folder and its sub-folders for audio files (the extensions given,
// lower case, without the dot). Tracks are in path order; one playlist per
// folder that holds tracks (named after the folder, in track-number order),
// after the library playlist. `progress`, when set, is told every file
// found. False with a message when the folder cannot be read, or once `stop`
// is requested.
bool scanLibraryFolder(const std::filesystem::path& folder, const std::vector<std::string>& extensions,
                       LibraryDescription* library, std::string* error,
                       const std::function<void(const LibraryTrack&)>& progress = {},
                       const std::stop_token& stop = {});

// A library described in JSON (for tests and demonstrations):
//   {"applicationVersion": "1.0",
//    "tracks": [{"path": "a.flac" (relative to the file's folder) | "url": "http://...",
//                "id": "16 hex digits" (else from the path or URL), "name", "album",
//                "artist", "comment", "kind", "trackNumber", "duration", "start",
//                "finish", "enabled", "energy", "mediaKind"}],
//    "playlists": [{"name", "id", "tracks": [index or id, ...]}]}
// Fields left out take the defaults above; with "scanTags": true a file's
// tags fill what the entry leaves out. Without "playlists", one playlist per
// album follows the library playlist. False with a message on bad input.
bool loadLibraryJSON(const std::filesystem::path& file, LibraryDescription* library, std::string* error);
bool libraryFromJSON(const nlohmann::json& description, const std::filesystem::path& baseFolder,
                     LibraryDescription* library, std::string* error);

// Adds the library playlist (first) and one playlist per distinct album
// (tracks in track-number order) to a library that has none.
void addDefaultPlaylists(LibraryDescription* library);

}  // namespace orvalis
