#pragma once

#include <string>
#include <string_view>

namespace orvalis {

// Conversions between file URLs ("file:///Music/A%20Song.m4a", as the library
// player and the settings store write them) and file-system paths. Any thread.

// The path a file URL names, percent-escapes decoded; "file://localhost/..."
// is accepted. A string that is already an absolute path is answered as it
// stands. Empty for anything else (another scheme, a remote host, a relative
// path, a malformed escape, an escaped NUL).
std::string filePathFromURL(std::string_view url);

// The file URL of an absolute path: "file://" followed by the path with every
// byte outside the unreserved set and '/' percent-escaped. Empty for a path
// that is not absolute.
std::string fileURLFromPath(std::string_view path);

}  // namespace orvalis
