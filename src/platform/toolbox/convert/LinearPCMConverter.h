#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/AudioStreamBasicDescription.h"
#include "platform/toolbox/convert/ConvertStatus.h"

namespace orvalis {

// Dither applied where samples are quantised to integers; the values are the
// ones the format converters pass through.
enum class DitherAlgorithm : uint32_t {
  none = 0,
  // Triangular probability density, +-1 LSB, independent per sample.
  tpdf = 1,
  // The same dither inside an error-feedback loop that moves the noise
  // toward high frequencies.
  noiseShaping = 2,
};

// Where one sample sits in its container; derived from a stream-format record.
struct PCMSampleLayout {
  enum class Kind : uint8_t { signedInteger, float32, float64 };
  Kind kind = Kind::signedInteger;
  uint32_t channels = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t containerBytes = 0;
  uint32_t validBits = 0;
  // Left shift of the value inside its container: non-zero only for integers
  // aligned high in a wider container.
  uint32_t shift = 0;
  bool bigEndian = false;

  // Any thread. False for anything this layer does not read or write:
  // another format ID, non-interleaved or unsigned samples, containers that
  // are not whole bytes, floats other than 32 and 64 bits.
  static bool fromDescription(const AudioStreamBasicDescription& format, PCMSampleLayout& layout);
};

// Converts interleaved linear PCM from one layout to another with the same
// channels and rate: 64- or 32-bit floats and signed integers of 8 to 32 bits,
// packed or in wider containers aligned high or low, either byte order.
// Floats become integers by rounding to nearest and clipping at full scale
// (-1.0 .. +1.0 spans 2^bits steps); integers become floats exactly. With a
// dither algorithm set, the value is quantised at the dither bit depth (the
// output's bits unless set) and dithered there.
//
// One thread at a time uses a converter (the preout worker); distinct
// converters are independent.
class LinearPCMConverter final {
 public:
  // Any thread. ok and a converter, or formatNotSupported.
  static ConvertStatus create(const AudioStreamBasicDescription& input,
                              const AudioStreamBasicDescription& output,
                              std::unique_ptr<LinearPCMConverter>& converter);

  LinearPCMConverter(const LinearPCMConverter&) = delete;
  LinearPCMConverter& operator=(const LinearPCMConverter&) = delete;
  ~LinearPCMConverter();

  // The converter's thread. badPropertyValue for an unknown algorithm.
  ConvertStatus setDithering(uint32_t algorithm);
  // The converter's thread. Bits 1..32 and at most the output's bits when it
  // is an integer format; anything else is badPropertyValue and leaves the
  // setting as it was, so a depth of 0 can never scale the dither to infinity.
  ConvertStatus setDitherBitDepth(uint32_t bits);
  DitherAlgorithm dithering() const { return dither_; }
  uint32_t ditherBitDepth() const { return ditherBits_; }

  // Any thread. Output bytes for inputBytes of input; badInputSize when the
  // input is not whole frames.
  ConvertStatus calculateOutputBufferSize(uint32_t inputBytes, uint32_t& outputBytes) const;

  // The converter's thread. Converts inputBytes of whole frames; outputBytes
  // holds the capacity on entry and the bytes written on return. Allocates
  // nothing.
  ConvertStatus convertBuffer(const void* input, uint32_t inputBytes, void* output, uint32_t& outputBytes);

  // Whether convertBufferWithSampleOffsets serves: native doubles to
  // integers, without the converter's own dither.
  bool offsetsSamples() const;
  // The converter's thread. As convertBuffer, after adding offsets[i] to
  // sample i (frames × channels of them) and clipping the sums to full
  // scale (±1.0), in the same pass over the samples; formatNotSupported
  // where offsetsSamples() is false.
  ConvertStatus convertBufferWithSampleOffsets(const double* input, uint32_t inputBytes,
                                               const double* offsets, void* output, uint32_t& outputBytes);

  // The converter's thread. Restarts the dither's generator (tests make runs
  // repeatable with it); converters are seeded distinctly otherwise.
  void seedDither(uint64_t seed);

  const PCMSampleLayout& inputLayout() const { return in_; }
  const PCMSampleLayout& outputLayout() const { return out_; }

  // Error-feedback coefficients used at a rate: the 5-tap E-weighted filter
  // of Lipshitz, Wannamaker and Vanderkooy, "Minimally Audible Noise Shaping"
  // (JAES 39(11), 1991) for rates up to 50 kHz, where it was designed for;
  // the second-order (1 - z^-1)^2 shaper above, whose noise stays above the
  // audible band there.
  static std::vector<double> noiseShapingCoefficients(double sampleRate);

  // Samples processed per inner block (frames × channels at most this).
  static constexpr size_t kBlockSamples = 1024;
  static constexpr uint32_t kMaxChannels = 64;

  // The encoder and decoder entry points; public only for their tables.
  using EncodeFn = void (*)(LinearPCMConverter&, const double*, size_t frames, uint8_t*);
  using DecodeFn = void (*)(const PCMSampleLayout&, const uint8_t*, size_t samples, double*);

 private:
  LinearPCMConverter(const PCMSampleLayout& in, const PCMSampleLayout& out, double sampleRate);
  void chooseEncoder();

  // Taps: the error-feedback filter's length for noise shaping, else 0.
  template <uint32_t C, bool BE, DitherAlgorithm D, size_t Taps>
  static void encodeInteger(LinearPCMConverter& self, const double* in, size_t frames, uint8_t* out);
  template <bool Double, bool BE, DitherAlgorithm D, size_t Taps>
  static void encodeFloat(LinearPCMConverter& self, const double* in, size_t frames, uint8_t* out);
  template <uint32_t C, bool BE>
  static EncodeFn integerEncoder(DitherAlgorithm d, size_t taps);
  template <bool Double, bool BE>
  static EncodeFn floatEncoder(DitherAlgorithm d, size_t taps);
  // Dithers (noise-shaped where asked) and rounds `frames` frames of one
  // block (at most kBlockSamples samples) scaled by `scale`, the unclipped
  // results into q.
  template <DitherAlgorithm D, size_t Taps>
  void quantiseBlock(const double* in, size_t frames, double scale, double* q);
  // quantiseBlock() over any number of frames, block by block, each
  // block's values clipped to the integer range of `scale` and handed to
  // store(q, samples).
  template <DitherAlgorithm D, size_t Taps, class Store>
  void quantiseClipped(const double* in, size_t frames, double scale, Store&& store);

  static uint64_t nextRandom(uint64_t& state) {
    // xorshift64*: a third of drand48's cost per value, ample for dither.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }

  PCMSampleLayout in_;
  PCMSampleLayout out_;
  double sampleRate_ = 0;
  DitherAlgorithm dither_ = DitherAlgorithm::none;
  // 0 until set: the output's bits for integers, no dither for floats.
  uint32_t ditherBits_ = 0;
  EncodeFn encode_ = nullptr;
  DecodeFn decode_ = nullptr;
  uint64_t rng_ = 0;
  // During convertBufferWithSampleOffsets: the offsets of the samples.
  const double* sampleOffsets_ = nullptr;
  // Noise shaping: coefficients and, per channel, the last errors (newest first).
  std::vector<double> shaping_;
  std::vector<std::array<double, 8>> errors_;
};

}  // namespace orvalis
