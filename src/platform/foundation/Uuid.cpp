/*
 * Draws sixteen random bytes, overwrites the bits that mark version and variant, and prints them
 * as hyphenated hex.
 */
#include "platform/foundation/Uuid.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace orvalis {

std::string makeRandomUuid() {
  std::random_device entropy;  // the kernel's random source
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); i += 4) {
    const uint32_t v = entropy();
    for (size_t j = 0; j < 4; ++j) b[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  // Only the high nibble is replaced: 0xAB becomes 0x4B, so the third group starts with 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Room for 36 characters and the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace orvalis
