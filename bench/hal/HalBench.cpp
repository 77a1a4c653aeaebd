// The simulated driver's I/O cycle: its cost around an empty callback, and
// how fast the process clock may run while 512-frame cycles at 192 kHz keep
// their schedule.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/hal/AudioHardware.h"
#include "platform/hal/simulated/AudioSink.h"
#include "platform/hal/simulated/SimulatedDriver.h"

namespace orvalis {
namespace {

std::shared_ptr<SimulatedDriver> makeDriver(uint32_t frames) {
  std::string error;
  auto set = parseSimulatedDeviceSet(R"({"devices": [{"uid": "bench", "nominalRate": 192000,
      "bufferFrameSize": )" + std::to_string(frames) +
                                         R"(, "bufferFrameSizeRange": [16, 8192],
      "streams": [{"channels": 2, "formats": [{"bits": 24, "bytes": 4, "rates": [192000]}]}]}]})",
                                     &error);
  return std::make_shared<SimulatedDriver>(std::move(*set));
}

OSStatus emptyProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void*) {
  return 0;
}

struct Running {
  std::shared_ptr<SimulatedDriver> driver;
  std::shared_ptr<HalDriver> previous;
  AudioObjectID id;
  AudioDeviceIOProcID proc = nullptr;
  Running(uint32_t frames, double speed) : driver(makeDriver(frames)) {
    ProcessClock::setSpeed(speed);
    previous = HardwareServer::install(driver);
    id = driver->deviceIdForUid("bench");
    AudioDeviceCreateIOProcID(id, &emptyProc, nullptr, &proc);
    AudioDeviceStart(id, proc);
  }
  ~Running() {
    AudioDeviceDestroyIOProcID(id, proc);
    HardwareServer::install(previous);
    ProcessClock::setSpeed(1.0);
  }
};

// At the clock's highest speed every deadline is already past, so the I/O
// thread runs cycles back to back: the real time per cycle is its cost
// (its deadline's sleep call, which returns at once, zeroing the buffers,
// the callback, and the stereo copy for the sink unless it discards).
// Beside it, what a real device's thread does for the frames: one copy of
// the cycle's bytes (copy_ns); beyond_copy_ns is the simulation's own part.
void BM_IOCycleAroundEmptyCallback(benchmark::State& state) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  const bool keep = state.range(1) != 0;
  Running running(frames, 1e6);
  if (keep) running.driver->setSink(running.id, std::make_shared<MemorySink>(size_t(64) << 20));
  uint64_t cycles = 0;
  double seconds = 0;
  for (auto _ : state) {
    const uint64_t c0 = running.driver->ioCycles(running.id);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cycles += running.driver->ioCycles(running.id) - c0;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  running.driver->setSink(running.id, nullptr);
  // The device's copy: the cycle's 8-byte frames from a slot into its buffer.
  std::vector<uint8_t> from(size_t(frames) * 8, 0x5A), to(from.size());
  constexpr int kCopies = 100000;
  const auto c0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCopies; ++i) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
  const double copyNs =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - c0).count() / kCopies;
  const double cycleNs = cycles ? seconds * 1e9 / double(cycles) : 0;
  state.counters["ns_per_cycle"] = cycleNs;
  state.counters["copy_ns"] = copyNs;
  state.counters["beyond_copy_ns"] = cycleNs - copyNs;
  state.counters["frames"] = frames;
}
BENCHMARK(BM_IOCycleAroundEmptyCallback)
    ->ArgNames({"frames", "memory_sink"})
    ->ArgsProduct({{16, 512, 4096}, {0, 1}})
    ->UseRealTime()
    ->Iterations(25);

// Cycles delivered over cycles due, and the share of cycles that began more
// than one period late, at clock speed K.
void BM_ScheduleAtSpeed(benchmark::State& state) {
  const double speed = static_cast<double>(state.range(0));
  Running running(512, speed);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double delivered = 0, due = 0;
  uint64_t late = 0, total = 0;
  for (auto _ : state) {
    const uint64_t c0 = running.driver->ioCycles(running.id);
    const uint64_t l0 = running.driver->lateCycles(running.id);
    const auto p0 = ProcessClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t c1 = running.driver->ioCycles(running.id);
    delivered += double(c1 - c0);
    due += toSeconds(ProcessClock::now() - p0) * 192000.0 / 512.0;
    late += running.driver->lateCycles(running.id) - l0;
    total += c1 - c0;
  }
  state.counters["delivered_over_due"] = due > 0 ? delivered / due : 0;
  state.counters["late_share"] = total ? double(late) / double(total) : 0;
}
BENCHMARK(BM_ScheduleAtSpeed)
    ->RangeMultiplier(2)
    ->Range(1, 4096)
    ->UseRealTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvalis

BENCHMARK_MAIN();
