// The ALSA driver's I/O thread against the tests' fake DAC in real time: its
// CPU per second of audio at 44.1 and 192 kHz beside aplay writing to the
// same fake DAC, and the period-to-period jitter of the I/O thread (median
// and 99th percentile of |interval - period|).
//
//   alsa_io_bench FAKEDAC_PLUGIN [SECONDS]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hal/AudioHardware.h"
#include "platform/hal/alsa/AlsaDriver.h"

// Plays two fake-DAC devices in turn, each first through AlsaDriver and then through an aplay
// child process. main() defines both in a temporary ALSA configuration and sets ALSA_CONFIG_PATH
// before anything opens a PCM; the child finds the same devices because it is spawned with this
// process's environ. In the driver's run a Probe on runOurs()'s stack collects timestamps and
// thread CPU time from the I/O thread, and they are evaluated after that thread's callback is
// removed. The runs follow one another, so they never compete for the CPU.
extern char** environ;

namespace {

using namespace orvalis;

// Seconds on the given clock. With CLOCK_THREAD_CPUTIME_ID the answer belongs to the calling
// thread, so the I/O thread's CPU must be read inside the callback.
double now(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Filled by the I/O callback and read by runOurs() after the callback is destroyed. The CPU span
// runs from the first callback to the last, so it includes what the driver does on that thread
// between callbacks. A negative cpuStart means no callback has come yet. Once calls is full, n
// still counts but nothing more is stored, so readers must clamp n to calls.size().
struct Probe {
  std::vector<double> calls;  // preallocated; the callback only stores
  std::atomic<size_t> n{0};
  double cpuStart = -1, cpuEnd = 0;
  static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                       AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* self = static_cast<Probe*>(data);
    const size_t i = self->n.load(std::memory_order_relaxed);
    if (self->cpuStart < 0) self->cpuStart = now(CLOCK_THREAD_CPUTIME_ID);
    self->cpuEnd = now(CLOCK_THREAD_CPUTIME_ID);
    if (i < self->calls.size()) self->calls[i] = now(CLOCK_MONOTONIC);
    self->n.store(i + 1, std::memory_order_relaxed);
    return 0;
  }
};

// Nearest-rank percentile; v is a copy, so sorting leaves the caller's order alone. Of 100 values,
// p = 0.99 gives 0.99 * 99 + 0.5 = 98.51, hence index 98, the second largest. An empty vector
// yields 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Both exits put the previous driver back, because the AudioObject calls and later runs go through
// the process-wide HardwareServer.
void runOurs(const std::string& pcm, unsigned rate, double seconds, unsigned period) {
  AlsaDriverOptions options;
  options.cards = false;
  options.namedPcms = {pcm};
  options.bufferFrameSize = period;
  auto driver = std::make_shared<AlsaDriver>(options);
  auto previous = HardwareServer::install(driver);
  const AudioObjectID id = driver->deviceIdForUid("alsa-pcm:" + pcm);
  if (id == kAudioObjectUnknown) {
    std::printf("%s: the fake DAC cannot be opened\n", pcm.c_str());
    HardwareServer::install(previous);
    return;
  }
  // By Core Audio's convention setting hog mode is a toggle that ignores the value passed: this
  // first write takes the device, and the identical one after the run releases it.
  int32_t hog = -1;
  const AudioObjectPropertyAddress hogAddress{kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeGlobal,
                                              0};
  AudioObjectSetPropertyData(id, &hogAddress, 0, nullptr, sizeof hog, &hog);
  // Integer mode: the client's words go to the device as they are.
  AudioObjectID stream = 0;
  uint32_t size = sizeof stream;
  const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, 0};
  AudioObjectGetPropertyData(id, &streams, 0, nullptr, &size, &stream);
  const AudioObjectPropertyAddress available{kAudioStreamPropertyAvailablePhysicalFormats,
                                             kAudioObjectPropertyScopeGlobal, 0};
  std::vector<AudioStreamRangedDescription> formats(64);
  // The size goes in as the array's capacity in bytes and comes back as the bytes filled, from
  // which the resize below gets the number of formats.
  size = uint32_t(formats.size() * sizeof formats[0]);
  AudioObjectGetPropertyData(stream, &available, 0, nullptr, &size, formats.data());
  formats.resize(size / sizeof formats[0]);
  const AudioObjectPropertyAddress physical{kAudioStreamPropertyPhysicalFormat,
                                            kAudioObjectPropertyScopeGlobal, 0};
  for (const auto& f : formats)
    if (f.mFormat.mFormatFlags & kAudioFormatFlagIsNonMixable) {
      AudioObjectSetPropertyData(stream, &physical, 0, nullptr, sizeof f.mFormat, &f.mFormat);
      break;
    }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the change is applied, then announced

  Probe probe;
  // Sized up front so that the callback never allocates: 5 s at 44.1 kHz in 512-frame periods is
  // 430 entries, plus 1024 to spare for the quick periods at the start.
  probe.calls.resize(size_t(seconds * rate / period) + 1024);
  AudioDeviceIOProcID proc = nullptr;
  AudioDeviceCreateIOProcID(id, Probe::proc, &probe, &proc);
  AudioDeviceStart(id, proc);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Stop and destroy come before any reading of probe, which the callback writes through a raw
  // pointer to this stack frame.
  AudioDeviceStop(id, proc);
  AudioDeviceDestroyIOProcID(id, proc);
  const uint64_t underruns = driver->underruns(id);
  AudioObjectSetPropertyData(id, &hogAddress, 0, nullptr, sizeof hog, &hog);
  HardwareServer::install(previous);

  const size_t n = std::min(probe.n.load(), probe.calls.size());
  const double periodSeconds = double(period) / rate;
  // Distance of each interval from the nominal period in microseconds, early and late alike: at
  // 512 frames and 44.1 kHz the period is 11.61 ms, so an 11.71 ms interval adds about 100. With
  // fewer than 18 callbacks it stays empty and both percentiles print 0.
  std::vector<double> deviation;
  // The first periods fill the device's buffer back to back; steady state after.
  for (size_t i = 16; i + 1 < n; ++i)
    deviation.push_back(std::abs(probe.calls[i + 1] - probe.calls[i] - periodSeconds) * 1e6);
  // Audio time comes from the periods delivered, not from the sleep, so the opening burst counts
  // here as it does in the CPU span.
  const double audio = double(n) * period / rate;
  std::printf(
      "orvalis ALSA I/O, %s, %u Hz, %u-frame periods: %.3f ms CPU per second of audio; "
      "jitter median %.0f us, p99 %.0f us (period %.0f us, %zu periods, %llu underruns)\n",
      pcm.c_str(), rate, period, 1e3 * (probe.cpuEnd - probe.cpuStart) / audio, percentile(deviation, 0.5),
      percentile(deviation, 0.99), periodSeconds * 1e6, n, static_cast<unsigned long long>(underruns));
}

void runAplay(const std::string& pcm, const char* format, unsigned rate, double seconds, unsigned period) {
  const std::string periodArg = "--period-size=" + std::to_string(period);
  // Four periods of buffer: 2048 frames for a 512-frame period.
  const std::string bufferArg = "--buffer-size=" + std::to_string(4 * period);
  const std::string rateArg = std::to_string(rate);
  // /dev/zero has no end, so -d is what stops aplay. It gets whole seconds, 2.5 becoming 2, and
  // the CPU figure below is divided by the same truncated number.
  const std::string secondsArg = std::to_string(int(seconds));
  const char* argv[] = {"aplay",
                        "-q",
                        "-D",
                        pcm.c_str(),
                        "-t",
                        "raw",
                        "-f",
                        format,
                        "-r",
                        rateArg.c_str(),
                        "-c",
                        "2",
                        "-d",
                        secondsArg.c_str(),
                        periodArg.c_str(),
                        bufferArg.c_str(),
                        "/dev/zero",
                        nullptr};
  pid_t child = 0;
  // posix_spawnp returns the error itself instead of setting errno, and searches PATH for aplay.
  // The strings behind argv are locals that outlive the call.
  if (posix_spawnp(&child, "aplay", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::printf("aplay: not found\n");
    return;
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child; getrusage(RUSAGE_CHILDREN) would add up both aplay
  // runs.
  wait4(child, &status, 0, &usage);
  const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  std::printf("aplay -D %s, %u Hz, %u-frame periods: %.3f ms CPU per second of audio (whole process)\n",
              pcm.c_str(), rate, period, 1e3 * cpu / std::max(1.0, double(int(seconds))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: alsa_io_bench FAKEDAC_PLUGIN [SECONDS]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  // The process id in the name keeps simultaneous runs from overwriting each other's
  // configuration.
  const auto dir =
      std::filesystem::temp_directory_path() / ("orvalis-alsa-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto config = dir / "asound.conf";
  {
    // The inner scope closes the stream, so the configuration is on disk before ALSA reads it.
    std::ofstream out(config);
    // The plugin path is made absolute because a bare library name would be searched for in
    // library directories, not the working directory.
    out << "pcm_type.orvalis_fakedac { lib \"" << std::filesystem::absolute(argv[1]).string() << "\" }\n"
        << "pcm.bench44 { type orvalis_fakedac formats \"S16_LE\" rates \"44100\" file \"/dev/null\" }\n"
        << "pcm.bench192 { type orvalis_fakedac formats \"S24_3LE\" rates \"192000\" file \"/dev/null\" }\n";
  }
  ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
  // Format and rate must match the PCM definitions above. The periods last about as long at both
  // rates, 11.6 ms and 10.7 ms, so the I/O thread wakes about equally often.
  runOurs("bench44", 44100, seconds, 512);
  runAplay("bench44", "S16_LE", 44100, seconds, 512);
  runOurs("bench192", 192000, seconds, 2048);
  runAplay("bench192", "S24_3LE", 192000, seconds, 2048);
  std::filesystem::remove_all(dir);
  return 0;
}
