/*
 * Simulates a scriptable music player in memory: a library, its playlists, a transport, and the
 * JSON requests that read and drive them. handle() is the way in. It sends scripting requests
 * through resolve() to the property, command and controller methods, and the rest to control(). No
 * timer runs. The position is worked out from base_ and since_ on demand, so settle() has to run
 * before the transport is read or moved, to catch up on tracks that ended meanwhile. Tracks and
 * playlists are held as indexes into library_, and cursor_ is a place in playOrder_ for playlist_,
 * not a track index.
 */
#include "SimPlayerModel.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "CorePlayer/records/FileURL.h"
#include "platform/library/PersistentID.h"
#include "platform/scripting/HFSPath.h"
#include "platform/scripting/ScriptingBridge.h"
#include "platform/scripting/ScriptingValue.h"

namespace orvalis {

using nlohmann::json;

namespace {

// Bounds the request log: past this many entries the oldest one is dropped for each new one.
constexpr size_t kLogLimit = 10000;

json error(std::string text) {
  return {{"error", std::move(text)}};
}

json result(json value) {
  return {{"result", std::move(value)}};
}

// Works byte by byte, so in the default C locale only A to Z change and accented letters in UTF-8
// names must be typed in the same case. The cast to unsigned char is needed because tolower() is
// undefined for negative values.
std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* stateName(uint32_t state) {
  if (state == kPSP) return "playing";
  if (state == kPSp) return "paused";
  if (state == kPSS) return "stopped";
  return "other";
}

// Accepts true or false as well as numbers such as 1 and 0. Anything else counts as false,
// including the text "true", null and a missing argument.
bool truthOf(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return false;
}

// Refuses text, null, infinities and NaN, so that callers can round, compare and add the result
// without further checks.
std::optional<double> numberOf(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

// The playlists must exist before setShuffle(), which builds playOrder_ with one entry for each.
// It is called even when shuffle is off, because the transport reads playOrder_ in both modes.
SimPlayerModel::SimPlayerModel(LibraryDescription library, bool shuffle)
    : library_(std::move(library)), state_(kPSS), since_(ProcessClock::now()) {
  if (library_.playlists.empty()) addDefaultPlaylists(&library_);
  setShuffle(shuffle);
}

// Decides which half of the model answers: these go through the scripting path in handle(), any
// other name goes to control(). A new scripting request has to be listed here as well as handled
// there.
bool SimPlayerModel::isScriptingRequest(std::string_view op) {
  return op == "get" || op == "set" || op == "resolve" || op == "elements" || op == "command" ||
         op == "controller" || op == "library";
}

// Keeps a reduced copy: the name, the time, the text fields below and the reference. Values and
// arguments are left out. handle() does not call this, so logging is a separate step for the
// caller.
void SimPlayerModel::logRequest(const json& request) {
  json entry = {{"op", request.value("op", "")}, {"at", toSeconds(ProcessClock::now().time_since_epoch())}};
  for (const char* key : {"prop", "handler", "name"}) {
    if (request.contains(key) && request[key].is_string()) entry[key] = request[key];
  }
  if (request.contains("ref")) entry["ref"] = request["ref"];
  log_.push_back(std::move(entry));
  if (log_.size() > kLogLimit) log_.pop_front();
}

// ---- transport ----

std::optional<size_t> SimPlayerModel::currentTrack() const {
  if (!playlist_ || !cursor_) return std::nullopt;
  return playOrder_[*playlist_][*cursor_];
}

// A finish of 0 or less means none is set: with finish 0 and duration 240 the track ends at 240,
// with finish 200 it ends at 200.
double SimPlayerModel::endOf(const LibraryTrack& track) const {
  return track.finish > 0 ? track.finish : track.duration;
}

// Time counts only while playing: with base_ 30 and since_ 12 seconds ago the answer is 42, but in
// any other state it stays 30. Whoever leaves the playing state must therefore store position() in
// base_ first, or the elapsed part is lost.
double SimPlayerModel::position() const {
  if (state_ != kPSP) return base_;
  return base_ + toSeconds(now() - since_);
}

// Searches the order of play strictly behind `after` and does not wrap around. The result is a
// place in playOrder_, not a track index.
std::optional<size_t> SimPlayerModel::nextEnabled(size_t playlist, size_t after) const {
  const auto& order = playOrder_[playlist];
  for (size_t i = after + 1; i < order.size(); ++i) {
    if (library_.tracks[order[i]].enabled) return i;
  }
  return std::nullopt;
}

// Brings the transport up to the present by ending each track whose time has run out. The pass
// limit keeps the loop finite even if tracks are very short, and nothing happens unless the state
// is playing.
void SimPlayerModel::settle() {
  // Each pass ends one track; a long gap between requests may end several.
  for (size_t guard = 0; guard <= library_.tracks.size() && state_ == kPSP; ++guard) {
    const auto track = currentTrack();
    if (!track) return;
    const double end = endOf(library_.tracks[*track]);
    const double at = position();
    // A track without a positive end, such as a stream of unknown length, never ends by itself.
    if (end <= 0 || at < end) return;
    const auto following = nextEnabled(*playlist_, *cursor_);
    // The end of the playlist stops the player and leaves no current track, but playlist_ is kept,
    // so a later play() begins the same playlist again.
    if (!following) {
      clearCurrent();
      state_ = kPSS;
      return;
    }
    cursor_ = *following;
    // The overrun carries into the next track. If the ended track finished at 100 and the position
    // had reached 103, a next track starting at 5 is already at 8. The following pass checks
    // whether that one has ended too.
    base_ = library_.tracks[playOrder_[*playlist_][*following]].start + (at - end);
    since_ = now();
  }
}

// The cursor must be a valid place in that playlist's order of play. state_ is left alone, so
// moving while paused or stopped stays paused or stopped, at the start of the new track.
void SimPlayerModel::moveTo(size_t playlist, size_t cursor) {
  playlist_ = playlist;
  cursor_ = cursor;
  base_ = library_.tracks[playOrder_[playlist][cursor]].start;
  since_ = now();
}

void SimPlayerModel::clearCurrent() {
  cursor_.reset();
  base_ = 0;
  since_ = now();
}

// Stays in the current playlist when it holds the track and otherwise falls back to playlist 0.
// play() and select() dereference cursorOf() for the result, so playlist 0 has to contain any
// track that can get this far.
size_t SimPlayerModel::playlistFor(size_t track) const {
  if (playlist_ && cursorOf(*playlist_, track)) return *playlist_;
  return 0;
}

// Translates a track index into its place in the order of play. A track listed twice is found at
// its first place.
std::optional<size_t> SimPlayerModel::cursorOf(size_t playlist, size_t track) const {
  const auto& order = playOrder_[playlist];
  const auto it = std::find(order.begin(), order.end(), track);
  if (it == order.end()) return std::nullopt;
  return size_t(it - order.begin());
}

const std::vector<size_t>& SimPlayerModel::indexOrder(size_t playlist) const {
  // Fixed indexing numbers a playlist in its own order; otherwise `index`
  // follows the order of play (the shuffled one while shuffling).
  return fixedIndexing_ ? library_.playlists[playlist].tracks : playOrder_[playlist];
}

// With a track it jumps there, even if that track is disabled. Without one it resumes the current
// track, or begins the playlist at its first enabled track; if there is none, the state does not
// change.
void SimPlayerModel::play(std::optional<size_t> track) {
  settle();
  if (track) {
    const size_t playlist = playlistFor(*track);
    moveTo(playlist, *cursorOf(playlist, *track));
  } else if (!currentTrack()) {
    const size_t playlist = playlist_.value_or(0);
    if (playOrder_[playlist].empty()) return;
    // nextEnabled() looks only behind the place it is given, so place 0 needs its own test.
    std::optional<size_t> first = library_.tracks[playOrder_[playlist][0]].enabled ? std::optional<size_t>(0)
                                                                                   : nextEnabled(playlist, 0);
    if (!first) return;
    moveTo(playlist, *first);
  }
  // Restarting the clock here keeps the time spent paused or stopped out of the position. When
  // already playing, since_ must stay as it is, or the progress made since then would be lost.
  if (state_ != kPSP) {
    since_ = now();
    state_ = kPSP;
  }
}

void SimPlayerModel::pause() {
  settle();
  if (state_ != kPSP) return;
  // Must come before the state changes, because position() adds the elapsed time only while
  // playing.
  base_ = position();
  state_ = kPSp;
}

// Rewinds to the start of the current track but keeps it current, so play() begins it again.
void SimPlayerModel::stop() {
  settle();
  if (const auto track = currentTrack()) base_ = library_.tracks[*track].start;
  since_ = now();
  state_ = kPSS;
}

// Skips disabled tracks and keeps the state: when paused, the new track waits at its start. With
// nothing enabled ahead it stops just as settle() does at the end of a playlist.
void SimPlayerModel::next() {
  settle();
  if (!currentTrack()) return;
  const auto following = nextEnabled(*playlist_, *cursor_);
  if (!following) {
    clearCurrent();
    state_ = kPSS;
    return;
  }
  moveTo(*playlist_, *following);
}

void SimPlayerModel::seek(double seconds) {
  settle();
  if (!currentTrack() || !std::isfinite(seconds)) return;
  base_ = std::max(0.0, seconds);
  since_ = now();
  // A seek past the end while playing moves on at once: seeking to 110 in a track that ends at 100
  // lands 10 seconds into the next enabled one. While paused the position just stays there.
  settle();
}

void SimPlayerModel::select(size_t track) {
  settle();
  const size_t playlist = playlistFor(track);
  moveTo(playlist, *cursorOf(playlist, track));
}

void SimPlayerModel::setShuffle(bool shuffle) {
  // Has to be read before playOrder_ is rebuilt, since cursor_ means something only in the old
  // order.
  const auto current = currentTrack();
  shuffle_ = shuffle;
  playOrder_.clear();
  for (const LibraryPlaylist& playlist : library_.playlists) {
    std::vector<size_t> order = playlist.tracks;
    if (shuffle_) {
      // The same shuffle every run: seeded by the playlist.
      std::mt19937_64 random(playlist.persistentID);
      std::shuffle(order.begin(), order.end(), random);
    }
    playOrder_.push_back(std::move(order));
  }
  // Finds the same track's place in the new order, so that switching shuffle does not interrupt
  // what is playing; only what follows it changes.
  if (current && playlist_) cursor_ = cursorOf(*playlist_, *current);
}

// Does nothing when already running, so launchedAs_ keeps telling how the running player was first
// launched.
void SimPlayerModel::launch(bool hidden) {
  if (!running_) {
    running_ = true;
    launchedAs_ = hidden ? "hidden" : "frontmost";
  }
}

// Forgets the transport, including the playlist, so the next play() begins in playlist 0. Volume,
// mute, shuffle and fixed indexing survive into the next launch.
void SimPlayerModel::quitApplication() {
  running_ = false;
  launchedAs_.clear();
  state_ = kPSS;
  playlist_.reset();
  clearCurrent();
}

// Adds a file to the library and to playlist 0. An empty path, a file that yields no track and a
// persistent ID already known are passed over silently.
void SimPlayerModel::addFile(const std::string& fileURLOrPath) {
  const std::string path = filePathFromURL(fileURLOrPath);
  if (path.empty()) return;
  auto track = trackFromFile(path);
  if (!track) return;
  for (const LibraryTrack& known : library_.tracks) {
    if (known.persistentID == track->persistentID) return;
  }
  const size_t index = library_.tracks.size();
  // The new track goes last in all three lists, even while shuffling. Existing track indexes and
  // cursor_ therefore stay valid; the next setShuffle() mixes it in.
  library_.tracks.push_back(std::move(*track));
  library_.playlists[0].tracks.push_back(index);
  playOrder_[0].push_back(index);
}

std::string SimPlayerModel::locationOf(const LibraryTrack& track) const {
  return fileURLFromPath(track.path);
}

std::string SimPlayerModel::hfsPathOf(const LibraryTrack& track) const {
  return hfsPathFromPOSIXPath(track.path);
}

// ---- references ----

std::optional<SimPlayerModel::Ref> SimPlayerModel::resolve(const json& specifier) {
  if (!specifier.is_object() || !specifier.contains("type") || !specifier["type"].is_string())
    return std::nullopt;
  const std::string type = specifier["type"];
  settle();
  Ref ref;
  if (type == "application") return ref;
  if (type == "currentTrack") {
    const auto track = currentTrack();
    if (!track) return std::nullopt;
    ref.kind = Ref::Kind::track;
    ref.track = *track;
    ref.playlist = *playlist_;
    return ref;
  }
  if (type == "currentPlaylist") {
    if (!playlist_) return std::nullopt;
    ref.kind = Ref::Kind::playlist;
    ref.playlist = *playlist_;
    return ref;
  }
  if (!specifier.contains("id") || !specifier["id"].is_string()) return std::nullopt;
  const auto id = parsePersistentID(specifier["id"].get<std::string>());
  if (!id) return std::nullopt;
  if (type == "playlist") {
    for (size_t p = 0; p < library_.playlists.size(); ++p) {
      if (library_.playlists[p].persistentID == *id) {
        ref.kind = Ref::Kind::playlist;
        ref.playlist = p;
        return ref;
      }
    }
    return std::nullopt;
  }
  if (type != "track") return std::nullopt;
  for (size_t t = 0; t < library_.tracks.size(); ++t) {
    if (library_.tracks[t].persistentID != *id) continue;
    ref.kind = Ref::Kind::track;
    ref.track = t;
    ref.playlist = playlistFor(t);
    // The playlist named in the reference counts only if it exists and holds the track; otherwise
    // the choice of playlistFor() stands. It matters because `index` depends on the playlist.
    if (specifier.contains("playlist") && specifier["playlist"].is_string()) {
      const auto pid = parsePersistentID(specifier["playlist"].get<std::string>());
      for (size_t p = 0; pid && p < library_.playlists.size(); ++p) {
        if (library_.playlists[p].persistentID == *pid && cursorOf(p, t)) ref.playlist = p;
      }
    }
    return ref;
  }
  return std::nullopt;
}

// The reverse of resolve(). A track carries its playlist along, so that resolving the answer later
// leads to the same playlist and thus the same index.
json SimPlayerModel::specifierOf(const Ref& ref) const {
  switch (ref.kind) {
    case Ref::Kind::application:
      return {{"type", "application"}};
    case Ref::Kind::playlist:
      return {{"type", "playlist"}, {"id", persistentIDText(library_.playlists[ref.playlist].persistentID)}};
    case Ref::Kind::track:
      return {{"type", "track"},
              {"id", persistentIDText(library_.tracks[ref.track].persistentID)},
              {"playlist", persistentIDText(library_.playlists[ref.playlist].persistentID)}};
  }
  return nullptr;
}

// Reads without settling, because resolve() has already done so in handle().
json SimPlayerModel::getProperty(const Ref& ref, const std::string& name) {
  if (ref.kind == Ref::Kind::application) {
    // Comes before the running check, as it is the one property that a player that is not running
    // still answers.
    if (name == "isRunning") return result(running_);
    if (!running_) return error("not running");
    if (name == "version") return result(library_.applicationVersion);
    if (name == "playerState") return result(fourCharCodeText(state_));
    if (name == "playerPosition") return result(currentTrack() ? position() : 0.0);
    if (name == "soundVolume") return result(volume_);
    if (name == "mute") return result(mute_);
    if (name == "fixedIndexing") return result(fixedIndexing_);
    return error("no such property: " + name);
  }
  if (ref.kind == Ref::Kind::playlist) {
    const LibraryPlaylist& playlist = library_.playlists[ref.playlist];
    if (name == "persistentID") return result(persistentIDText(playlist.persistentID));
    if (name == "name") return result(playlist.name);
    return error("no such property: " + name);
  }
  const LibraryTrack& track = library_.tracks[ref.track];
  if (name == "persistentID") return result(persistentIDText(track.persistentID));
  if (name == "name") return result(track.name);
  if (name == "comment") return result(track.comment);
  if (name == "duration") return result(track.duration);
  if (name == "start") return result(track.start);
  if (name == "finish") return result(endOf(track));
  if (name == "kind") return result(track.kind);
  if (name == "location") return result(track.isFile() ? json(locationOf(track)) : json(nullptr));
  if (name == "album") return result(track.album);
  if (name == "artist") return result(track.artist);
  if (name == "trackNumber") return result(track.trackNumber);
  if (name == "enabled") return result(track.enabled);
  if (name == "className") return result(track.isFile() ? "ITunesFileTrack" : "ITunesURLTrack");
  if (name == "index") {
    const auto& order = indexOrder(ref.playlist);
    const auto it = std::find(order.begin(), order.end(), ref.track);
    // Indexes count from 1, so 0 can tell that the track is not in this playlist's order.
    return result(it == order.end() ? 0 : int64_t(it - order.begin()) + 1);
  }
  return error("no such property: " + name);
}

// Covers the application's properties only; handle() turns away other objects before this point.
json SimPlayerModel::setProperty(const std::string& name, const json& value) {
  if (!running_) return error("not running");
  if (name == "playerPosition") {
    const auto seconds = numberOf(value);
    if (!seconds) return error("not a number");
    seek(*seconds);
  } else if (name == "soundVolume") {
    const auto volume = numberOf(value);
    if (!volume) return error("not a number");
    // Rounds, then clamps instead of refusing: 72.5 becomes 73 and 250 becomes 100. The "volume"
    // request in control() returns an error for 250.
    volume_ = std::clamp<int64_t>(int64_t(std::lround(*volume)), 0, 100);
  } else if (name == "mute") {
    mute_ = truthOf(value);
  } else if (name == "fixedIndexing") {
    fixedIndexing_ = truthOf(value);
  } else {
    return error("no such property: " + name);
  }
  return result(nullptr);
}

json SimPlayerModel::command(const std::string& name, const json& arguments) {
  // Must precede the running check, or the player could not be launched by script.
  if (name == "run") {
    const uint32_t flags = arguments.value("launchFlags", uint32_t(0));
    launch((flags & ScriptingApplication::kLaunchAndHide) != 0);
    return result(nullptr);
  }
  if (!running_) return error("not running");
  if (name == "quit") {
    quitApplication();
  } else if (name == "stop") {
    stop();
  } else if (name == "pause") {
    pause();
  } else if (name == "playOnce") {
    play(std::nullopt);
  } else if (name == "nextTrack") {
    next();
  } else if (name == "add") {
    if (!arguments.contains("files") || !arguments["files"].is_array()) return error("no files");
    for (const json& file : arguments["files"]) {
      if (file.is_string()) addFile(file.get<std::string>());
    }
  } else {
    return error("no such command: " + name);
  }
  return result(nullptr);
}

// Runs a named handler with one argument. The launch and isRunning handlers come before the
// running check because they have to work while the player is down.
json SimPlayerModel::controller(const std::string& handler, const json& argument) {
  if (handler == "isRunning") return result(running_ ? 1 : 0);
  if (handler == "launchHidden" || handler == "launchFrontmost") {
    launch(handler == "launchHidden");
    return result(nullptr);
  }
  if (!running_) return error("not running");
  // One settle() for all the handlers below, so the track, state and position in an answer belong
  // together.
  settle();
  const auto track = currentTrack();
  if (handler == "poll") {
    // The items have no names, so their order is the interface: state, track ID, position, volume,
    // fixed indexing. Track and position are null without a current track.
    json list = json::array();
    list.push_back(ScriptingValue::enumerated(state_).toJSON());
    list.push_back(track ? json(persistentIDText(library_.tracks[*track].persistentID)) : json(nullptr));
    list.push_back(track ? json(position()) : json(nullptr));
    list.push_back(volume_);
    // Past the four items callers rely on: the client spares a round trip.
    list.push_back(fixedIndexing_ ? 1 : 0);
    return result(std::move(list));
  }
  if (handler == "snapshot") {
    if (!track) return result(nullptr);
    const LibraryTrack& t = library_.tracks[*track];
    // Read by position as well: comment, playlist ID, duration, start, end, kind, then the HFS
    // path, or null if the track is not a file.
    return result(
        json::array({t.comment, persistentIDText(library_.playlists[*playlist_].persistentID), t.duration,
                     t.start, endOf(t), t.kind, t.isFile() ? json(hfsPathOf(t)) : json(nullptr)}));
  }
  if (handler == "nextTrk") {
    // The script offers the track the transport will play next.
    if (!track) return result(nullptr);
    const auto following = nextEnabled(*playlist_, *cursor_);
    if (!following) return result(nullptr);
    const LibraryTrack& n = library_.tracks[playOrder_[*playlist_][*following]];
    return result(
        json::array({persistentIDText(n.persistentID), n.isFile() ? json(hfsPathOf(n)) : json(nullptr),
                     n.comment, n.start, endOf(n)}));
  }
  if (handler == "iTunesVersion") return result(library_.applicationVersion);
  if (handler == "fixedIndexing") return result(fixedIndexing_ ? 1 : 0);
  if (handler == "kill") {
    quitApplication();
  } else if (handler == "stopPlayback") {
    stop();
  } else if (handler == "pausePlayback") {
    pause();
  } else if (handler == "switchToNextTrack") {
    next();
  } else if (handler == "play") {
    play(std::nullopt);
  } else if (handler == "setMute") {
    mute_ = truthOf(argument);
  } else if (handler == "setFixedIndexing") {
    fixedIndexing_ = truthOf(argument);
  } else if (handler == "setTrackPosition") {
    const auto seconds = numberOf(argument);
    if (!seconds) return error("not a number");
    seek(*seconds);
  } else if (handler == "importFile") {
    if (!argument.is_string()) return error("not a path");
    addFile(argument.get<std::string>());
  } else {
    return error("no such handler: " + handler);
  }
  return result(nullptr);
}

// Does not depend on the player running; handle() answers it ahead of that check.
json SimPlayerModel::libraryListing() const {
  json items = json::array();
  for (const LibraryTrack& track : library_.tracks) {
    items.push_back({{"persistentID", persistentIDText(track.persistentID)},
                     {"energy", track.energy},
                     {"mediaKind", track.mediaKind},
                     {"locationType", track.locationType()},
                     {"location", track.isFile() ? locationOf(track) : track.streamURL},
                     {"album", persistentIDText(track.albumID)}});
  }
  return {{"applicationVersion", library_.applicationVersion}, {"items", std::move(items)}};
}

// ---- the person's controls ----

std::optional<size_t> SimPlayerModel::findTrack(const json& designation) const {
  if (designation.is_number_unsigned()) {
    // Counts from 1 in the current playlist, or in playlist 0 if there is none, using the
    // numbering that `index` reports.
    const size_t n = designation.get<size_t>();
    const auto& order = indexOrder(playlist_.value_or(0));
    if (n >= 1 && n <= order.size()) return order[n - 1];
    return std::nullopt;
  }
  if (!designation.is_string()) return std::nullopt;
  const std::string text = designation.get<std::string>();
  // Empty text has to leave here: it would pass the digit test below and make stoul throw
  // something that handle() does not catch.
  if (text.empty()) return std::nullopt;
  if (text.size() == 16) {
    if (const auto id = parsePersistentID(text)) {
      for (size_t t = 0; t < library_.tracks.size(); ++t) {
        if (library_.tracks[t].persistentID == *id) return t;
      }
    }
  }
  // At most eight digits, so stoul cannot overflow. Such text is never tried as a name: "1999"
  // with 20 tracks finds nothing, even if a track has that title. The cast to size_t makes the
  // JSON number unsigned, as the first branch requires.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) && text.size() < 9) {
    return findTrack(json(size_t(std::stoul(text))));
  }
  const std::string wanted = lower(text);
  // Whole names go first, so that "Help" finds that very track even when "Help Me" stands earlier
  // in the library.
  for (size_t t = 0; t < library_.tracks.size(); ++t) {
    if (lower(library_.tracks[t].name) == wanted) return t;
  }
  for (size_t t = 0; t < library_.tracks.size(); ++t) {
    if (lower(library_.tracks[t].name).find(wanted) != std::string::npos) return t;
  }
  return std::nullopt;
}

json SimPlayerModel::status() {
  settle();
  json s = {{"running", running_},
            {"launchedAs", launchedAs_},
            {"state", stateName(state_)},
            {"stateCode", fourCharCodeText(state_)},
            {"volume", volume_},
            {"mute", mute_},
            {"fixedIndexing", fixedIndexing_},
            {"shuffle", shuffle_},
            {"latency", latency_},
            {"silent", silent_},
            {"tracks", library_.tracks.size()},
            {"playlists", library_.playlists.size()}};
  const auto track = currentTrack();
  s["position"] = track ? json(position()) : json(nullptr);
  s["playlist"] = playlist_ ? json{{"id", persistentIDText(library_.playlists[*playlist_].persistentID)},
                                   {"name", library_.playlists[*playlist_].name}}
                            : json(nullptr);
  if (track) {
    const LibraryTrack& t = library_.tracks[*track];
    const auto& order = indexOrder(*playlist_);
    const auto it = std::find(order.begin(), order.end(), *track);
    s["track"] = {{"id", persistentIDText(t.persistentID)},
                  {"name", t.name},
                  {"album", t.album},
                  {"artist", t.artist},
                  {"trackNumber", t.trackNumber},
                  {"comment", t.comment},
                  {"kind", t.kind},
                  {"location", t.isFile() ? json(locationOf(t)) : json(t.streamURL)},
                  {"duration", t.duration},
                  {"start", t.start},
                  {"finish", endOf(t)},
                  {"index", int64_t(it - order.begin()) + 1}};
  } else {
    s["track"] = nullptr;
  }
  return s;
}

// Requests from the person's side. Those down to "debug" work whether or not the player runs; the
// transport and volume ones need it running and answer with the new status.
json SimPlayerModel::control(const std::string& op, const json& request) {
  if (op == "status") return result(status());
  if (op == "tracks") {
    json list = json::array();
    for (const LibraryTrack& t : library_.tracks) {
      list.push_back({{"id", persistentIDText(t.persistentID)},
                      {"name", t.name},
                      {"album", t.album},
                      {"trackNumber", t.trackNumber},
                      {"kind", t.kind},
                      {"enabled", t.enabled},
                      {"finish", endOf(t)}});
    }
    return result(std::move(list));
  }
  if (op == "requests") return result(json(std::vector<json>(log_.begin(), log_.end())));
  if (op == "clearRequests") {
    log_.clear();
    return result(nullptr);
  }
  if (op == "quit") {
    quitRequested_ = true;
    return result(nullptr);
  }
  // Fields take effect in the order below, and a bad one returns at once, leaving those before it
  // in effect.
  if (op == "debug") {
    if (request.contains("latency")) {
      const auto latency = numberOf(request["latency"]);
      if (!latency || *latency < 0) return error("latency must be seconds, 0 or more");
      latency_ = *latency;
    }
    if (request.contains("silent")) silent_ = truthOf(request["silent"]);
    if (request.contains("running")) {
      if (truthOf(request["running"])) {
        launch(request.value("hidden", false));
      } else {
        quitApplication();
      }
    }
    if (request.contains("shuffle")) setShuffle(truthOf(request["shuffle"]));
    if (request.contains("fixedIndexing")) fixedIndexing_ = truthOf(request["fixedIndexing"]);
    if (request.contains("mute")) mute_ = truthOf(request["mute"]);
    if (request.contains("state")) {
      const std::string state = request["state"].is_string() ? request["state"].get<std::string>() : "";
      if (state != "other") return error("the only state to force is \"other\"");
      settle();
      // Freezes the position before leaving the playing state, as pause() does. From here pause()
      // has no effect, while play() resumes from the frozen position.
      base_ = position();
      state_ = kPSF;
    }
    return result(status());
  }
  if (!running_) return error("the player is not running (launch it first)");
  if (op == "play") {
    std::optional<size_t> track;
    if (request.contains("track")) {
      track = findTrack(request["track"]);
      if (!track) return error("no such track: " + request["track"].dump());
    }
    play(track);
    // play() reports nothing itself; having no current track afterwards means the playlist is
    // empty or has no enabled track.
    if (!currentTrack()) return error("nothing to play");
  } else if (op == "select") {
    // Moves to the track without starting it: the state stays as it was.
    const auto track = request.contains("track") ? findTrack(request["track"]) : std::nullopt;
    if (!track) return error("no such track: " + request.value("track", json()).dump());
    select(*track);
  } else if (op == "pause") {
    pause();
  } else if (op == "stop") {
    stop();
  } else if (op == "next") {
    next();
  } else if (op == "seek") {
    const auto seconds = numberOf(request.value("seconds", json()));
    if (!seconds || *seconds < 0) return error("seek needs seconds, 0 or more");
    if (!currentTrack()) return error("no current track");
    seek(*seconds);
  } else if (op == "volume") {
    const auto volume = numberOf(request.value("value", json()));
    if (!volume || *volume < 0 || *volume > 100) return error("volume needs a number from 0 to 100");
    volume_ = int64_t(std::lround(*volume));
  } else {
    return error("no such request: " + op);
  }
  return result(status());
}

// Answers one request with an object holding either "result" or "error". Missing fields take the
// defaults given here, while fields of the wrong type throw and end up in the catch below.
json SimPlayerModel::handle(const json& request) {
  try {
    const std::string op = request.value("op", "");
    if (!isScriptingRequest(op)) return control(op, request);
    if (op == "library") return result(libraryListing());
    if (op == "controller") {
      return controller(request.value("handler", ""), request.value("arg", json()));
    }
    if (op == "command") return command(request.value("name", ""), request.value("args", json::object()));
    const auto ref = resolve(request.value("ref", json()));
    // Answered before the running check, with null for an object that cannot be found.
    if (op == "resolve") return result(ref ? specifierOf(*ref) : json(nullptr));
    const bool askingRunning =
        ref && ref->kind == Ref::Kind::application && request.value("prop", "") == "isRunning";
    // Checked before the reference, so that asking for the current track of a player that has quit
    // reports "not running" and not a missing object.
    if (!running_ && !askingRunning) return error("not running");
    if (!ref) return error("no such object");
    if (op == "get") return getProperty(*ref, request.value("prop", ""));
    if (op == "set") {
      if (ref->kind != Ref::Kind::application) return error("read-only object");
      return setProperty(request.value("prop", ""), request.value("value", json()));
    }
    if (op == "elements") {
      if (ref->kind != Ref::Kind::playlist || request.value("of", "") != "tracks")
        return error("no such elements");
      json list = json::array();
      // Lists tracks in the order that `index` counts, so the first element is the one with index
      // 1.
      for (const size_t t : indexOrder(ref->playlist)) {
        list.push_back(specifierOf(Ref{Ref::Kind::track, t, ref->playlist}));
      }
      return result(std::move(list));
    }
    return error("no such request: " + op);
  } catch (const json::exception& e) {
    // A field of the wrong type: the request is malformed, the player lives on.
    return error(std::string("malformed request: ") + e.what());
  }
}

}  // namespace orvalis
