#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/scripting/mpris/MprisBus.h"

namespace orvalis::mpris {

// What a player's answers mean to the follower, one rule for the controller
// script and the object model alike. Any thread.

// The track id of "no track" in the TrackList interface.
inline constexpr std::string_view kNoTrackId = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// kPSP, kPSp or kPSS for "Playing", "Paused" or "Stopped"; a code that is
// none of them for anything else.
uint32_t playerStateCode(const std::string& playbackStatus);

// The path of a track's URL when it is a file URL, made as the library makes
// the paths it derives IDs from.
std::optional<std::string> filePathOf(const Metadata& m);

// That path only when it names a regular file that can be read: what may
// reach the file reader.
std::optional<std::string> playableFileOf(const Metadata& m);

// 16 hex digits: a file's by the library's rule, so that the same file has
// the same ID whichever player reports it; a non-file track's from its URL
// or track id; nullopt for no track.
std::optional<std::string> persistentIDOf(const Metadata& m, const std::string& busName);

// The ID of the one playlist a player is taken to play from.
std::string playlistIDOf(const std::string& busName);

// A kind text after the file's extension ("FLAC audio file"); a protected
// purchase's is "Protected AAC audio file"; a track without a file is a
// stream.
std::string kindOf(const std::optional<std::string>& path);

// Seconds of a length or position in microseconds; 0 for none or less.
double secondsOf(std::optional<int64_t> microseconds);

}  // namespace orvalis::mpris
