/*
 * Converts text between the player's side and the file system's. boundedText walks its input one
 * sequence at a time, and utf8SequenceLength tells it whether to copy or replace. pathOfFileURL
 * undoes the percent encoding that fileURLOfPath applies, and refuses a malformed URL rather than
 * repairing it. The functions share no state, so they can be called in any order.
 */
#include "platform/scripting/mpris/MprisText.h"

#include <sys/stat.h>
#include <unistd.h>

namespace orvalis::mpris {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t length;
  unsigned int lowest;
  // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so all of
  // these end up at 0.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    lowest = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    lowest = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // thus builds 0x2, 0x82, then 0x20AC.
  unsigned int code = c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  // The lead byte alone cannot exclude these: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
  // to 0x110000.
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string boundedText(std::string_view text, size_t limit) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8SequenceLength(text, i);
    std::string_view piece = length == 0 ? kReplacement : text.substr(i, length);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (length == 1 && (c < 0x20 || c == 0x7F) && c != '\t' && c != '\n' && c != '\r') piece = " ";
    // Tested before appending, so a piece goes in whole or not at all; a replacement needs three
    // bytes even where it stands for one.
    if (out.size() + piece.size() > limit) break;
    out.append(piece);
    // Skipping a single bad byte lets a valid character right after it survive.
    i += length == 0 ? 1 : length;
  }
  return out;
}

std::optional<std::string> pathOfFileURL(std::string_view url) {
  if (url.size() > kMaxURLBytes) return std::nullopt;
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    const char lower = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  // A query or fragment is no part of a file's name.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // Both digits must exist before they are read; a trailing "%4" is refused.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int high = hexValue(rest[i + 1]), low = hexValue(rest[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char decoded = char(high << 4 | low);
    // A NUL would end the path early once it is passed on as a C string.
    if (decoded == '\0') return std::nullopt;
    path += decoded;
    // Stepping over the digits decodes once only: "%2541" gives "%41", not "A".
    i += 2;
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

std::string fileURLOfPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char ch : path) {
    // Unsigned, so that a byte such as 0xC3 indexes kHex with 12 and 3 rather than a negative
    // number.
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

bool isReadableRegularFile(const std::string& path) {
  struct stat st;
  // st is read only after stat has succeeded and filled it.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

}  // namespace orvalis::mpris
