#pragma once

#include <cmath>
#include <cstdint>

namespace orvalis::test {

// An output stage's view of a DoP sample, computed apart from the packer:
// the double as a 32-bit or 24-bit integer, rounded and clipped as an
// integer output without dither does it, then split into bytes.
struct DoPBytes {
  uint8_t marker;
  uint8_t first;
  uint8_t second;
  uint8_t low;  // 32-bit output only; must be 0
};

inline int64_t toInteger(double sample, int bits) {
  const double scale = std::ldexp(1.0, bits - 1);
  const double top = scale - 1;
  double v = std::nearbyint(sample * scale);
  if (v > top) v = top;
  if (v < -scale) v = -scale;
  return int64_t(v);
}

inline DoPBytes unpack32(double sample) {
  const uint32_t w = uint32_t(int32_t(toInteger(sample, 32)));
  return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
}

inline DoPBytes unpack24(double sample) {
  const uint32_t w = uint32_t(int32_t(toInteger(sample, 24))) & 0xFFFFFF;
  return {uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), 0};
}

}  // namespace orvalis::test
