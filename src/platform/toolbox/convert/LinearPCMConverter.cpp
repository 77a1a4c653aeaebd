#include "platform/toolbox/convert/LinearPCMConverter.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

namespace orvalis {

namespace {

// Infinities are held far outside every scale and NaN is taken as silence, so
// the conversion to an integer is always defined.
inline double boundForRounding(double v) {
  // The limit is far above the largest integer scale, 2^31, so overloads still reach the clipping
  // step, yet it fits lrint's 64-bit result and stays below the 2^51 that roundBounded needs.
  constexpr double kLimit = 1099511627776.0;  // 2^40
  // Only NaN differs from itself.
  v = v == v ? v : 0.0;
  v = v > kLimit ? kLimit : v;
  return v < -kLimit ? -kLimit : v;
}

// Round to nearest (even) for |v| < 2^51 in two additions, without leaving
// the floating-point unit: shorter than a round trip through an integer
// register inside the noise shaper's feedback loop. Exact in IEEE double
// arithmetic as long as nothing reassociates it (no -ffast-math here).
inline double roundBounded(double v) {
  // Between 2^52 and 2^53 neighbouring doubles are 1 apart, so the addition itself does the
  // rounding: 2.7 gives 6755399441055747, and subtracting leaves 3. The extra half of 2^52 keeps
  // the sum in that range for negative v too.
  constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52
  return (v + kMagic) - kMagic;
}

uint32_t byteSwap32(uint32_t v) {
  return __builtin_bswap32(v);
}
uint64_t byteSwap64(uint64_t v) {
  return __builtin_bswap64(v);
}

// Writes the low C bytes of w and drops the rest, which is right for two's complement: -2 in three
// bytes is FE FF FF little-endian and FF FF FE big-endian. memcpy is used because samples need not
// be aligned. The swaps for big-endian output assume a little-endian host.
template <uint32_t C, bool BE>
inline void storeWord(uint8_t* p, uint32_t w) {
  if constexpr (C == 4) {
    if constexpr (BE) w = byteSwap32(w);
    std::memcpy(p, &w, 4);
  } else if constexpr (C == 3) {
    if constexpr (BE) {
      p[0] = uint8_t(w >> 16);
      p[1] = uint8_t(w >> 8);
      p[2] = uint8_t(w);
    } else {
      p[0] = uint8_t(w);
      p[1] = uint8_t(w >> 8);
      p[2] = uint8_t(w >> 16);
    }
  } else if constexpr (C == 2) {
    uint16_t h = uint16_t(w);
    if constexpr (BE) h = __builtin_bswap16(h);
    std::memcpy(p, &h, 2);
  } else {
    p[0] = uint8_t(w);
  }
}

// The counterpart of storeWord. The upper bytes come back as zero, so the caller must extend the
// sign.
template <uint32_t C, bool BE>
inline uint32_t loadWord(const uint8_t* p) {
  if constexpr (C == 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (BE) w = byteSwap32(w);
    return w;
  } else if constexpr (C == 3) {
    if constexpr (BE) return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
  } else if constexpr (C == 2) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    if constexpr (BE) h = __builtin_bswap16(h);
    return h;
  } else {
    return p[0];
  }
}

// Sign-extends the low `bits` bits of w.
inline int32_t signExtend(uint32_t w, uint32_t bits) {
  // The sign bit is moved to the top and then copied down: 0x800000 with 24 bits goes up by 8 to
  // 0x80000000 and comes back as -8388608. bits must be 1 to 32, since 0 would shift by the full
  // width.
  const uint32_t up = 32 - bits;
  return int32_t(w << up) >> up;
}

template <uint32_t C, bool BE>
void decodeInteger(const PCMSampleLayout& l, const uint8_t* in, size_t samples, double* out) {
  // With 16 valid bits the divisor is 32768, so -32768 becomes -1.0 and 32767 stays just below
  // 1.0.
  const double scale = 1.0 / std::ldexp(1.0, int(l.validBits) - 1);
  for (size_t i = 0; i < samples; ++i, in += C) {
    // Take 24 valid bits in four bytes. Aligned high, 0x40000000 shifted down by 8 is 0x400000,
    // which scales to 0.5. Aligned low, 0x00800000 has bit 23 set and becomes -1.0. When the
    // sample fills its container the second extension changes nothing.
    int32_t s = signExtend(loadWord<C, BE>(in), C * 8);
    // Aligned high: drop the padding below; aligned low: the padding above
    // is ignored and the valid bits carry their own sign.
    s = l.shift ? (s >> l.shift) : signExtend(uint32_t(s), l.validBits);
    out[i] = double(s) * scale;
  }
}

// The bytes are swapped while they are still an integer, so a reversed pattern is never handled as
// a float. Values beyond full scale and NaN pass through; the encoder deals with them.
template <bool BE>
void decodeFloat32(const PCMSampleLayout&, const uint8_t* in, size_t samples, double* out) {
  for (size_t i = 0; i < samples; ++i, in += 4) {
    uint32_t w;
    std::memcpy(&w, in, 4);
    if constexpr (BE) w = byteSwap32(w);
    float f;
    std::memcpy(&f, &w, 4);
    out[i] = f;
  }
}

template <bool BE>
void decodeFloat64(const PCMSampleLayout&, const uint8_t* in, size_t samples, double* out) {
  for (size_t i = 0; i < samples; ++i, in += 8) {
    uint64_t w;
    std::memcpy(&w, in, 8);
    if constexpr (BE) w = byteSwap64(w);
    std::memcpy(&out[i], &w, 8);
  }
}

template <bool BE>
LinearPCMConverter::DecodeFn integerDecoder(uint32_t containerBytes) {
  switch (containerBytes) {
    case 1:
      return &decodeInteger<1, BE>;
    case 2:
      return &decodeInteger<2, BE>;
    case 3:
      return &decodeInteger<3, BE>;
    // fromDescription admits no integer container above four bytes, so this case is exactly four.
    default:
      return &decodeInteger<4, BE>;
  }
}

LinearPCMConverter::DecodeFn chooseDecoder(const PCMSampleLayout& l) {
  switch (l.kind) {
    case PCMSampleLayout::Kind::float64:
      return l.bigEndian ? &decodeFloat64<true> : &decodeFloat64<false>;
    case PCMSampleLayout::Kind::float32:
      return l.bigEndian ? &decodeFloat32<true> : &decodeFloat32<false>;
    case PCMSampleLayout::Kind::signedInteger:
      break;
  }
  return l.bigEndian ? integerDecoder<true>(l.containerBytes) : integerDecoder<false>(l.containerBytes);
}

uint64_t freshSeed() {
  // Distinct per converter and per run; dither needs no stronger source.
  static std::atomic<uint64_t> counter{0};
  // The clock separates runs, and the counter separates converters made within the same tick. The
  // shifts and multiplications then spread small differences over all 64 bits.
  const uint64_t t = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t z = t + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The generator never starts from zero; seedDither keeps the same rule.
  return z ? z : 0x1234567887654321ull;
}

}  // namespace

// Fills l only on success, so a refused format leaves the caller's layout untouched.
bool PCMSampleLayout::fromDescription(const AudioStreamBasicDescription& f, PCMSampleLayout& l) {
  if (f.mFormatID != kAudioFormatLinearPCM) return false;
  // The loops expect the samples of a frame side by side, which separate channel buffers would not
  // give.
  if (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) return false;
  if (f.mChannelsPerFrame == 0 || f.mFramesPerPacket != 1) return false;
  if (f.mBytesPerFrame == 0 || f.mBytesPerPacket != f.mBytesPerFrame) return false;
  if (f.mBytesPerFrame % f.mChannelsPerFrame != 0) return false;
  PCMSampleLayout r;
  r.channels = f.mChannelsPerFrame;
  r.bytesPerFrame = f.mBytesPerFrame;
  r.containerBytes = f.mBytesPerFrame / f.mChannelsPerFrame;
  r.validBits = f.mBitsPerChannel;
  r.bigEndian = (f.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
  if (f.mFormatFlags & kAudioFormatFlagIsFloat) {
    if (f.mBitsPerChannel == 32 && r.containerBytes == 4) {
      r.kind = Kind::float32;
    } else if (f.mBitsPerChannel == 64 && r.containerBytes == 8) {
      r.kind = Kind::float64;
    } else {
      return false;
    }
  } else {
    if (!(f.mFormatFlags & kAudioFormatFlagIsSignedInteger)) return false;
    // The lower limit applies to the valid bits, not the container: 20 bits in three bytes pass,
    // while 7 bits in one byte do not.
    if (r.containerBytes > 4 || r.validBits < 8 || r.validBits > r.containerBytes * 8) return false;
    r.kind = Kind::signedInteger;
    if (r.validBits < r.containerBytes * 8) {
      // Packed samples fill their bytes; a narrower sample needs a container.
      if (f.mFormatFlags & kAudioFormatFlagIsPacked) return false;
      // Here 24 bits in four bytes give a shift of 8. Without the flag the shift stays 0, which
      // the decoder and encoder take as aligned low.
      if (f.mFormatFlags & kAudioFormatFlagIsAlignedHigh) r.shift = r.containerBytes * 8 - r.validBits;
    }
  }
  l = r;
  return true;
}

// On failure converter keeps what it held; on success its previous object is destroyed.
ConvertStatus LinearPCMConverter::create(const AudioStreamBasicDescription& input,
                                         const AudioStreamBasicDescription& output,
                                         std::unique_ptr<LinearPCMConverter>& converter) {
  PCMSampleLayout in, out;
  if (!PCMSampleLayout::fromDescription(input, in) || !PCMSampleLayout::fromDescription(output, out)) {
    return ConvertStatus::formatNotSupported;
  }
  if (in.channels != out.channels || in.channels > kMaxChannels) return ConvertStatus::formatNotSupported;
  // This layer converts layouts only; a rate change needs a resampler.
  if (input.mSampleRate != 0 && output.mSampleRate != 0 && input.mSampleRate != output.mSampleRate) {
    return ConvertStatus::formatNotSupported;
  }
  // A rate of 0 means unspecified, so the other side's rate stands in. It serves to choose the
  // noise-shaping filter.
  const double rate = output.mSampleRate != 0 ? output.mSampleRate : input.mSampleRate;
  converter.reset(new LinearPCMConverter(in, out, rate));
  return ConvertStatus::ok;
}

LinearPCMConverter::LinearPCMConverter(const PCMSampleLayout& in, const PCMSampleLayout& out,
                                       double sampleRate)
    : in_(in), out_(out), sampleRate_(sampleRate), rng_(freshSeed()), errors_(out.channels) {
  for (auto& e : errors_) e.fill(0.0);
  // The decoder depends on the input layout alone and is chosen once. The encoder also depends on
  // the dither settings and is chosen again when they change.
  decode_ = chooseDecoder(in_);
  chooseEncoder();
}

LinearPCMConverter::~LinearPCMConverter() = default;

std::vector<double> LinearPCMConverter::noiseShapingCoefficients(double sampleRate) {
  // The number of coefficients must be 5 or 2, because the encoders are built for those two
  // lengths and any other count would run as 2. Rates such as 44100 and 48000 take the first set;
  // 96000, and an unknown rate of 0, take the second.
  if (sampleRate > 0 && sampleRate <= 50000) return {2.033, -2.165, 1.959, -1.590, 0.6149};
  // With two past errors this gives e[n] - 2e[n-1] + e[n-2], which cancels a constant error and so
  // pushes the noise away from low frequencies.
  return {2.0, -1.0};
}

ConvertStatus LinearPCMConverter::setDithering(uint32_t algorithm) {
  if (algorithm > uint32_t(DitherAlgorithm::noiseShaping)) return ConvertStatus::badPropertyValue;
  dither_ = DitherAlgorithm(algorithm);
  // Must precede chooseEncoder(), which reads the filter length from shaping_.
  shaping_ = dither_ == DitherAlgorithm::noiseShaping ? noiseShapingCoefficients(sampleRate_)
                                                      : std::vector<double>{};
  // The old errors belong to another filter and would be fed back as a burst of false correction.
  for (auto& e : errors_) e.fill(0.0);
  chooseEncoder();
  return ConvertStatus::ok;
}

ConvertStatus LinearPCMConverter::setDitherBitDepth(uint32_t bits) {
  if (bits < 1 || bits > 32) return ConvertStatus::badPropertyValue;
  // encodeInteger subtracts this depth from the valid bits in unsigned arithmetic, so a greater
  // depth would wrap to a huge shift. For 24-bit output, 16 is accepted and 32 is not.
  if (out_.kind == PCMSampleLayout::Kind::signedInteger && bits > out_.validBits) {
    return ConvertStatus::badPropertyValue;
  }
  ditherBits_ = bits;
  chooseEncoder();
  return ConvertStatus::ok;
}

void LinearPCMConverter::seedDither(uint64_t seed) {
  rng_ = seed ? seed : 0x1234567887654321ull;
  // Without this, output after reseeding would still depend on earlier audio, and equal seeds
  // would not give equal results.
  for (auto& e : errors_) e.fill(0.0);
}

ConvertStatus LinearPCMConverter::calculateOutputBufferSize(uint32_t inputBytes,
                                                            uint32_t& outputBytes) const {
  if (inputBytes % in_.bytesPerFrame != 0) return ConvertStatus::badInputSize;
  // The product is formed in 64 bits because frames can grow: 400 bytes of 16-bit stereo are 100
  // frames and become 800 bytes of 32-bit stereo, but near 4 GiB the result no longer fits and is
  // refused.
  const uint64_t bytes = uint64_t(inputBytes / in_.bytesPerFrame) * out_.bytesPerFrame;
  if (bytes > UINT32_MAX) return ConvertStatus::badInputSize;
  outputBytes = uint32_t(bytes);
  return ConvertStatus::ok;
}

namespace {

// The shaping coefficients as a fixed array the loops keep in registers.
template <size_t Taps>
std::array<double, 8> coefficients(const std::vector<double>& shaping) {
  std::array<double, 8> h{};
  // Unused places stay 0, whichever of the two lengths is shorter.
  for (size_t k = 0; k < Taps && k < shaping.size(); ++k) h[k] = shaping[k];
  return h;
}

}  // namespace

namespace {

// Plain quantisation of n samples to integers of the scale's range: scaled,
// NaN taken as silence, clipped, rounded to nearest (even). Clipping to the
// integer bounds before rounding gives what rounding then clipping gives,
// and the addition of 1.5 * 2^52 rounds exactly as lrint does in the
// default mode for these magnitudes; unlike lrint, the loop vectorises.
// With `offsets`, offsets[i] is first added to sample i and the sum clipped
// to full scale (±1.0), in the same pass.
inline void quantisePlain(const double* in, const double* offsets, size_t n, double scale, double lo,
                          double hi, int32_t* w) {
  constexpr double kMagic = 6755399441055744.0;
  const auto one = [&](double v) {
    v *= scale;
    v = v == v ? v : 0.0;
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    return int32_t((v + kMagic) - kMagic);
  };
  if (offsets == nullptr) {
    for (size_t i = 0; i < n; ++i) w[i] = one(in[i]);
    return;
  }
  // In steps through a block that stays in the first-level cache: the
  // compiler vectorises the parts, not the whole in one loop.
  double sums[LinearPCMConverter::kBlockSamples];
  for (size_t done = 0; done < n;) {
    const size_t m = std::min(n - done, LinearPCMConverter::kBlockSamples);
    for (size_t i = 0; i < m; ++i) {
      const double t = in[done + i] + offsets[done + i];
      sums[i] = t < -1.0 ? -1.0 : t;
    }
    for (size_t i = 0; i < m; ++i) sums[i] = sums[i] > 1.0 ? 1.0 : sums[i];
    for (size_t i = 0; i < m; ++i) w[done + i] = one(sums[i]);
    done += m;
  }
}

}  // namespace

namespace {

using Pair = double __attribute__((vector_size(16)));

inline Pair boundPair(Pair v) {
  constexpr double kLimit = 1099511627776.0;  // 2^40, as boundForRounding
  const Pair zero = {0.0, 0.0}, top = {kLimit, kLimit}, bottom = -top;
  v = v == v ? v : zero;
  v = v > top ? top : v;
  return v < bottom ? bottom : v;
}

// Stereo noise shaping with both channels' loops in one register pair: the
// very operations of quantiseBlock's loop for any channel count on each
// lane, so the values are the same, in half the instructions. `d` holds the block's dither values in sample
// order; q receives the unclipped quantised values.
template <size_t Taps>
inline void shapePairs(const double* in, const double* d, size_t frames, double scale, const double* h,
                       Pair* e, double* q) {
  constexpr double kMagic = 6755399441055744.0;
  const Pair magic = {kMagic, kMagic};
  const Pair s = {scale, scale};
  for (size_t f = 0; f < frames; ++f) {
    Pair v, r;
    std::memcpy(&v, in + 2 * f, sizeof v);
    std::memcpy(&r, d + 2 * f, sizeof r);
    const Pair bounded = boundPair(v * s);
    const Pair vd = bounded + r;
    Pair feedback = {0.0, 0.0};
    for (size_t k = 0; k < Taps; ++k) feedback += h[k] * e[k];
    const Pair x = (vd - feedback + magic) - magic;
    for (size_t k = Taps - 1; k > 0; --k) e[k] = e[k - 1];
    e[0] = x - (bounded - feedback);
    std::memcpy(q + 2 * f, &x, sizeof x);
  }
}

}  // namespace

template <DitherAlgorithm D, size_t Taps>
void LinearPCMConverter::quantiseBlock(const double* in, size_t frames, double scale, double* q) {
  const uint32_t channels = out_.channels;
  const size_t samples = frames * channels;
  // The generator is serial: its raw values first, everything after in
  // passes the compiler vectorises.
  uint64_t raw[kBlockSamples];
  uint64_t rng = rng_;
  for (size_t i = 0; i < samples; ++i) raw[i] = nextRandom(rng);
  rng_ = rng;
  // Triangular dither over (-1, 1), the sum of two uniforms minus one: each
  // half of a raw value as a double, exactly, by placing it under the
  // exponent of 2^52.
  double d[kBlockSamples];
  for (size_t i = 0; i < samples; ++i) {
    constexpr uint64_t kExponent = 0x4330000000000000ull;
    constexpr double kTwo52 = 4503599627370496.0;
    constexpr double k = 1.0 / 4294967296.0;
    const uint64_t hiBits = kExponent | (raw[i] >> 32), loBits = kExponent | (raw[i] & 0xffffffffu);
    double hiPart, loPart;
    std::memcpy(&hiPart, &hiBits, 8);
    std::memcpy(&loPart, &loBits, 8);
    d[i] = (hiPart - kTwo52) * k + (loPart - kTwo52) * k - 1.0;
  }
  if constexpr (D == DitherAlgorithm::tpdf || Taps == 0) {
    // What dither, rounding then the clip give: clipping to the integer bounds
    // before rounding gives what rounding then clipping gives, and it holds
    // NaN and infinities as the bound for rounding would.
    constexpr double kMagic = 6755399441055744.0;
    const double lo = -scale, hi = scale - 1.0;
    for (size_t i = 0; i < samples; ++i) {
      double v = in[i] * scale + d[i];
      v = v == v ? v : 0.0;
      v = v < lo ? lo : v;
      v = v > hi ? hi : v;
      q[i] = (v + kMagic) - kMagic;
    }
  } else if (channels == 2) {
    const auto h = coefficients<Taps>(shaping_);
    Pair e[Taps];
    for (size_t k = 0; k < Taps; ++k) e[k] = Pair{errors_[0][k], errors_[1][k]};
    shapePairs<Taps>(in, d, frames, scale, h.data(), e, q);
    for (size_t k = 0; k < Taps; ++k) {
      errors_[0][k] = e[k][0];
      errors_[1][k] = e[k][1];
    }
  } else {
    const auto h = coefficients<Taps>(shaping_);
    for (size_t f = 0, i = 0; f < frames; ++f) {
      for (uint32_t c = 0; c < channels; ++c, ++i) {
        // The input is bounded first so the rounding stays exact. The error
        // is taken before clipping: it stays within 1.5 steps, so a clipped
        // peak cannot drive the loop unstable.
        double* e = errors_[c].data();
        const double bounded = boundForRounding(in[i] * scale);
        const double vd = bounded + d[i];
        double feedback = 0;
        for (size_t k = 0; k < Taps; ++k) feedback += h[k] * e[k];
        const double x = roundBounded(vd - feedback);
        for (size_t k = Taps - 1; k > 0; --k) e[k] = e[k - 1];
        e[0] = x - (bounded - feedback);
        q[i] = x;
      }
    }
  }
}

template <DitherAlgorithm D, size_t Taps, class Store>
void LinearPCMConverter::quantiseClipped(const double* in, size_t frames, double scale, Store&& store) {
  const uint32_t channels = out_.channels;
  const double lo = -scale, hi = scale - 1.0;
  const size_t blockFrames = kBlockSamples / channels;
  double q[kBlockSamples];
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min(blockFrames, frames - done);
    const size_t samples = n * channels;
    quantiseBlock<D, Taps>(in + done * channels, n, scale, q);
    for (size_t i = 0; i < samples; ++i) {
      const double v = q[i] < lo ? lo : q[i];
      q[i] = v > hi ? hi : v;
    }
    store(q, samples);
    done += n;
  }
}

template <uint32_t C, bool BE, DitherAlgorithm D, size_t Taps>
void LinearPCMConverter::encodeInteger(LinearPCMConverter& self, const double* in, size_t frames,
                                       uint8_t* out) {
  const uint32_t outBits = self.out_.validBits;
  if constexpr (D == DitherAlgorithm::none) {
    // Quantised in blocks into words, then stored at the container's width.
    const double scale = std::ldexp(1.0, int(outBits) - 1);
    const uint32_t up = self.out_.shift;
    const uint32_t channels = self.out_.channels;
    const double* offsets = self.sampleOffsets_;
    int32_t words[kBlockSamples];
    const size_t blockFrames = kBlockSamples / channels;
    for (size_t done = 0; done < frames;) {
      const size_t n = std::min(blockFrames, frames - done);
      const size_t samples = n * channels;
      quantisePlain(in + done * channels, offsets ? offsets + done * channels : nullptr, samples, scale,
                    -scale, scale - 1.0, words);
      if constexpr (C == 4 && !BE) {
        for (size_t i = 0; i < samples; ++i) {
          const uint32_t x = uint32_t(words[i]) << up;
          std::memcpy(out + 4 * i, &x, 4);
        }
      } else {
        for (size_t i = 0; i < samples; ++i) storeWord<C, BE>(out + C * i, uint32_t(words[i]) << up);
      }
      out += C * samples;
      done += n;
    }
    return;
  }
  const uint32_t bits = self.ditherBits_ ? self.ditherBits_ : outBits;
  const double scale = std::ldexp(1.0, int(bits) - 1);
  const uint32_t up = (outBits - bits) + self.out_.shift;
  // Dither, quantisation, clipping and the store in one pass of blocks that
  // stay in the first-level cache.
  self.quantiseClipped<D, Taps>(in, frames, scale, [&](const double* q, size_t samples) {
    if constexpr (C == 4 && !BE) {
      for (size_t i = 0; i < samples; ++i) {
        const uint32_t x = uint32_t(int32_t(q[i])) << up;
        std::memcpy(out + 4 * i, &x, 4);
      }
    } else {
      for (size_t i = 0; i < samples; ++i) storeWord<C, BE>(out + C * i, uint32_t(int32_t(q[i])) << up);
    }
    out += C * samples;
  });
}

template <bool Double, bool BE, DitherAlgorithm D, size_t Taps>
void LinearPCMConverter::encodeFloat(LinearPCMConverter& self, const double* in, size_t frames,
                                     uint8_t* out) {
  // n values, each divided by `scale`, in the output's float layout.
  const auto store = [&](const double* v, size_t n, double scale) {
    for (size_t i = 0; i < n; ++i) {
      const double x = v[i] / scale;
      if constexpr (Double) {
        uint64_t w;
        std::memcpy(&w, &x, 8);
        if constexpr (BE) w = byteSwap64(w);
        std::memcpy(out + 8 * i, &w, 8);
      } else {
        const float f = float(x);
        uint32_t w;
        std::memcpy(&w, &f, 4);
        if constexpr (BE) w = byteSwap32(w);
        std::memcpy(out + 4 * i, &w, 4);
      }
    }
    out += (Double ? 8 : 4) * n;
  };
  if constexpr (D != DitherAlgorithm::none) {
    if (self.ditherBits_ != 0) {
      const double scale = std::ldexp(1.0, int(self.ditherBits_) - 1);
      self.quantiseClipped<D, Taps>(in, frames, scale,
                                    [&](const double* q, size_t samples) { store(q, samples, scale); });
      return;
    }
  }
  store(in, frames * self.out_.channels, 1.0);
}

template <uint32_t C, bool BE>
LinearPCMConverter::EncodeFn LinearPCMConverter::integerEncoder(DitherAlgorithm d, size_t taps) {
  using A = DitherAlgorithm;
  switch (d) {
    case A::tpdf:
      return &encodeInteger<C, BE, A::tpdf, 0>;
    case A::noiseShaping:
      // The second set of coefficients has two entries, so every length other than 5 means 2.
      return taps == 5 ? &encodeInteger<C, BE, A::noiseShaping, 5>
                       : &encodeInteger<C, BE, A::noiseShaping, 2>;
    case A::none:
      break;
  }
  return &encodeInteger<C, BE, A::none, 0>;
}

template <bool Double, bool BE>
LinearPCMConverter::EncodeFn LinearPCMConverter::floatEncoder(DitherAlgorithm d, size_t taps) {
  using A = DitherAlgorithm;
  switch (d) {
    case A::tpdf:
      return &encodeFloat<Double, BE, A::tpdf, 0>;
    case A::noiseShaping:
      return taps == 5 ? &encodeFloat<Double, BE, A::noiseShaping, 5>
                       : &encodeFloat<Double, BE, A::noiseShaping, 2>;
    case A::none:
      break;
  }
  return &encodeFloat<Double, BE, A::none, 0>;
}

// Turns the run-time layout and dither settings into one function pointer. It must run again after
// any change to dither_ or shaping_, or the old instance would go on with the wrong filter length.
void LinearPCMConverter::chooseEncoder() {
  const bool be = out_.bigEndian;
  switch (out_.kind) {
    case PCMSampleLayout::Kind::float64:
      encode_ = be ? floatEncoder<true, true>(dither_, shaping_.size())
                   : floatEncoder<true, false>(dither_, shaping_.size());
      return;
    case PCMSampleLayout::Kind::float32:
      encode_ = be ? floatEncoder<false, true>(dither_, shaping_.size())
                   : floatEncoder<false, false>(dither_, shaping_.size());
      return;
    case PCMSampleLayout::Kind::signedInteger:
      break;
  }
  switch (out_.containerBytes) {
    case 1:
      encode_ = be ? integerEncoder<1, true>(dither_, shaping_.size())
                   : integerEncoder<1, false>(dither_, shaping_.size());
      break;
    case 2:
      encode_ = be ? integerEncoder<2, true>(dither_, shaping_.size())
                   : integerEncoder<2, false>(dither_, shaping_.size());
      break;
    case 3:
      encode_ = be ? integerEncoder<3, true>(dither_, shaping_.size())
                   : integerEncoder<3, false>(dither_, shaping_.size());
      break;
    default:
      encode_ = be ? integerEncoder<4, true>(dither_, shaping_.size())
                   : integerEncoder<4, false>(dither_, shaping_.size());
      break;
  }
}

bool LinearPCMConverter::offsetsSamples() const {
  return dither_ == DitherAlgorithm::none && out_.kind == PCMSampleLayout::Kind::signedInteger &&
         in_.kind == PCMSampleLayout::Kind::float64 && !in_.bigEndian;
}

ConvertStatus LinearPCMConverter::convertBufferWithSampleOffsets(const double* input, uint32_t inputBytes,
                                                                 const double* offsets, void* output,
                                                                 uint32_t& outputBytes) {
  if (!offsetsSamples() || reinterpret_cast<uintptr_t>(input) % alignof(double) != 0)
    return ConvertStatus::formatNotSupported;
  sampleOffsets_ = offsets;
  const ConvertStatus status = convertBuffer(input, inputBytes, output, outputBytes);
  sampleOffsets_ = nullptr;
  return status;
}

// outputBytes is the capacity on entry and the bytes written on success. All checks come before
// the first sample, so a refused call leaves it, the output and the dither state unchanged. Empty
// input succeeds with 0 bytes. The buffers must not overlap when frames grow, since writing a
// block would destroy input not yet read.
ConvertStatus LinearPCMConverter::convertBuffer(const void* input, uint32_t inputBytes, void* output,
                                                uint32_t& outputBytes) {
  uint32_t needed = 0;
  if (const ConvertStatus s = calculateOutputBufferSize(inputBytes, needed); s != ConvertStatus::ok) return s;
  if (needed > outputBytes) return ConvertStatus::outputTooSmall;
  const size_t frames = inputBytes / in_.bytesPerFrame;
  const auto* src = static_cast<const uint8_t*>(input);
  auto* dst = static_cast<uint8_t*>(output);
  // Aligned little-endian doubles are already what the encoder reads, so they skip the scratch
  // copy; misaligned ones must not be read through a double pointer and take the slower way.
  const bool nativeDoubles = in_.kind == PCMSampleLayout::Kind::float64 && !in_.bigEndian &&
                             (reinterpret_cast<uintptr_t>(src) % alignof(double)) == 0;
  if (nativeDoubles) {
    encode_(*this, reinterpret_cast<const double*>(src), frames, dst);
  } else {
    double scratch[kBlockSamples];
    // Whole frames only, so that every block starts at channel 0. kBlockSamples must be no smaller
    // than the channel count, which create() caps at kMaxChannels; otherwise this would be 0 and
    // the loop would never advance.
    const size_t blockFrames = kBlockSamples / in_.channels;
    for (size_t done = 0; done < frames;) {
      const size_t n = std::min(blockFrames, frames - done);
      decode_(in_, src + done * in_.bytesPerFrame, n * in_.channels, scratch);
      encode_(*this, scratch, n, dst + done * out_.bytesPerFrame);
      done += n;
    }
  }
  outputBytes = needed;
  return ConvertStatus::ok;
}

}  // namespace orvalis
