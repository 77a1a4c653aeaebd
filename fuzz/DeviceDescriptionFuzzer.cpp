// libFuzzer target: arbitrary bytes as a simulated device description. A set
// that is read is brought up: each device the output subsystem can use is
// built, described, configured with one of its formats and run for a few I/O
// cycles that write extreme samples, then stopped and given back. Any crash,
// sanitizer report, hang or runaway allocation is a finding.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "CoreAudioSupport/AudioDevice.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/hal/AudioHardware.h"
#include "platform/hal/simulated/SimulatedDriver.h"

namespace {

using namespace orvalis;
using namespace std::chrono_literals;

// Devices brought up per input at most, and the wall-clock wait for cycles.
constexpr size_t kDevicesPerInput = 3;
constexpr auto kCycleWait = 200ms;

// Samples a client could write: full scale both ways, beyond it, NaN.
constexpr float kSamples[] = {1.0f,
                              -1.0f,
                              0.5f,
                              2.0f,
                              -3.0e38f,
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              0.0f};

void bringUp(SimulatedDriver& driver, AudioObjectID id, uint8_t pick) {
  const auto device = AudioDevice::buildWithAudioDeviceID(id, nullptr);
  if (!device) return;
  (void)device->description();
  (void)device->supportedSampleRates();
  (void)device->isIntegerModeCapable();
  const auto formats = device->allFormats();
  if (formats.empty()) return;
  AudioFormat format = formats[pick % formats.size()];
  if (format.fmt.mSampleRate == 0)
    format.fmt.mSampleRate = double(pick & 1 ? format.maxSampleRate : format.minSampleRate);
  device->configureWithFormat(format);

  std::atomic<uint64_t> calls{0};
  const bool started =
      device->start([&calls](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                             AudioBufferList* output, const AudioTimeStamp*) {
        for (uint32_t b = 0; b < output->mNumberBuffers; ++b) {
          AudioBuffer& buffer = output->buffer(b);
          if (buffer.mData == nullptr) continue;
          // Floats for a mixable stream; as raw words the same bytes serve an
          // integer one.
          auto* bytes = static_cast<uint8_t*>(buffer.mData);
          for (uint32_t i = 0; i + 4 <= buffer.mDataByteSize; i += 4)
            std::memcpy(bytes + i, &kSamples[(i / 4) % std::size(kSamples)], 4);
        }
        calls.fetch_add(1, std::memory_order_relaxed);
      });
  if (started) {
    const auto until = std::chrono::steady_clock::now() + kCycleWait;
    while (calls.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  device->stop();
  device->shutdown();
  (void)driver;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Change delays, time-outs and cycles pass quickly.
  ProcessClock::setSpeed(1000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto set = parseSimulatedDeviceSet(std::string(reinterpret_cast<const char*>(data), size), &error);
  if (!set) return 0;
  const uint8_t pick = size > 0 ? data[size - 1] : 0;
  const auto driver = std::make_shared<SimulatedDriver>(std::move(*set));
  driver->setChangeDelay(std::min(driver->changeDelay(), ProcessClock::duration(5ms)));
  const auto previous = HardwareServer::install(driver);
  size_t brought = 0;
  for (const AudioObjectID id : driver->deviceIds()) {
    if (brought++ == kDevicesPerInput) break;
    bringUp(*driver, id, uint8_t(pick + brought));
  }
  HardwareServer::install(previous);
  RunLoop::main().runPending();
  return 0;
}
