// Speed of the resamplers and format converters, as x-realtime ("rt"
// counter: seconds of stereo audio handled per second of the converting
// thread's CPU time, read from CLOCK_THREAD_CPUTIME_ID). What is timed is
// what the player's thread pays: taking the input chunk from the pool,
// converting it and giving both chunks back; only filling the input with
// the signal (the reader's work) is left out.
//
//   SoxSRC/<in>/<out>       the chain filter (chunks from the pool, copies)
//   RawSoxr/<in>/<out>      libsoxr with the same settings, one soxr_process
//                           call per block through the platform handle
//   SoxTool/<in>/<out>      the sox command line (rate -v -b 99) on the same
//                           signal, 20 s raw doubles in and out of tmpfs
//   Convert/<layout>        192 kHz stereo through the format converters
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/CanonicalFormat.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverter.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverterPlugin.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioNoiseShapingFormatConverter.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioTPDFFormatConverter.h"
#include "platform/toolbox/convert/SoxrResampler.h"
#include "processing/SoxLinearSRC.h"
#include "processing/TPDFFormatConverter.h"

namespace orvalis {
namespace {

// Differences between two readings count only the calling thread's own work: time asleep, and work
// done by other threads, does not show. Both readings must therefore come from the same thread.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A chunk from the pool holding the signal; *cpu gets the thread's CPU time
// spent taking it, not the time spent filling it.
std::shared_ptr<AudioChunk> chunkOf(const std::vector<double>& signal, double* cpu) {
  // Added to *cpu rather than assigned, so the caller has to start it at zero for each iteration.
  const double t0 = threadCpuSeconds();
  // The capacity is in frames while the signal holds interleaved stereo samples, hence the half:
  // 88200 doubles ask for 44100 frames.
  auto chunk = AudioChunk::buildWithSampleCapacity(int64_t(signal.size() / 2));
  *cpu += threadCpuSeconds() - t0;
  std::memcpy(chunk->buffer(), signal.data(), signal.size() * sizeof(double));
  return chunk;
}

std::vector<double> musicLike(size_t frames, double rate) {
  std::vector<double> s(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    s[2 * i] = 0.4 * std::sin(2 * std::numbers::pi * 440 * t) +
               0.2 * std::sin(2 * std::numbers::pi * 3520 * t + 0.3);
    // The highest partial, 12 kHz, lies below half of the lowest rate used here (22.05 kHz), so
    // the signal does not alias at any of them.
    s[2 * i + 1] =
        0.3 * std::sin(2 * std::numbers::pi * 660 * t) + 0.1 * std::sin(2 * std::numbers::pi * 12000 * t);
  }
  return s;
}

// One resampler serves all iterations of a run: building it is not timed, and each chunk is handed
// to the same object as the one before.
void BM_SoxSRC(benchmark::State& state) {
  const double in = double(state.range(0)), out = double(state.range(1));
  auto src = SoxLinearSRC::buildWithInputRate(in, out);
  const size_t frames = size_t(in);  // one-second chunks, as the reader delivers
  const auto signal = musicLike(frames, in);
  for (auto _ : state) {
    double cpu = 0;
    auto chunk = chunkOf(signal, &cpu);
    // The clock starts again here, after the fill, so the memcpy in chunkOf falls between the two
    // timed stretches and is left out.
    const double t0 = threadCpuSeconds();
    auto result = src->applyWithCurrentChunk(std::move(chunk));
    // An empty result is accepted, and the iteration still counts as one second of input.
    if (result) {
      benchmark::DoNotOptimize(result->buffer());
      result->dispose();
    }
    // Read after the result is disposed of, so giving it back is part of the time. The cost of
    // taking the input chunk, gathered in cpu, is added to it.
    state.SetIterationTime(cpu + threadCpuSeconds() - t0);
  }
  // The rate is per iteration, and one iteration handles one second of audio: at 5 ms of CPU time
  // each, the counter shows 200.
  state.counters["rt"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RawSoxr(benchmark::State& state) {
  SoxrSettings settings;
  settings.inputRate = double(state.range(0));
  settings.outputRate = double(state.range(1));
  std::unique_ptr<SoxrResampler> soxr;
  SoxrResampler::create(settings, soxr);
  const size_t frames = size_t(settings.inputRate);
  const auto signal = musicLike(frames, settings.inputRate);
  // Room for one second at the output rate, allocated once and overwritten in each iteration, so
  // the loop has no allocation of its own. For 88200 Hz that is 176400 doubles, passed below as
  // 88200 frames.
  std::vector<double> out(2 * size_t(settings.outputRate));
  for (auto _ : state) {
    const double t0 = threadCpuSeconds();
    size_t produced = 0;
    soxr->process(signal.data(), frames, out.data(), out.size() / 2, produced);
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(threadCpuSeconds() - t0);
  }
  state.counters["rt"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SoxTool(benchmark::State& state) {
  // Asked before the 20 s signal is made, so a machine without the tool skips at once. The output
  // is discarded to keep it out of the report.
  if (std::system("sox --version > /dev/null 2>&1") != 0) {
    state.SkipWithError("the sox tool is not installed");
    return;
  }
  const int64_t in = state.range(0), out = state.range(1);
  constexpr double kSeconds = 20;
  const auto dir = std::filesystem::temp_directory_path();
  const auto input = dir / "orvalis-bench-sox-in.f64", output = dir / "orvalis-bench-sox-out.f64";
  const auto signal = musicLike(size_t(kSeconds * double(in)), double(in));
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // sox opens it. At 44100 Hz it holds 20 * 44100 * 2 samples of 8 bytes, 14112000 bytes.
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(signal.data()), long(signal.size() * 8));
  // Raw doubles carry no header, so the input's type, rate and channel count must be stated ahead
  // of its name. The output rate comes from the rate effect at the end.
  const std::string cmd = "sox -t f64 -r " + std::to_string(in) + " -c 2 " + input.string() + " -t f64 " +
                          output.string() + " rate -v -b 99 " + std::to_string(out);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox failed");
  }
  std::filesystem::remove(input);
  std::filesystem::remove(output);
  // One iteration converts the whole 20 s, so a run of half a second shows 40.
  state.counters["rt"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// Each pair is input rate, then output rate, read back as range(0) and range(1). Sharing the list
// keeps the three resampler benchmarks comparable row by row. It has two plain doublings and two
// fractional ratios, 640/147 (44100 to 192000) and 160/147 (44100 to 48000).
void ratePairs(benchmark::internal::Benchmark* b) {
  b->Args({44100, 88200})->Args({44100, 192000})->Args({96000, 192000})->Args({44100, 48000});
  b->Unit(benchmark::kMillisecond);
}

// Manual time makes the values given to SetIterationTime the base of the rate; without it the fill
// would count too.
BENCHMARK(BM_SoxSRC)->Apply(ratePairs)->UseManualTime();
BENCHMARK(BM_RawSoxr)->Apply(ratePairs)->UseManualTime();
// Wall time here, unlike the two above: the work happens in a child process, which this thread's
// CPU clock does not see. Starting the shell and the file traffic are therefore included.
BENCHMARK(BM_SoxTool)->Apply(ratePairs)->Iterations(3)->UseRealTime();

// bits is the number of valid bits in a sample, container the bytes it occupies. For 24 bits in 4
// bytes a stereo frame takes 8 bytes.
AudioStreamBasicDescription device(uint32_t bits, uint32_t container, uint32_t flags) {
  AudioStreamBasicDescription f;
  f.mSampleRate = 192000;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = flags;
  f.mBytesPerPacket = f.mBytesPerFrame = 2 * container;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = 2;
  f.mBitsPerChannel = bits;
  return f;
}

// The values travel as benchmark arguments and appear as numbers in the result names, so
// reordering either list changes what a name such as layout:2/dither:1 means.
enum Layout { kS16, kS24Packed, kS24In32Low, kS32, kFloat32 };
enum Dither { kPlain, kPlatformTpdf, kPlatformShaped, kOwnTpdf };

AudioStreamBasicDescription layout(int64_t l) {
  const uint32_t s = kAudioFormatFlagIsSignedInteger, p = s | kAudioFormatFlagIsPacked;
  switch (l) {
    case kS16:
      return device(16, 2, p);
    case kS24Packed:
      return device(24, 3, p);
    // Neither packed nor aligned high: the 24 bits sit in the low end of the 32-bit word.
    case kS24In32Low:
      return device(24, 4, s);
    case kS32:
      return device(32, 4, p);
    default:
      return device(32, 4, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  }
}

void BM_Convert(benchmark::State& state) {
  // A function-local static, because the library may call this function several times for one row:
  // onLoad runs once per process, before the first converter is built.
  static const bool registered = [] {
    CoreAudioFormatConverterPlugin().onLoad();
    return true;
  }();
  (void)registered;
  const auto in = CanonicalFormat::canonicalFormatWithSampleRate(192000);
  const auto out = layout(state.range(0));
  // Only the 16-bit layout asks for 16 bits; the 32-bit integer and float layouts are given 24,
  // like the two 24-bit ones.
  const uint32_t bits = state.range(0) == kS16 ? 16 : 24;
  std::unique_ptr<FormatConverter> c;
  switch (state.range(1)) {
    case kPlain:
      c = CoreAudioFormatConverter::buildWithInputFormat(in, out, bits);
      break;
    case kPlatformTpdf:
      c = CoreAudioTPDFFormatConverter::buildWithInputFormat(in, out, bits);
      break;
    case kPlatformShaped:
      c = CoreAudioNoiseShapingFormatConverter::buildWithInputFormat(in, out, bits);
      break;
    default:
      c = TPDFFormatConverter::buildWithInputFormat(in, out, bits);
      break;
  }
  // 48000 frames. The 0.25 in the counter below is this length in seconds, so the two must change
  // together.
  const size_t frames = 192000 / 4;  // quarter-second blocks
  const auto signal = musicLike(frames, 192000);
  for (auto _ : state) {
    double cpu = 0;
    auto chunk = chunkOf(signal, &cpu);
    const double t0 = threadCpuSeconds();
    auto result = c->applyWithCurrentChunk(std::move(chunk));
    benchmark::DoNotOptimize(result->rawBuffer());
    result->dispose();
    state.SetIterationTime(cpu + threadCpuSeconds() - t0);
  }
  state.counters["rt"] = benchmark::Counter(0.25, benchmark::Counter::kIsIterationInvariantRate);
}

// Not the full grid: the plain converter runs on all five layouts, each dither on two. Both TPDF
// converters get the same two, so their rows can be set side by side.
BENCHMARK(BM_Convert)
    ->ArgNames({"layout", "dither"})
    ->Args({kS16, kPlain})
    ->Args({kS24Packed, kPlain})
    ->Args({kS24In32Low, kPlain})
    ->Args({kS32, kPlain})
    ->Args({kFloat32, kPlain})
    ->Args({kS16, kPlatformTpdf})
    ->Args({kS24In32Low, kPlatformTpdf})
    ->Args({kS16, kPlatformShaped})
    ->Args({kFloat32, kPlatformShaped})
    ->Args({kS16, kOwnTpdf})
    ->Args({kS24In32Low, kOwnTpdf})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvalis

BENCHMARK_MAIN();
