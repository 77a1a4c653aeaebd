/*
 * Converts between file URLs and absolute paths, byte by byte and without touching the file
 * system. Both directions signal failure with an empty string, so callers must test for it before
 * using the result.
 */
#include "CorePlayer/records/FileURL.h"

namespace orvalis {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only s is folded to lower case, so prefix must be given in lower case.
bool startsWithCaseless(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string filePathFromURL(std::string_view url) {
  // Returned undecoded: a '%' in a plain path is an ordinary character.
  if (!url.empty() && url.front() == '/') return std::string(url);
  constexpr std::string_view kScheme = "file://";
  if (!startsWithCaseless(url, kScheme)) return {};
  std::string_view rest = url.substr(kScheme.size());
  // Drops the 9 characters of "localhost" and keeps the slash that starts the path.
  if (startsWithCaseless(rest, "localhost/")) rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return {};
  // A query or fragment is not part of a file's name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    const int hi = i + 1 < rest.size() ? hexValue(rest[i + 1]) : -1;
    const int lo = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return {};
    // For "%2F", hi is 2 and lo is 15, giving 47, which is '/'.
    const char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') return {};
    path.push_back(decoded);
    i += 2;
  }
  return path;
}

std::string fileURLFromPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : path) {
    // Unsigned, because a negative char would make b >> 4 index outside kHex. Byte 0xC3 becomes
    // "%C3".
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
    if (plain) {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kHex[b >> 4]);
      url.push_back(kHex[b & 0xF]);
    }
  }
  return url;
}

}  // namespace orvalis
