#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis::mpris {

// What a player puts on the bus is outside input: these helpers turn it into
// text that is safe to keep, compare and log. Any thread.

// Metadata texts are cut to this many bytes: a title or comment of any
// length must not travel further (or into the log) unbounded.
inline constexpr size_t kMaxTextBytes = 4096;
// URLs longer than this are never a file of ours (PATH_MAX percent-encoded).
inline constexpr size_t kMaxURLBytes = 3 * 4096 + 16;

// Valid UTF-8 of at most `limit` bytes: invalid sequences become U+FFFD, a
// cut never splits a character, and control characters other than tab and
// line breaks become spaces.
std::string boundedText(std::string_view text, size_t limit = kMaxTextBytes);

// The path of a "file://" URL (empty or "localhost" host only), with its
// percent escapes decoded; nullopt for any other URL, a malformed escape, an
// encoded NUL, or a path that is not absolute.
std::optional<std::string> pathOfFileURL(std::string_view url);

// The file URL of an absolute path, with everything but unreserved
// characters and "/" percent-encoded.
std::string fileURLOfPath(std::string_view path);

// Whether the path names a regular file (following links) that can be read.
bool isReadableRegularFile(const std::string& path);

}  // namespace orvalis::mpris
