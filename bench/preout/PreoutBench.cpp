// The preout worker's I/O callback: nanoseconds per 512-frame cycle beside a
// bare memcpy of a slot of the same size, from a ring as large as the
// worker's (half a second at 176.4 kHz): hot in this core's cache, and just
// written by another core. The callback is timed both on slots as the
// worker left them (on its core) and on a ring this core has read once
// (warm), which compares like with like to the hot memcpy. The worker keeps
// the ring published by playing a paused DoP track (DoP silence has no end),
// so every timed call takes the path of a playing device: compare two
// counters, copy a slot, count it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreAudioSupport/OutputDevice.h"
#include "CorePlayer/PreoutWorker.h"
#include "CorePlayer/PreoutWorkerDelegate.h"
#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/AudioChunk.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverterPlugin.h"
#include "platform/foundation/Clock.h"
#include "platform/hal/simulated/SimulatedDeviceSet.h"

namespace orvalis {
namespace {

// Times the callback that PreoutWorker hands to its output device, with a stub device and a stub
// player standing around the worker. BenchDevice keeps the callback instead of running a thread,
// and BM_IOCallback calls it in a loop on the benchmark's thread while the worker fills the ring.
// The worker's producer and consumer indices tell the loop when the ring is empty and a refill
// must be waited for, outside the timing. Two memcpy benchmarks copy slots of the same 4096 bytes,
// 512 frames of 8, as the yardstick.
constexpr int64_t kFrames = 512;
// DSD64 as DoP: 2,822,400 bits per second and channel, 16 to a frame, make 176,400 frames.
constexpr int64_t kRate = 176400;

// Both channels live in this one stream, interleaved from channel 1, which agrees with the single
// two-channel buffer of streamConfiguration().
class BenchStream final : public OutputStream {
 public:
  int64_t streamIdx() const override { return 0; }
  int64_t startingChannel() const override { return 1; }
};

// A stereo 32-bit device whose cycles the benchmark runs itself.
class BenchDevice final : public OutputDevice {
 public:
  // Set by start() or startOnQueue(), so it may be called only once the worker has started the
  // device.
  AudioDeviceIOCallback callback;

  bool start(AudioDeviceIOCallback cb) override {
    callback = std::move(cb);
    running_ = true;
    return true;
  }
  // The queue is ignored: cycles run on whichever thread calls the callback.
  bool startOnQueue(AudioDeviceIOCallback cb, IODispatchQueue*) override { return start(std::move(cb)); }
  void stop() override { running_ = false; }
  std::vector<AudioFormat> allFormats() const override { return {format()}; }
  std::string uid() const override { return "bench"; }
  std::string modelUid() const override { return "bench"; }
  std::string name() const override { return "Bench DAC"; }
  AudioFormat physicalFormat() const override { return format(); }
  AudioFormat virtualFormat() const override { return format(); }
  // In frames, unlike the worker's bufferSize(), which the benchmark uses as a byte count.
  int64_t bufferSize() const override { return kFrames; }
  int64_t sampleRate() const override { return kRate; }
  std::vector<int64_t> supportedSampleRates() const override { return {kRate}; }
  // DoP markers survive only if the words arrive unchanged, so the stub reports exclusive access
  // and integer mode, and it offers no volume control.
  bool isHogged() const override { return true; }
  bool isIntegerModeCapable() const override { return true; }
  bool isIntegerMode() const override { return true; }
  int64_t leftChannel() const override { return 1; }
  int64_t rightChannel() const override { return 2; }
  std::shared_ptr<OutputStream> leftStream() const override { return std::make_shared<BenchStream>(); }
  std::shared_ptr<OutputStream> rightStream() const override { return std::make_shared<BenchStream>(); }
  uint32_t totalChannels() const override { return 2; }
  AudioBufferListPtr streamConfiguration() const override {
    auto list = makeAudioBufferList(audioBufferListSize(1));
    list->mNumberBuffers = 1;
    list->buffer(0).mNumberChannels = 2;
    return list;
  }
  bool running() const override { return running_; }
  std::shared_ptr<OutputDeviceVolumeControl> volumeControl() const override { return nullptr; }

 private:
  static AudioFormat format() {
    // 32 bits in 4 bytes for two channels, so 8 bytes per frame. Physical, virtual and listed
    // formats all come from here and cannot disagree.
    return AudioFormat::buildWithFormat(makeLinearPCMFormat(32, 4, false, false, 2, double(kRate)));
  }
  std::atomic<bool> running_{false};
};

// Reports playing and paused at once and lends no chain buffers, so the worker has no track data
// to read and goes on producing DoP silence. Its bit depth and rate repeat the device's, and the
// soft volume of 100 leaves samples unscaled.
class PausedDoPPlayer final : public PreoutWorkerDelegate {
 public:
  std::shared_ptr<OutputDevice> dev;
  std::shared_ptr<OutputDevice> device() const override { return dev; }
  std::optional<PreoutChainFormat> chainFormat() const override { return PreoutChainFormat{32, kRate, true}; }
  bool isPlaying() const override { return true; }
  bool isPaused() const override { return true; }
  double softVolumePct() const override { return 100.0; }
  std::vector<std::shared_ptr<AudioChainBufferProxy>> buffers() const override { return {}; }
  void dispose(std::shared_ptr<AudioChainBufferProxy>) override {}
};

// Arg 0: slots as the worker left them (written on its core); arg 1: the
// ring read once by this core before each round, so that the callback's
// own cost shows beside the hot memcpy, on data as hot as that copy's.
void BM_IOCallback(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  CoreAudioFormatConverterPlugin().onLoad();
  ProcessClock::setSpeed(1000);
  auto device = std::make_shared<BenchDevice>();
  auto player = std::make_shared<PausedDoPPlayer>();
  player->dev = device;
  PreoutWorker worker;
  if (!worker.configureWithAudioOutput(player)) {
    state.SkipWithError("the worker could not be configured");
    return;
  }
  worker.start();
  std::vector<uint8_t> out(size_t(worker.bufferSize()));
  auto list = makeAudioBufferList(audioBufferListSize(1));
  list->mNumberBuffers = 1;
  list->buffer(0) = {2, uint32_t(out.size()), out.data()};
  // A round is a full ring: the worker refills it untimed (its time, not
  // the callback's), then the callback plays it slot after slot, timed by
  // the round so that no timer call weighs on a cycle.
  const int64_t slots = worker.totalBuffers();
  double seconds = 0;
  int64_t cycles = 0;
  for (auto _ : state) {
    while (worker.producerIdx() < worker.consumerIdx() + uint64_t(slots)) {
    }
    if (warm) {
      const uint8_t* ring = worker.ringForReading();
      for (int64_t k = 0; k < slots; ++k) {
        std::memcpy(out.data(), ring + size_t(k) * out.size(), out.size());
        benchmark::DoNotOptimize(out.data());
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t k = 0; k < slots; ++k) {
      device->callback(nullptr, nullptr, nullptr, list.get(), nullptr);
      benchmark::DoNotOptimize(out.data());
    }
    const double round = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(round);
    seconds += round;
    cycles += slots;
  }
  if (worker.silentCycles() != 0) state.SkipWithError("a timed cycle found no published slot");
  worker.cancel();
  ProcessClock::setSpeed(1);
  state.counters["ns_per_cycle"] = cycles ? seconds * 1e9 / double(cycles) : 0;
  state.SetBytesProcessed(cycles * int64_t(out.size()));
}
BENCHMARK(BM_IOCallback)->ArgName("warm")->Arg(0)->Arg(1)->UseManualTime()->Iterations(20000);

// Plays one long chain buffer of PCM frames (a 24-bit chain on the 32-bit
// device: the plain converter), from the first frame on.
class PlayingPCMPlayer final : public PreoutWorkerDelegate {
 public:
  std::shared_ptr<OutputDevice> dev;
  std::shared_ptr<AudioChainBufferProxy> buffer;
  std::shared_ptr<OutputDevice> device() const override { return dev; }
  std::optional<PreoutChainFormat> chainFormat() const override {
    return PreoutChainFormat{24, kRate, false};
  }
  bool isPlaying() const override { return true; }
  bool isPaused() const override { return false; }
  double softVolumePct() const override { return 100.0; }
  std::vector<std::shared_ptr<AudioChainBufferProxy>> buffers() const override { return {buffer}; }
  bool framesToFollow() const override { return true; }
  void dispose(std::shared_ptr<AudioChainBufferProxy>) override {}
};

// The fill task's work per frame, from a chain buffer into the ring: a round
// is the device playing the whole ring, then the worker refilling it. Its
// CPU time per second of audio (the worker's thread) is what counts; under
// callgrind (--toggle-collect='*fillBufferFromI*', one iteration) its
// instructions per frame, with frames_filled beside.
void BM_FillFromAChainBuffer(benchmark::State& state) {
  CoreAudioFormatConverterPlugin().onLoad();
  ProcessClock::setSpeed(1000);
  constexpr int64_t kSeconds = 20;
  const int64_t frames = kSeconds * kRate;
  auto pool = AudioChainBufferRepository::buildWithBufferBytes(frames * 16, 1);
  auto player = std::make_shared<PlayingPCMPlayer>();
  player->dev = std::make_shared<BenchDevice>();
  player->buffer = pool->popBuffer();
  {
    // A sine-like signal at 24 bits, in one-second chunks.
    auto chunk = AudioChunk::buildWithSampleCapacity(kRate);
    for (int64_t second = 0; second < kSeconds; ++second) {
      double* d = chunk->buffer();
      for (int64_t i = 0; i < kRate; ++i) {
        const double v =
            double(int32_t((((second * kRate + i) * 2654435761u) >> 8) & 0xFFFFFF) - 0x800000) / 8388608.0;
        d[2 * i] = v * 0.5;
        d[2 * i + 1] = -v * 0.5;
      }
      if (!player->buffer->buffer().appendChunk(*chunk)) break;
    }
    chunk->dispose();
    player->buffer->buffer().markAsFull();
  }
  PreoutWorker worker;
  if (!worker.configureWithAudioOutput(player) || !worker.start()) {
    state.SkipWithError("the worker could not be configured");
    return;
  }
  std::vector<uint8_t> out(size_t(worker.bufferSize()));
  auto list = makeAudioBufferList(audioBufferListSize(1));
  list->mNumberBuffers = 1;
  list->buffer(0) = {2, uint32_t(out.size()), out.data()};
  const auto device = std::static_pointer_cast<BenchDevice>(player->dev);
  const int64_t slots = worker.totalBuffers();
  for (auto _ : state) {
    if (player->buffer->producerPos() - player->buffer->consumerPos() < uint64_t(slots * kFrames)) {
      state.SkipWithError("the chain buffer ran out");
      break;
    }
    for (int64_t k = 0; k < slots; ++k) device->callback(nullptr, nullptr, nullptr, list.get(), nullptr);
    // Waits without spinning: under valgrind a spinning thread starves the worker.
    while (worker.producerIdx() < worker.consumerIdx() + uint64_t(slots))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double filled = double(worker.producerIdx()) * double(kFrames);
  worker.cancel();
  ProcessClock::setSpeed(1);
  state.counters["frames_filled"] = filled;
}
BENCHMARK(BM_FillFromAChainBuffer)->Iterations(30)->Unit(benchmark::kMillisecond);

// The worker's ring at this rate: half a second of slots.
const size_t kRingSlots = size_t(PreoutRingLayout::buffersRequired(kFrames, double(kRate)));

// Slot after slot of a ring as large as the worker's, hot in this core's cache.
void BM_MemcpyOfOneSlot(benchmark::State& state) {
  const size_t bytes = size_t(kFrames) * 8;
  std::vector<uint8_t> ring(bytes * kRingSlots, 0x5A), out(bytes);
  double seconds = 0;
  int64_t copies = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t slot = 0; slot < kRingSlots; ++slot) {
      std::memcpy(out.data(), ring.data() + slot * bytes, bytes);
      benchmark::DoNotOptimize(out.data());
    }
    const double round = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(round);
    seconds += round;
    copies += int64_t(kRingSlots);
  }
  state.counters["ns_per_cycle"] = copies ? seconds * 1e9 / double(copies) : 0;
  state.SetBytesProcessed(copies * int64_t(bytes));
}
BENCHMARK(BM_MemcpyOfOneSlot)->UseManualTime()->Iterations(20000);

// The same copies from a ring that another thread has just written, as the
// callback's ring is written by the worker: the first touch of each slot
// moves its lines between cores.
void BM_MemcpyOfSlotsWrittenElsewhere(benchmark::State& state) {
  const size_t bytes = size_t(kFrames) * 8;
  const size_t kSlots = kRingSlots;
  std::vector<uint8_t> ring(bytes * kSlots), out(bytes);
  std::atomic<uint64_t> requested{0}, written{0};
  std::atomic<bool> quit{false};
  std::thread writer([&] {
    uint64_t seen = 0;
    while (!quit.load()) {
      const uint64_t r = requested.load(std::memory_order_acquire);
      if (r == seen) continue;
      std::memset(ring.data(), int(r & 0xFF), ring.size());
      seen = r;
      written.store(r, std::memory_order_release);
    }
  });
  size_t slot = kSlots;
  uint64_t round = 0;
  for (auto _ : state) {
    if (slot == kSlots) {
      state.PauseTiming();
      requested.store(++round, std::memory_order_release);
      while (written.load(std::memory_order_acquire) != round) {
      }
      slot = 0;
      state.ResumeTiming();
    }
    std::memcpy(out.data(), ring.data() + slot * bytes, bytes);
    ++slot;
    benchmark::DoNotOptimize(out.data());
  }
  quit.store(true);
  writer.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyOfSlotsWrittenElsewhere);

}  // namespace
}  // namespace orvalis

BENCHMARK_MAIN();
