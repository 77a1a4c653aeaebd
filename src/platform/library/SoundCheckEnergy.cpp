/*
 * Turns two kinds of loudness tag text into a 32-bit energy figure. The hexadecimal form goes
 * through hexWord twice with a shared cursor; the decibel form goes through strtod_l and the
 * inverse of the decibel formula.
 */
#include "platform/library/SoundCheckEnergy.h"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/library/PersistentID.h"

namespace orvalis {

namespace {

locale_t cLocale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

std::optional<uint32_t> hexWord(std::string_view text, size_t* at) {
  size_t i = *at;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t value = 0;
  size_t digits = 0;
  // Reads up to nine digits, so an overlong run is refused below instead of being split into two
  // words. 64 bits hold the ninth.
  for (; i < text.size() && digits <= 8; ++i, ++digits) {
    const char c = text[i];
    const int d = hexDigitValue(c);
    if (d < 0) break;
    value = value << 4 | uint64_t(d);
  }
  if (digits == 0 || digits > 8) return std::nullopt;
  *at = i;
  return uint32_t(value);
}

}  // namespace

std::optional<uint32_t> energyFromITunNORM(std::string_view text) {
  size_t at = 0;
  const auto left = hexWord(text, &at);
  if (!left) return std::nullopt;
  const auto right = hexWord(text, &at);
  if (!right) return std::nullopt;
  // " 000003E8 000007D0" gives 1000 and 2000, so 2000.
  return std::max(*left, *right);
}

std::optional<uint32_t> energyFromReplayGain(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  // The fixed "C" locale keeps '.' as the decimal point whatever locale the process uses.
  const double gain = ::strtod_l(copy.c_str(), &end, cLocale());
  if (end == copy.c_str() || !std::isfinite(gain)) return std::nullopt;
  // The number, then nothing or its unit.
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0' &&
      !((end[0] == 'd' || end[0] == 'D') && (end[1] == 'b' || end[1] == 'B') && end[2] == '\0')) {
    return std::nullopt;
  }
  // -6.50 dB gives 1000 * 10^0.65, rounded to 4467.
  const double energy = std::round(1000.0 * std::pow(10.0, -gain / 10.0));
  // +40 dB gives 0.1, which rounds to 0, the "no value" mark, so 1 is the floor.
  if (!(energy >= 1.0)) return 1;
  // Also catches an infinite power; converting it to uint32_t would be undefined.
  if (energy > 4294967295.0) return 4294967295u;
  return uint32_t(energy);
}

}  // namespace orvalis
