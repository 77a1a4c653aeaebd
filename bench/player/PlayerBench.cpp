// The whole player on the simulated driver, as a user runs it: the reader,
// the chain's reading operation, the preout worker and the device's I/O
// thread. Three questions side by side: how much CPU each second of audio
// costs the player's threads (bit-perfect 24/96, and 44.1 kHz upsampled to
// 192 kHz with SoX and dither), how long a fresh playFile takes until the
// device receives sound (in real time), and how much of the process is
// resident while playing next to the chain buffers it has configured.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "CoreAudioSupport/CoreAudioOutputAdvancedPreferences.h"
#include "CoreAudioSupport/CoreAudioOutputPlugin.h"
#include "CorePlayer/AudioOutput.h"
#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/PreoutWorker.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "CorePlayer/records/FileURL.h"
#include "CorePlayer/records/TrackContext.h"
#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategyPlugin.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverterPlugin.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/hal/HalDriver.h"
#include "platform/hal/simulated/AudioSink.h"
#include "platform/hal/simulated/SimulatedDriver.h"
#include "processing/OrvalisFormatConverterPlugin.h"
#include "processing/SoXSRCPlugin.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"
#include "support/TestSupport.h"
#include "support/audio/AudioFixtures.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::steady_clock;

// Fast enough to keep runs short, slow enough that the worker keeps up at
// 192 kHz on two busy cores (its misses are reported).
constexpr double kFastSpeed = 8.0;
constexpr int kTrackSeconds = 20;

// An integer-only stereo DAC at 16 and 24 bits (in 4 bytes), 44.1 to 192 kHz.
const char* const kDevices = R"({ "changeDelayMs": 10, "devices": [
  { "name": "Bench DAC", "uid": "bench-dac", "modelUid": "bench-dac-model", "nominalRate": 44100,
    "bufferFrameSize": 512, "bufferFrameSizeRange": [64, 4096], "hogPid": -1, "preferredStereo": [1, 2],
    "streams": [ { "startingChannel": 1, "channels": 2, "current": 0, "formats": [
      { "bits": 16, "bytes": 2, "type": "int", "mixable": false, "rates": [44100, 48000, 88200, 96000, 176400, 192000] },
      { "bits": 24, "bytes": 4, "type": "int", "mixable": false, "rates": [44100, 48000, 88200, 96000, 176400, 192000] }
    ] } ] } ] })";

double msOf(Wall::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

int64_t cpuNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

constexpr double kMB = 1e6;

// A /proc/self/status field (given there in kB of 1024 bytes), in MB.
double procStatusMB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0 / kMB;
  }
  return 0;
}

// Notes the I/O thread and when the first non-silent frame reaches the
// device; silence before it is what the worker plays while the chain fills.
class ProbeSink final : public AudioSink {
 public:
  void begin(const AudioStreamBasicDescription& format) override {
    bytesPerFrame_ = std::max<uint32_t>(format.mBytesPerFrame, 1);
    rate_ = format.mSampleRate;
  }
  void write(const uint8_t* frames, size_t bytes) override {
    ioThread_.store(gettid(), std::memory_order_relaxed);
    if (!armed_.load(std::memory_order_acquire)) return;
    const uint8_t* sound = std::find_if(frames, frames + bytes, [](uint8_t b) { return b != 0; });
    if (sound == frames + bytes) return;
    // A device plays a cycle's frames one after another: the first sound is
    // as late as its place in the cycle.
    const double offset = double((sound - frames) / bytesPerFrame_) / rate_;
    const auto at = Wall::now() + std::chrono::duration_cast<Wall::duration>(
                                      std::chrono::duration<double>(offset / ProcessClock::speed()));
    cycleMs_.store(1000.0 * double(bytes / bytesPerFrame_) / rate_, std::memory_order_relaxed);
    soundAt_.store(at.time_since_epoch().count(), std::memory_order_release);
    armed_.store(false, std::memory_order_release);
  }

  void arm() {
    soundAt_.store(0, std::memory_order_relaxed);
    armed_.store(true, std::memory_order_release);
  }
  // Wall::time_point of the first sound since arm(); 0 until then.
  Wall::rep soundAt() const { return soundAt_.load(std::memory_order_acquire); }
  double cycleMs() const { return cycleMs_.load(std::memory_order_relaxed); }
  pid_t ioThread() const { return ioThread_.load(std::memory_order_relaxed); }

 private:
  // begin() and write() share the I/O thread.
  uint32_t bytesPerFrame_ = 8;
  double rate_ = 44100;
  std::atomic<bool> armed_{false};
  std::atomic<Wall::rep> soundAt_{0};
  std::atomic<double> cycleMs_{0};
  std::atomic<pid_t> ioThread_{0};
};

class FinishCounter final : public PlayerControlDelegate {
 public:
  int finished = 0;
  void playerControlDidSwitchTrack(AudioOutput&) override {}
  void playerControlCanQueueTrack(AudioOutput&) override {}
  void playerControlDidFinishPlaying(AudioOutput&) override { ++finished; }
};

// CPU time of every live thread, by thread id, with its name. schedstat
// counts nanoseconds; stat's ticks are too coarse for a few seconds' run.
struct ThreadCpu {
  std::string name;
  int64_t ns = 0;
};
std::map<pid_t, ThreadCpu> threadCpu() {
  std::map<pid_t, ThreadCpu> out;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return out;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    ThreadCpu t;
    std::ifstream comm(dir + "/comm");
    std::getline(comm, t.name);
    if (!(std::ifstream(dir + "/schedstat") >> t.ns)) continue;
    out[pid_t(std::stol(e->d_name))] = t;
  }
  closedir(tasks);
  return out;
}

// What the player's threads spent over a run: sampled while it runs,
// because a chain's thread ends with its chain.
class CpuAccount {
 public:
  CpuAccount()
      : start_(threadCpu()),
        processStart_(cpuNs(CLOCK_PROCESS_CPUTIME_ID)),
        mainStart_(cpuNs(CLOCK_THREAD_CPUTIME_ID)) {}

  void sample() {
    for (const auto& [tid, t] : threadCpu()) last_[tid] = t;
  }
  void finish(pid_t ioThread) {
    sample();
    for (const auto& [tid, t] : last_) {
      const auto before = start_.find(tid);
      const int64_t ns = t.ns - (before != start_.end() ? before->second.ns : 0);
      if (tid == gettid()) continue;
      if (tid == ioThread) {
        device += ns;
      } else if (t.name == "AudioChain") {
        reading += ns;
      } else if (t.name == "Preout Worker") {
        preout += ns;
      }
    }
    // The process less the benchmark's own thread, which only pumps and polls.
    process =
        (cpuNs(CLOCK_PROCESS_CPUTIME_ID) - processStart_) - (cpuNs(CLOCK_THREAD_CPUTIME_ID) - mainStart_);
  }

  int64_t reading = 0, preout = 0, device = 0, process = 0;

 private:
  std::map<pid_t, ThreadCpu> start_, last_;
  int64_t processStart_, mainStart_;
};

// The process's player with the plugins the application loads, on the
// simulated bench DAC, with the default chain-buffer pool.
struct Player {
  test::ScopedCapturingLogger log;
  test::ScopedTestSettings settings;
  std::shared_ptr<SimulatedDriver> driver;
  std::shared_ptr<HalDriver> previousDriver;
  CoreAudioOutputPlugin outputs;
  std::shared_ptr<ProbeSink> sink = std::make_shared<ProbeSink>();
  double rssBeforeMB = procStatusMB("VmRSS");
  std::shared_ptr<AudioChainBufferRepository> pool;
  std::unique_ptr<PreoutWorker> worker = std::make_unique<PreoutWorker>();
  std::shared_ptr<AudioOutput> player;
  std::shared_ptr<FinishCounter> delegate = std::make_shared<FinishCounter>();
  test::TempDir dir;
  std::string hiRes, cdRate;

  Player() {
    RunLoop::main().runPending();  // this thread is the main thread
    std::string error;
    driver = std::make_shared<SimulatedDriver>(*parseSimulatedDeviceSet(kDevices, &error));
    previousDriver = HardwareServer::install(driver);
    CorePlayerPreferences::instance().registerDefaults();
    const auto advanced = CoreAudioOutputAdvancedPreferences::instance();
    advanced->registerDefaults();
    advanced->registerService();
    settings->commitDefaults();
    CoreAudioFileIOStrategyPlugin().onLoad();
    OrvalisFormatConverterPlugin().onLoad();
    CoreAudioFormatConverterPlugin().onLoad();
    SoXSRCPlugin().onLoad();
    outputs.onStart();
    driver->setSink(driver->deviceIdForUid("bench-dac"), sink);
    prefs().setOutputDeviceUID(std::string("bench-dac"));
    pool = AudioChainBufferRepository::instance().shared_from_this();
    player = AudioOutput::create(*worker, pool);
    player->setDelegate(delegate);
    hiRes = write("hires", 96000, 24);
    cdRate = write("cd", 44100, 24);
  }
  ~Player() {
    player->shutdown();
    player.reset();
    RunLoop::main().runPending();
    outputs.onStop();
    HardwareServer::install(previousDriver);
  }

  static CorePlayerPreferences& prefs() { return CorePlayerPreferences::instance(); }

  std::string write(const std::string& name, int rate, int bits) {
    const auto path = dir / (name + ".flac");
    const auto signal = test::makeNoiseSignal(rate, 2, bits, int64_t(kTrackSeconds) * rate, 7);
    const std::string problem = test::writeAudioFile(path, test::AudioFileKind::flac, signal);
    if (!problem.empty()) std::fprintf(stderr, "player_bench: %s: %s\n", path.c_str(), problem.c_str());
    return fileURLFromPath(path.string());
  }

  // Bit-perfect, or upsampled to the device's highest rate (192 kHz) with
  // SoX; its 64-bit samples then reach the 24-bit device dithered.
  const std::string& use(bool upsample) {
    prefs().setSrcStrategy(upsample ? "SoX 14.3.2 VHQ Linear" : "Core Audio");
    prefs().setForcedUpsampling(upsample ? 1 : 0);
    prefs().setPow2Upsampling(false);  // 176.4 kHz otherwise
    prefs().setDitherStrategy(upsample ? "Triangular High Pass Dither" : "No Dither");
    return upsample ? cdRate : hiRes;
  }

  void stop() {
    player->shutdown();
    RunLoop::main().runFor(std::chrono::duration_cast<ProcessClock::duration>(20ms));
    delegate->finished = 0;
  }
  void play(const std::string& url) { player->playFile(std::make_shared<SimpleTrackContext>(url)); }
  bool pumpUntil(const std::function<bool()>& done) {
    return RunLoop::main().runUntil(done, std::chrono::duration_cast<ProcessClock::duration>(120s));
  }
};

std::unique_ptr<Player> thePlayer;
Player& player() {
  if (!thePlayer) thePlayer = std::make_unique<Player>();
  return *thePlayer;
}

// Real time, a fresh chain and a device taken anew each time: playFile to
// the first sound at the device.
void BM_TimeToFirstSound(benchmark::State& state) {
  ProcessClock::setSpeed(1.0);
  Player& p = player();
  const std::string& url = p.use(state.range(0) != 0);
  double sum = 0, worst = 0, first = -1;
  for (auto _ : state) {
    p.stop();
    p.sink->arm();
    const auto start = Wall::now();
    p.play(url);
    if (!p.pumpUntil([&] { return p.sink->soundAt() != 0; })) {
      state.SkipWithError("no sound reached the device");
      break;
    }
    const auto took = Wall::time_point(Wall::duration(p.sink->soundAt())) - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    sum += msOf(took);
    if (first < 0) first = msOf(took);
    worst = std::max(worst, msOf(took));
  }
  state.SetLabel(p.player->audioFormat());
  p.stop();
  state.counters["first_sound_ms"] = sum / double(std::max<int64_t>(state.iterations(), 1));
  state.counters["worst_ms"] = worst;
  // The process's first play also faults a whole chain buffer in.
  state.counters["first_play_ms"] = first;
  state.counters["cycle_ms"] = p.sink->cycleMs();
}
BENCHMARK(BM_TimeToFirstSound)
    ->ArgName("upsampled")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A whole track at kFastSpeed: CPU of each of the player's threads per
// second of audio played. The simulated device's own thread is shown
// apart: on hardware it is the driver's.
void BM_FillCpuPerAudioSecond(benchmark::State& state) {
  ProcessClock::setSpeed(kFastSpeed);
  Player& p = player();
  const std::string& url = p.use(state.range(0) != 0);
  // The first play faults the pool's pages in; a running player has done so.
  p.stop();
  p.play(url);
  p.pumpUntil([&] { return p.delegate->finished > 0; });
  int64_t reading = 0, preout = 0, device = 0, process = 0, rate = 0;
  const uint64_t underrunsBefore = p.worker->underruns();
  std::string format;
  for (auto _ : state) {
    p.stop();
    CpuAccount cpu;
    auto next = Wall::now();
    p.play(url);
    const bool done = p.pumpUntil([&] {
      if (Wall::now() >= next) {
        cpu.sample();
        next = Wall::now() + 20ms;
        if (p.player->isPlaying()) {
          rate = p.player->sampleRate();
          format = p.player->audioFormat();
        }
      }
      return p.delegate->finished > 0;
    });
    if (!done) {
      state.SkipWithError("the track did not play to its end");
      break;
    }
    cpu.finish(p.sink->ioThread());
    reading += cpu.reading;
    preout += cpu.preout;
    device += cpu.device;
    process += cpu.process;
  }
  ProcessClock::setSpeed(1.0);
  const double audioSeconds = double(kTrackSeconds) * double(std::max<int64_t>(state.iterations(), 1));
  const auto perSecond = [&](int64_t ns) { return double(ns) / 1e6 / audioSeconds; };
  state.SetLabel(format);
  state.counters["reading_ms/s"] = perSecond(reading);
  state.counters["preout_ms/s"] = perSecond(preout);
  state.counters["player_ms/s"] = perSecond(reading + preout);
  state.counters["sim_device_ms/s"] = perSecond(device);
  state.counters["process_ms/s"] = perSecond(process);
  state.counters["device_rate"] = double(rate);
  state.counters["underruns"] = double(p.worker->underruns() - underrunsBefore);
  state.counters["clock_speed"] = kFastSpeed;
}
BENCHMARK(BM_FillCpuPerAudioSecond)
    ->ArgName("upsampled")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// VmRSS a few seconds into a track, when the whole file has been read into
// its chain buffer, beside the pool's configured total.
void BM_ResidentWhilePlaying(benchmark::State& state) {
  ProcessClock::setSpeed(kFastSpeed);
  Player& p = player();
  const std::string& url = p.use(state.range(0) != 0);
  double rss = 0, locked = 0;
  int lent = 0;
  for (auto _ : state) {
    p.stop();
    p.play(url);
    if (!p.pumpUntil([&] { return p.player->trackPosition() > 5.0; })) {
      state.SkipWithError("the track did not start");
      break;
    }
    rss = procStatusMB("VmRSS");
    locked = procStatusMB("VmLck");
    lent = p.pool->bufferCount() - p.pool->freeBufferCount();
  }
  p.stop();
  ProcessClock::setSpeed(1.0);
  // The pool maps all its buffers at once but only what a lent one holds
  // is locked, and so resident: the rest is address space, not memory.
  const double bufferMB = double(p.pool->bufferBytes()) / kMB;
  const double poolMB = bufferMB * p.pool->bufferCount();
  state.counters["rss_MB"] = rss;
  state.counters["pool_MB"] = poolMB;
  state.counters["rss_minus_pool_MB"] = rss - poolMB;
  state.counters["rss_minus_lent_MB"] = rss - bufferMB * lent;
  state.counters["rss_at_start_MB"] = p.rssBeforeMB;
  state.counters["locked_MB"] = locked;
  state.counters["buffers_lent"] = lent;
}
BENCHMARK(BM_ResidentWhilePlaying)
    ->ArgName("upsampled")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The main thread's part of lending and returning one chain buffer of the
// default size (178,956,970 bytes): a list operation each, timed on the
// caller's thread. Locking and unlocking the memory is the pool thread's
// work, ahead of need; its time is shown beside (settle_ms) for comparison:
// it is what the caller used to wait for.
void BM_ChainBufferStepsOnTheCallersThread(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto pool =
      AudioChainBufferRepository::buildWithBufferBytes(AudioChainBufferRepository::defaultBufferBytes());
  pool->waitUntilSettled();
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double pop = 0, release = 0, settle = 0, worst = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto proxy = pool->popBuffer();
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(proxy);
    pool->waitUntilSettled();
    const auto t2 = Clock::now();
    proxy.reset();
    const auto t3 = Clock::now();
    pool->waitUntilSettled();
    const auto t4 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
    pop += ms(t1 - t0);
    release += ms(t3 - t2);
    settle += ms((t2 - t1) + (t4 - t3));
    worst = std::max({worst, ms(t1 - t0), ms(t3 - t2)});
    ++n;
  }
  state.counters["pop_ms"] = pop / double(n);
  state.counters["release_ms"] = release / double(n);
  state.counters["worst_step_ms"] = worst;
  state.counters["settle_ms"] = settle / double(n);
}
BENCHMARK(BM_ChainBufferStepsOnTheCallersThread)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvalis

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  orvalis::thePlayer.reset();
  benchmark::Shutdown();
  return 0;
}
