// The preout worker's I/O callback: nanoseconds per 512-frame cycle beside a
// bare memcpy of a slot of the same size, hot in the cache and just written
// by another core. The worker keeps the ring published by
// playing a paused DoP track (DoP silence has no end), so every timed call
// takes the path of a playing device: compare two counters, copy a slot,
// count it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreAudioSupport/OutputDevice.h"
#include "CorePlayer/PreoutWorker.h"
#include "CorePlayer/PreoutWorkerDelegate.h"
#include "CorePlayer/records/AudioChainBufferProxy.h"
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

void BM_IOCallback(benchmark::State& state) {
  CoreAudioFormatConverterPlugin().onLoad();
  // Waits on the process clock shrink a thousandfold: a 512-frame period of 2.9 ms passes in 2.9
  // us, which keeps refills short. The speed is process-wide, hence the reset to 1 at the end.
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
  // The list points into out without owning it, so out must keep its size and outlive the calls.
  list->buffer(0) = {2, uint32_t(out.size()), out.data()};
  for (auto _ : state) {
    // Equal indices mean an empty ring. The wait lasts until it is full, so the next
    // totalBuffers() calls find a slot ready; the consumer index stands still meanwhile, since the
    // callback runs on this same thread.
    if (worker.producerIdx() == worker.consumerIdx()) {
      // Refilling is the worker's time, not the callback's.
      state.PauseTiming();
      while (worker.producerIdx() < worker.consumerIdx() + uint64_t(worker.totalBuffers())) {
      }
      state.ResumeTiming();
    }
    device->callback(nullptr, nullptr, nullptr, list.get(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  // A cycle without a slot takes a different path from the one being measured, so even a single
  // one invalidates the result.
  if (worker.silentCycles() != 0) state.SkipWithError("a timed cycle found no published slot");
  worker.cancel();
  ProcessClock::setSpeed(1);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_IOCallback);

void BM_MemcpyOfOneSlot(benchmark::State& state) {
  const size_t bytes = size_t(kFrames) * 8;
  // Filling both vectors here touches their pages before timing starts. The ring is 43 * 4096 =
  // 176,128 bytes.
  std::vector<uint8_t> ring(bytes * 43, 0x5A), out(bytes);
  size_t slot = 0;
  for (auto _ : state) {
    std::memcpy(out.data(), ring.data() + slot * bytes, bytes);
    // Wraps with a comparison, 42 going to 0, which spares the timed loop a division.
    slot = slot + 1 == 43 ? 0 : slot + 1;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyOfOneSlot);

// The same copies from a ring that another thread has just written, as the
// callback's ring is written by the worker: the first touch of each slot
// moves its lines between cores.
void BM_MemcpyOfSlotsWrittenElsewhere(benchmark::State& state) {
  const size_t bytes = size_t(kFrames) * 8;
  constexpr size_t kSlots = 43;
  std::vector<uint8_t> ring(bytes * kSlots), out(bytes);
  // Two-way handshake: the benchmark raises requested, and the writer answers with the same number
  // in written once the whole ring is rewritten. The release and acquire pairs make the new bytes
  // visible to the reader and keep the writer off the ring while slots are being copied.
  std::atomic<uint64_t> requested{0}, written{0};
  std::atomic<bool> quit{false};
  std::thread writer([&] {
    uint64_t seen = 0;
    while (!quit.load()) {
      const uint64_t r = requested.load(std::memory_order_acquire);
      // Spins without sleeping, so a new round starts at once.
      if (r == seen) continue;
      std::memset(ring.data(), int(r & 0xFF), ring.size());
      seen = r;
      written.store(r, std::memory_order_release);
    }
  });
  // Starting past the last slot makes the first iteration request a round, so the zeros this
  // thread wrote itself are never what is timed. After that, one iteration in 43 pauses for a
  // rewrite.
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
  // The writer uses locals of this function, so it must be joined before they go; destroying a
  // thread that is still joinable would also terminate the process.
  quit.store(true);
  writer.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyOfSlotsWrittenElsewhere);

}  // namespace
}  // namespace orvalis

BENCHMARK_MAIN();
