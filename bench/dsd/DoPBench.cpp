// DoP packing against real time: one second of DSD256 stereo is 705 600 DoP
// frames, which the reader must pack far faster than the device plays them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Plugins/CoreAudioFileIO/DoPPacker.h"

namespace {

void BM_PackOneSecond(benchmark::State& state) {
  const int64_t channels = state.range(0);
  const int64_t frames = state.range(1);
  std::mt19937 random(5);
  std::vector<uint8_t> dsd(size_t(frames * 2 * channels));
  for (auto& b : dsd) b = uint8_t(random());
  std::vector<double> out(size_t(frames * 2));
  orvalis::DoPPacker packer(channels, false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(packer.pack(dsd.data(), int64_t(dsd.size()), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * int64_t(dsd.size()));
  // Seconds of audio packed per second of work.
  state.counters["realtime_x"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PackOneSecond)->Args({2, 176400})->Args({2, 705600})->Args({6, 705600});

}  // namespace

BENCHMARK_MAIN();
