/*
 * Fills a LibraryDescription with tracks and playlists, either by walking a folder and reading the
 * tags of its audio files or by reading a JSON description that may itself ask for the tags.
 * Playlists refer to tracks by their index in library->tracks, so the tracks are complete before
 * any playlist is made and must not be reordered afterwards. Both ways derive IDs from paths, URLs
 * and titles, so the same input gives the same IDs. A call that fails after it has begun to read
 * tracks can leave some of them in *library.
 */
#include "platform/library/LibraryDescription.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include "platform/library/PersistentID.h"
#include "platform/library/SoundCheckEnergy.h"
#include "platform/toolbox/tags/AudioFileTags.h"

namespace orvalis {

namespace fs = std::filesystem;

namespace {

// "Song.MP3" gives "mp3"; a name without an extension gives an empty string.
std::string lowerExtension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Track-number order, then the name, then the library order.
void sortByTrackNumber(const LibraryDescription& library, std::vector<size_t>* tracks) {
  // Sorts indexes, not tracks: (2, "B"), (1, "Z"), (2, "A") come out as Z, A, B. Being stable, the
  // sort leaves tracks equal in both number and name in library order.
  std::stable_sort(tracks->begin(), tracks->end(), [&](size_t a, size_t b) {
    const LibraryTrack& x = library.tracks[a];
    const LibraryTrack& y = library.tracks[b];
    if (x.trackNumber != y.trackNumber) return x.trackNumber < y.trackNumber;
    return x.name < y.name;
  });
}

// Lists the tracks present at the time of the call, so it has to run after the last one is added.
// `origin` keeps the IDs of different sources apart: the root path for a scan, "json" for a
// description.
LibraryPlaylist libraryPlaylist(const LibraryDescription& library, std::string_view origin) {
  LibraryPlaylist all;
  all.persistentID = persistentIDFor("library", origin);
  all.name = "Library";
  for (size_t i = 0; i < library.tracks.size(); ++i) all.tracks.push_back(i);
  return all;
}

// A missing or null key counts as success and leaves *value alone, so defaults and values already
// read from tags survive. Only a value that does not convert fails.
template <class T>
bool readField(const nlohmann::json& entry, const char* key, T* value, std::string* error) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return true;
  try {
    *value = it->get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    *error = std::string("track field \"") + key + "\" has the wrong type";
    return false;
  }
}

}  // namespace

// The codec is tried first because one extension can hold several codecs: an "m4a" file is
// lossless with "alac" and AAC with "aac". With an empty codec the extension alone decides, and
// "m4a" gives "m4a audio file".
std::string kindOfFile(const fs::path& path, const std::string& codec) {
  const std::string ext = lowerExtension(path);
  if (codec == "alac") return "Apple Lossless audio file";
  if (codec == "aac") return ext == "m4p" ? "Protected AAC audio file" : "AAC audio file";
  if (ext == "flac" || codec == "flac") return "FLAC audio file";
  if (ext == "mp3") return "MPEG audio file";
  if (ext == "wav") return "WAV audio file";
  if (ext == "aif" || ext == "aiff" || ext == "aifc") return "AIFF audio file";
  return ext.empty() ? "audio file" : ext + " audio file";
}

std::optional<LibraryTrack> trackFromFile(const fs::path& file) {
  std::error_code ec;
  fs::path path = fs::absolute(file, ec);
  if (ec) return std::nullopt;
  // Makes "/music/x/../a.flac" into "/music/a.flac", so both spellings yield the same persistent
  // ID. It works on the text only and does not resolve links.
  path = path.lexically_normal();
  AudioFileTags tags;
  // A file whose tags name no codec is treated as no track at all.
  if (!readAudioFileTags(path.string(), &tags) || tags.codec.empty()) return std::nullopt;
  LibraryTrack track;
  track.path = path.string();
  track.persistentID = persistentIDForPath(track.path);
  track.name = tags.title.empty() ? path.stem().string() : tags.title;
  track.album = tags.album;
  track.artist = tags.artist;
  track.comment = tags.comment;
  track.kind = kindOfFile(path, tags.codec);
  track.trackNumber = tags.trackNumber;
  track.duration = tags.duration;
  track.finish = tags.duration;
  // iTunNORM comes first. An energy of 0 stands for none found, so ReplayGain is also tried when
  // an iTunNORM text is there but gives nothing.
  if (tags.iTunNORM) track.energy = energyFromITunNORM(*tags.iTunNORM).value_or(0);
  if (track.energy == 0 && tags.replayGainTrackGain) {
    track.energy = energyFromReplayGain(*tags.replayGainTrackGain).value_or(0);
  }
  // The folder is part of the key, so two folders with an album of the same title have two albums.
  // libraryFromJSON builds the same text and must stay in step.
  track.albumID = persistentIDFor("album", path.parent_path().string() + "\n" + track.album);
  return track;
}

// Works in two passes: collect and sort the paths, then read the tags. `extensions` must be lower
// case and without the dot, as lowerExtension returns them, or nothing matches.
bool scanLibraryFolder(const fs::path& folder, const std::vector<std::string>& extensions,
                       LibraryDescription* library, std::string* error,
                       const std::function<void(const LibraryTrack&)>& progress,
                       const std::stop_token& stop) {
  *library = LibraryDescription{};
  std::error_code ec;
  const fs::path root = fs::absolute(folder, ec).lexically_normal();
  if (ec || !fs::is_directory(root, ec)) {
    *error = "not a folder: " + folder.string();
    return false;
  }
  std::vector<fs::path> files;
  // Sub-folders without read permission are skipped. Links to folders are not entered, the
  // iterator's default, so a link back up the tree cannot make the walk endless.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    *error = "cannot read " + root.string() + ": " + ec.message();
    return false;
  }
  // Sets *error itself, so the loops need only return false.
  const auto stopped = [&] {
    if (!stop.stop_requested()) return false;
    *error = "the scan of " + root.string() + " was stopped";
    return true;
  };
  // An error while moving on ends the walk but not the scan: the files found so far are still
  // read.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (stopped()) return false;
    if (!it->is_regular_file(ec)) continue;
    const std::string ext = lowerExtension(it->path());
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives an unchanged folder the same track indexes on
  // every scan.
  std::sort(files.begin(), files.end());
  std::map<std::string, std::vector<size_t>> folders;
  for (const fs::path& file : files) {
    if (stopped()) return false;
    auto track = trackFromFile(file);
    // Skipped files take no index, so the indexes stay without gaps.
    if (!track) continue;
    if (progress) progress(*track);
    // The size before the push is the index the track is about to get, 0 for the first. This must
    // come before the push, which also moves the track away.
    folders[fs::path(track->path).parent_path().string()].push_back(library->tracks.size());
    library->tracks.push_back(std::move(*track));
  }
  library->playlists.push_back(libraryPlaylist(*library, root.string()));
  // Only folders that directly hold a track have an entry, so one with nothing but sub-folders
  // gets no playlist. The map yields them in path order.
  for (auto& [dir, tracks] : folders) {
    LibraryPlaylist playlist;
    playlist.persistentID = persistentIDFor("playlist", dir);
    playlist.name = fs::path(dir).filename().string();
    // The file system root has no file name, so its whole path serves as the name.
    if (playlist.name.empty()) playlist.name = dir;
    playlist.tracks = tracks;
    sortByTrackNumber(*library, &playlist.tracks);
    library->playlists.push_back(std::move(playlist));
  }
  return true;
}

// Groups by album title alone, unlike albumID: tracks from two folders with the same title land in
// one playlist. Existing playlists are discarded.
void addDefaultPlaylists(LibraryDescription* library) {
  library->playlists.clear();
  library->playlists.push_back(libraryPlaylist(*library, "json"));
  std::map<std::string, std::vector<size_t>> albums;
  for (size_t i = 0; i < library->tracks.size(); ++i) albums[library->tracks[i].album].push_back(i);
  for (auto& [album, tracks] : albums) {
    LibraryPlaylist playlist;
    playlist.persistentID = persistentIDFor("playlist", album);
    playlist.name = album.empty() ? "Unknown Album" : album;
    playlist.tracks = tracks;
    sortByTrackNumber(*library, &playlist.tracks);
    library->playlists.push_back(std::move(playlist));
  }
}

// Values are layered for each track: tags if "scanTags" is set, then a derived ID, then whatever
// the entry gives, then fallbacks for what is still empty. The first bad entry ends the reading.
bool libraryFromJSON(const nlohmann::json& description, const fs::path& baseFolder,
                     LibraryDescription* library, std::string* error) {
  *library = LibraryDescription{};
  if (!description.is_object() || !description.contains("tracks") || !description["tracks"].is_array()) {
    *error = "the description needs a \"tracks\" list";
    return false;
  }
  if (!readField(description, "applicationVersion", &library->applicationVersion, error)) return false;
  bool scanTags = false;
  if (!readField(description, "scanTags", &scanTags, error)) return false;
  for (const nlohmann::json& entry : description["tracks"]) {
    if (!entry.is_object()) {
      *error = "every track must be an object";
      return false;
    }
    LibraryTrack track;
    std::string path;
    if (!readField(entry, "path", &path, error) || !readField(entry, "url", &track.streamURL, error))
      return false;
    // Equal means both are empty or both are set; either way the entry is refused.
    if (path.empty() == track.streamURL.empty()) {
      *error = "every track needs either a \"path\" or a \"url\"";
      return false;
    }
    if (!path.empty()) {
      const fs::path full = fs::path(path).is_absolute() ? fs::path(path) : baseFolder / path;
      track.path = full.lexically_normal().string();
      if (scanTags) {
        // Replaces the whole track, so it has to precede the reading of the entry's other fields.
        // When the file cannot be read, the track keeps just its path.
        if (auto scanned = trackFromFile(track.path)) track = std::move(*scanned);
      }
      if (track.kind.empty()) track.kind = kindOfFile(track.path, "");
    } else {
      track.kind = "Internet audio stream";
    }
    track.persistentID =
        track.isFile() ? persistentIDForPath(track.path) : persistentIDFor("url", track.streamURL);
    std::string id;
    if (!readField(entry, "id", &id, error)) return false;
    if (!id.empty()) {
      const auto parsed = parsePersistentID(id);
      if (!parsed) {
        *error = "not a persistent ID: " + id;
        return false;
      }
      track.persistentID = *parsed;
    }
    // Noted from the key, because the value cannot tell a missing finish from one of 0: with a
    // duration of 200, no "finish" gives 200, but "finish": 0 stays 0.
    bool finishGiven = entry.contains("finish");
    // Read after the tags, so a field in the description wins over the file's own.
    if (!readField(entry, "name", &track.name, error) || !readField(entry, "album", &track.album, error) ||
        !readField(entry, "artist", &track.artist, error) ||
        !readField(entry, "comment", &track.comment, error) ||
        !readField(entry, "kind", &track.kind, error) ||
        !readField(entry, "trackNumber", &track.trackNumber, error) ||
        !readField(entry, "duration", &track.duration, error) ||
        !readField(entry, "start", &track.start, error) ||
        !readField(entry, "finish", &track.finish, error) ||
        !readField(entry, "enabled", &track.enabled, error) ||
        !readField(entry, "energy", &track.energy, error) ||
        !readField(entry, "mediaKind", &track.mediaKind, error)) {
      return false;
    }
    // Done before the check of the times, whose message names the track.
    if (track.name.empty())
      track.name = track.isFile() ? fs::path(track.path).stem().string() : track.streamURL;
    if (!finishGiven && track.finish == 0) track.finish = track.duration;
    if (track.duration < 0 || track.start < 0 || track.finish < 0) {
      *error = "times must not be negative: " + track.name;
      return false;
    }
    // Computed again even for a scanned track, since the entry may have changed the album. Streams
    // have no folder, so those with the same album title share an album ID.
    const std::string albumFolder = track.isFile() ? fs::path(track.path).parent_path().string() : "";
    track.albumID = persistentIDFor("album", albumFolder + "\n" + track.album);
    library->tracks.push_back(std::move(track));
  }
  const auto playlists = description.find("playlists");
  // Only a missing key brings the default playlists; an empty list leaves just the one with all
  // tracks, and null is refused below.
  if (playlists == description.end()) {
    addDefaultPlaylists(library);
    return true;
  }
  if (!playlists->is_array()) {
    *error = "\"playlists\" must be a list";
    return false;
  }
  library->playlists.push_back(libraryPlaylist(*library, "json"));
  for (const nlohmann::json& entry : *playlists) {
    if (!entry.is_object() || !entry.contains("tracks") || !entry["tracks"].is_array()) {
      *error = "every playlist needs a \"tracks\" list";
      return false;
    }
    LibraryPlaylist playlist;
    if (!readField(entry, "name", &playlist.name, error)) return false;
    // Playlists of the same name get the same ID unless the entry gives an "id" of its own.
    playlist.persistentID = persistentIDFor("playlist", playlist.name);
    std::string id;
    if (!readField(entry, "id", &id, error)) return false;
    if (!id.empty()) {
      const auto parsed = parsePersistentID(id);
      if (!parsed) {
        *error = "not a persistent ID: " + id;
        return false;
      }
      playlist.persistentID = *parsed;
    }
    // A track is named by its index or by its persistent ID as text. With three tracks, 2 is
    // accepted, while 3 and -1 leave `index` empty and fail below. Repeated references are kept.
    for (const nlohmann::json& ref : entry["tracks"]) {
      std::optional<size_t> index;
      if (ref.is_number_unsigned() && ref.get<size_t>() < library->tracks.size()) index = ref.get<size_t>();
      if (ref.is_string()) {
        const auto wanted = parsePersistentID(ref.get<std::string>());
        // An ID that does not parse skips the loop. The search runs to the end, so of several
        // tracks with the same ID the last is taken.
        for (size_t i = 0; wanted && i < library->tracks.size(); ++i) {
          if (library->tracks[i].persistentID == *wanted) index = i;
        }
      }
      if (!index) {
        *error = "playlist \"" + playlist.name + "\" names a track that is not in the library: " + ref.dump();
        return false;
      }
      playlist.tracks.push_back(*index);
    }
    library->playlists.push_back(std::move(playlist));
  }
  return true;
}

bool loadLibraryJSON(const fs::path& file, LibraryDescription* library, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = "cannot read " + file.string();
    return false;
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  const nlohmann::json description = nlohmann::json::parse(in, nullptr, false);
  if (description.is_discarded()) {
    *error = file.string() + " is not JSON";
    return false;
  }
  std::error_code ec;
  // Relative track paths are resolved against the folder of the JSON file, not the working
  // directory.
  const fs::path base = fs::absolute(file, ec).parent_path();
  return libraryFromJSON(description, base, library, error);
}

}  // namespace orvalis
