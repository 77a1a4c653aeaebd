#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// Persistent IDs of the library's tracks, playlists and albums: 64-bit
// numbers that stay the same across runs and scans. Every backend that names
// a local file derives its ID with persistentIDForPath, so the same file has
// the same ID whichever player reports it. Any thread.

// FNV-1a (64 bits: offset basis 0xcbf29ce484222325, prime 0x100000001b3)
// over the bytes of the absolute path as given (no normalisation).
uint64_t persistentIDForPath(std::string_view absolutePath);

// IDs of things that are not files: the same hash over "<kind>:<text>", e.g.
// ("playlist", a folder's path), ("album", folder + "\n" + album title).
uint64_t persistentIDFor(std::string_view kind, std::string_view text);

// The form the scripting interface reports: 16 upper-case hexadecimal digits,
// zero-padded ("0A1B2C3D4E5F6071").
std::string persistentIDText(uint64_t id);

// Reads 1 to 16 hexadecimal digits of either case, after optional leading
// blanks; nullopt for anything else.
std::optional<uint64_t> parsePersistentID(std::string_view text);

// The value of one hexadecimal digit, either case; -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace orvalis
