/*
 * Makes IDs by hashing text and converts them to and from hexadecimal; nothing is stored, so an ID
 * depends on its input bytes alone.
 */
#include "platform/library/PersistentID.h"

#include <cstdio>

namespace orvalis {

namespace {
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t fnv1a(uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    // Through uint8_t, so a byte above 0x7F is not sign-extended into the upper bits.
    hash ^= uint64_t(uint8_t(c));
    hash *= kFnvPrime;
  }
  return hash;
}
}  // namespace

uint64_t persistentIDForPath(std::string_view absolutePath) {
  return fnv1a(kFnvOffsetBasis, absolutePath);
}

uint64_t persistentIDFor(std::string_view kind, std::string_view text) {
  // Carrying the hash along equals hashing the joined text, without building it.
  return fnv1a(fnv1a(fnv1a(kFnvOffsetBasis, kind), ":"), text);
}

std::string persistentIDText(uint64_t id) {
  // Sixteen digits and the terminating null.
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(id));
  return text;
}

std::optional<uint64_t> parsePersistentID(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const size_t digits = text.size() - i;
  // Sixteen digits fill 64 bits, so the shift below loses nothing. "1F" gives 1, then 1 * 16 + 15
  // = 31.
  if (digits == 0 || digits > 16) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const int d = hexDigitValue(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | uint64_t(d);
  }
  return value;
}

}  // namespace orvalis
