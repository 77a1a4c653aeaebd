// The device model against the simulated driver, on its real threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include "CoreAudioSupport/AudioDevice.h"
#include "platform/foundation/RunLoop.h"
#include "platform/hal/IORegistry.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "platform/info/PlatformInfo.h"
#include "support/CapturingLogger.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::globalAddress;
using test::ScopedSimulatedDriver;

// Records removal notices in order. The list holds strong references and so keeps a removed device
// alive; tests that expect a removal clear it before the fixture is torn down.
struct RemovalDelegate final : AudioDeviceNotificationDelegate {
  std::vector<std::shared_ptr<AudioDevice>> removed;
  void deviceRemoved(const std::shared_ptr<AudioDevice>& device) override { removed.push_back(device); }
};

// Members are destroyed in reverse order: the delegate goes before the driver, and the driver
// before the log that captures messages. Members of a derived fixture go before all of these.
class AudioDeviceTest : public ::testing::Test {
 protected:
  // The device gets the address of the fixture's delegate, so it must not outlive the fixture.
  std::shared_ptr<AudioDevice> build(const std::string& uid) {
    return AudioDevice::buildWithAudioDeviceID(driver.id(uid), &delegate);
  }
  test::ScopedCapturingLogger log;
  ScopedSimulatedDriver driver{builtInSimulatedDeviceSet()};
  RemovalDelegate delegate;
};

// ---------------------------------------------------------------- construction

TEST_F(AudioDeviceTest, FindsTheStreamsThatCarryTheStereoPair) {
  // Stream indices count from 0, while channels count from 1 except on the AirPlay device. In the
  // split row the pair spans streams 0 and 1, and the expected channel total is 1 rather than 2.
  const struct {
    const char* uid;
    int64_t left, right;
    int64_t leftStreamIdx, rightStreamIdx;
    int64_t leftStarting;
    uint32_t totalChannels;
  } cases[] = {
      {"orvalis-sim-dac", 1, 2, 0, 0, 1, 2},
      {"orvalis-sim-studio8", 3, 4, 0, 0, 1, 8},
      {"orvalis-sim-split", 1, 2, 0, 1, 1, 1},
      // AirPlay numbers from 0.
      {"orvalis-sim-airplay", 0, 1, 0, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const auto device = build(c.uid);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->uid(), c.uid);
    EXPECT_FALSE(device->name().empty());
    EXPECT_EQ(device->modelUid(), std::string(c.uid) + "-model");
    EXPECT_EQ(device->leftChannel(), c.left);
    EXPECT_EQ(device->rightChannel(), c.right);
    ASSERT_NE(device->leftStream(), nullptr);
    ASSERT_NE(device->rightStream(), nullptr);
    EXPECT_EQ(device->leftStream()->streamIdx(), c.leftStreamIdx);
    EXPECT_EQ(device->rightStream()->streamIdx(), c.rightStreamIdx);
    EXPECT_EQ(device->leftStream()->startingChannel(), c.leftStarting);
    EXPECT_EQ(device->totalChannels(), c.totalChannels);
    // The format remembered at build equals the stream's current one, because nothing has changed
    // it yet.
    EXPECT_EQ(device->originalFormat().fmt, device->leftAudioStream()->currentPhysicalFormat().fmt);
    EXPECT_EQ(device->hoggingProcess(), 0);  // nothing read yet
  }
}

// The pair 3 and 4 of "second" lies wholly on its second stream. "mono" has no channel 2 and only
// a one-channel left stream, and "input-only" has no output, so neither can be built. Channel 9 of
// "wide" lies beyond its 8 channels, which leaves the right stream null.
TEST(AudioDeviceBuildTest, PairsOnASecondStreamAndDevicesWithoutStereo) {
  ScopedSimulatedDriver driver(R"({"devices": [
    {"uid": "second", "preferredStereo": [3, 4], "streams": [
      {"startingChannel": 1, "channels": 2, "formats": [{"bits": 16, "rates": [44100]}]},
      {"startingChannel": 3, "channels": 2, "formats": [{"bits": 16, "rates": [44100]}]}]},
    {"uid": "mono", "preferredStereo": [1, 2], "streams": [
      {"startingChannel": 1, "channels": 1, "formats": [{"bits": 16, "rates": [44100]}]}]},
    {"uid": "input-only", "streams": [
      {"direction": "input", "channels": 2, "formats": [{"bits": 16, "rates": [44100]}]}]},
    {"uid": "wide", "preferredStereo": [1, 9], "streams": [
      {"startingChannel": 1, "channels": 8, "formats": [{"bits": 16, "channels": 2, "rates": [44100]},
                                                        {"bits": 16, "channels": 8, "rates": [44100]}]}]}]})");
  const auto second = AudioDevice::buildWithAudioDeviceID(driver.id("second"), nullptr);
  ASSERT_NE(second, nullptr);
  // Compares pointers: both sides must share the one stream object, not hold equal copies.
  EXPECT_EQ(second->leftAudioStream(), second->allStreams()[1]);
  EXPECT_EQ(second->rightAudioStream(), second->allStreams()[1]);
  EXPECT_EQ(AudioDevice::buildWithAudioDeviceID(driver.id("mono"), nullptr), nullptr);
  EXPECT_EQ(AudioDevice::buildWithAudioDeviceID(driver.id("input-only"), nullptr), nullptr);
  // A left stream of two or more channels works without a right stream.
  const auto wide = AudioDevice::buildWithAudioDeviceID(driver.id("wide"), nullptr);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->rightStream(), nullptr);
  EXPECT_EQ(wide->totalChannels(), 8u);
  // Satisfied by the two-channel format listed beside the eight-channel one.
  EXPECT_TRUE(wide->leftAudioStream()->hasStereoFormat());
}

TEST_F(AudioDeviceTest, FormatsAndRatesComeFromTheLeftStream) {
  const auto dac = build("orvalis-sim-dac");
  ASSERT_NE(dac, nullptr);
  EXPECT_EQ(dac->supportedSampleRates(),
            (std::vector<int64_t>(AudioDevice::SAMPLE_RATES.begin(), AudioDevice::SAMPLE_RATES.end())));
  EXPECT_EQ(dac->allFormats().size(), 70u);
  EXPECT_EQ(dac->allFormats()[0].minSampleRate, 44100);
  const AudioFormat physical = dac->physicalFormat();
  EXPECT_EQ(physical.fmt.mSampleRate, 44100);
  EXPECT_EQ(physical.fmt.mBitsPerChannel, 24u);
  EXPECT_TRUE(dac->virtualFormat().isFloat());
  EXPECT_EQ(dac->bufferSize(), 512);
  EXPECT_EQ(dac->bufferSizeRange(), (AudioValueRange{14, 4096}));
  const auto config = dac->streamConfiguration();
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->mNumberBuffers, 1u);
  // One buffer of two channels means the pair is interleaved.
  EXPECT_EQ(config->buffer(0).mNumberChannels, 2u);

  const auto family = build("orvalis-sim-48k");
  EXPECT_EQ(family->supportedSampleRates(), (std::vector<int64_t>{48000, 96000, 192000}));
  // The description gives rates in kHz with one decimal, so 48000 appears as 48.0.
  EXPECT_NE(family->description().find("Sample Rates: 48.0  96.0  192.0  \n"), std::string::npos);
  EXPECT_NE(family->description().find("Hogged: NO"), std::string::npos);
}

// ---------------------------------------------------------------- streams

TEST_F(AudioDeviceTest, SettingTheSameFormatWritesNothing) {
  const auto dac = build("orvalis-sim-dac");
  auto stream = dac->leftAudioStream();
  AudioFormat same = stream->currentPhysicalFormat();
  same.fmt.mSampleRate = 0;  // any rate: the current 44.1 kHz
  // False means no change is on its way, which lets a caller inside configureDACWithMask return
  // without waiting for a notice.
  EXPECT_FALSE(stream->setPhysicalFormat(same));
  same.fmt.mSampleRate = 44100;
  EXPECT_FALSE(stream->setPhysicalFormat(same));
  // Shows that both calls were settled by comparing formats, before anything reached the driver.
  EXPECT_EQ(driver->writeCount(stream->streamId(), kAudioStreamPropertyPhysicalFormat), 0u);

  AudioFormat other = same;
  other.fmt.mSampleRate = 96000;
  EXPECT_TRUE(stream->setPhysicalFormat(other));
  EXPECT_EQ(driver->writeCount(stream->streamId(), kAudioStreamPropertyPhysicalFormat), 1u);

  AudioFormat bogus = same;
  // The device offers no 20-bit format, so the request fails and its rate, depth and status end up
  // in the log.
  bogus.fmt.mBitsPerChannel = 20;
  EXPECT_FALSE(stream->setPhysicalFormat(bogus));
  EXPECT_TRUE(
      log->contains("Could not set physical format: " + std::to_string(kAudioDeviceUnsupportedFormatError) +
                    "\nSample Rate: 44100\nBit Depth: 20\n"));
}

// ---------------------------------------------------------------- volume

TEST_F(AudioDeviceTest, VolumeControlFollowsTheDevicesOwnControl) {
  EXPECT_EQ(build("orvalis-sim-48k")->volumeControl(), nullptr);

  const auto studio = build("orvalis-sim-studio8");
  // The cast gives access to kind() and objectIds(), which are read through the concrete class
  // here.
  auto control = std::dynamic_pointer_cast<AudioDeviceVolumeControl>(studio->volumeControl());
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->kind(), AudioDeviceVolumeControl::kVirtualMaster);
  // The virtual master is addressed through the device object itself, hence the single id.
  EXPECT_EQ(control->objectIds(), std::vector<AudioObjectID>{studio->deviceId()});
  EXPECT_EQ(control->hwVolumeStr(), "73 %");

  const auto dac = build("orvalis-sim-dac");
  auto volume = dac->volumeControl();
  ASSERT_NE(volume, nullptr);
  // The value is a fraction, not a number up to 100. 0.75 reads as -25 dB here and 0.5 as -50 dB
  // below, which fits a linear scale from -100 to 0 dB.
  EXPECT_DOUBLE_EQ(volume->hwVolumePercent(), 0.75);
  EXPECT_EQ(volume->hwVolumeStr(), "-25.0 dB");
  EXPECT_FALSE(volume->mute());

  // To zero mutes; up from zero unmutes (each change lands after the delay).
  volume->setHwVolumePercent(0.0);
  ASSERT_TRUE(eventually([&] { return volume->mute(); }));
  EXPECT_EQ(volume->hwVolumePercent(), 0.0);
  volume->setHwVolumePercent(0.5);
  ASSERT_TRUE(eventually([&] { return !volume->mute(); }));
  EXPECT_DOUBLE_EQ(volume->hwVolumePercent(), 0.5);
  EXPECT_EQ(volume->hwVolumeStr(), "-50.0 dB");
}

// ---------------------------------------------------------------- handshake

class HandshakeTest : public AudioDeviceTest {
 protected:
  // The listener is registered before any change, because a handshake is confirmed by a property
  // notice. A failed assertion here keeps the test body from running with a null device.
  void SetUp() override {
    dac = build("orvalis-sim-dac");
    ASSERT_NE(dac, nullptr);
    dac->registerPropertyListener();
  }
  // The lambda reports whether the driver accepted the write (status 0). The result is true only
  // when the change was also confirmed, so a refusal and a timeout both come back as false.
  bool setRate(double rate) {
    return dac->configureDACWithMask(AudioDevice::kSampleRateChange, [&] {
      return dac->setProperty(globalAddress(kAudioDevicePropertyNominalSampleRate), sizeof rate, &rate) == 0;
    });
  }
  std::shared_ptr<AudioDevice> dac;
};

TEST_F(HandshakeTest, AConfirmedChangeReturnsYesWithNothingPending) {
  EXPECT_TRUE(setRate(96000));
  EXPECT_EQ(dac->sampleRate(), 96000);
  EXPECT_EQ(dac->pendingConfigurationMask(), 0);
  EXPECT_FALSE(log->contains("Timed out"));
}

TEST_F(HandshakeTest, ConfirmationsArrivingAtOnceAreNeverLost) {
  // With no delay the notification races the waiter into its wait; every
  // change must still be seen as confirmed.
  driver->setChangeDelay(ProcessClock::duration::zero());
  for (int i = 0; i < 200; ++i) {
    // The device starts at 44100, so i = 0 asks for 48000 and the rates then alternate. That makes
    // each round a real change with a notice of its own.
    ASSERT_TRUE(setRate(i % 2 ? 44100 : 48000)) << i;
  }
  EXPECT_FALSE(log->contains("Timed out on configuration"));
}

// A change that reports false must not be waited for: the call ends before the timeout, runs the
// change once without a retry and leaves no bit pending.
TEST_F(HandshakeTest, ARefusedChangeReturnsAtOnceWithoutWaiting) {
  const auto before = ProcessClock::now();
  int changes = 0;
  EXPECT_FALSE(dac->configureDACWithMask(AudioDevice::kSampleRateChange, [&] {
    ++changes;
    return false;
  }));
  EXPECT_LT(ProcessClock::now() - before, AudioDevice::kConfirmationTimeout);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(dac->pendingConfigurationMask(), 0);
  EXPECT_FALSE(log->contains("Timed out"));
}

TEST_F(HandshakeTest, AChangeNeverAnnouncedTimesOutAfterTwoSeconds) {
  // The rate still changes, but no notice follows, so the wait can end only by timing out.
  driver->setUnannounced(dac->deviceId(), kAudioDevicePropertyNominalSampleRate, true);
  const auto before = ProcessClock::now();
  EXPECT_FALSE(setRate(96000));
  EXPECT_GE(ProcessClock::now() - before, AudioDevice::kConfirmationTimeout);
  // The number logged is the mask still pending, here the sample rate bit alone.
  EXPECT_EQ(log->count("Timed out on configuration: 8"), 1u);
  // The timeout must clear the bit as well, or it would linger into the next handshake.
  EXPECT_EQ(dac->pendingConfigurationMask(), 0);
  // The device keeps what it reached.
  EXPECT_EQ(dac->sampleRate(), 96000);
}

TEST_F(HandshakeTest, RemovalDuringAPendingChangeIsReportedOnceOnTheMainThread) {
  driver->setUnannounced(dac->deviceId(), kAudioDevicePropertyNominalSampleRate, true);
  // Starts as true, so the false checked below can come only from setRate.
  std::atomic<bool> result{true};
  // The change waits on a thread of its own, because the main thread has to run its loop for the
  // removal notice to arrive.
  std::thread waiter([&] { result = setRate(96000); });
  // Waits until the bit is set, so the removal really falls within a pending change.
  ASSERT_TRUE(eventually([&] { return dac->pendingConfigurationMask() != 0; }));
  driver->removeDevice(dac->deviceId());
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !delegate.removed.empty(); }, 10s));
  waiter.join();
  // Leaves time for a second notice to arrive; without it, a count of one would prove little.
  RunLoop::main().runFor(100ms);
  EXPECT_FALSE(result);
  ASSERT_EQ(delegate.removed.size(), 1u);
  EXPECT_EQ(delegate.removed[0], dac);
  EXPECT_EQ(log->count("Device removed. Stopping playback."), 1u);
  // The removal does not confirm the change, so the waiter runs into its ordinary timeout.
  EXPECT_EQ(log->count("Timed out on configuration: 8"), 1u);
  delegate.removed.clear();
}

TEST_F(HandshakeTest, ARemovalNoticeClearsNoBitsEvenWithOtherProperties) {
  driver->setUnannounced(dac->deviceId(), kAudioDevicePropertyNominalSampleRate, true);
  std::thread waiter([&] { setRate(96000); });
  ASSERT_TRUE(eventually([&] { return dac->pendingConfigurationMask() != 0; }));
  driver->removeDevice(dac->deviceId());
  // The second address alone would confirm the pending rate change; next to a removal it must not.
  const AudioObjectPropertyAddress both[] = {globalAddress(kAudioDevicePropertyDeviceIsAlive),
                                             globalAddress(kAudioDevicePropertyNominalSampleRate)};
  // Calls the listener directly on the test thread, with the device as its client pointer, as a
  // registered callback would receive it.
  AudioDevice::AOPropertyListenerProc(dac->deviceId(), 2, both, dac.get());
  // Must be read while the waiter still waits, since its timeout clears the mask.
  EXPECT_EQ(dac->pendingConfigurationMask(), AudioDevice::kSampleRateChange);
  waiter.join();
  RunLoop::main().runUntil([&] { return delegate.removed.size() >= 2; }, 10s);
  EXPECT_EQ(delegate.removed.size(), 2u);  // the driver's notice and ours
  EXPECT_FALSE(log->contains("Unrecognized selector"));
  delegate.removed.clear();
}

TEST_F(HandshakeTest, OtherNoticesAreLoggedAndOverloadsAtMostOncePerThreeSeconds) {
  // The device still exists here, so this selector is no removal and is logged as unrecognized.
  const AudioObjectPropertyAddress alive[] = {globalAddress(kAudioDevicePropertyDeviceIsAlive)};
  AudioDevice::AOPropertyListenerProc(dac->deviceId(), 1, alive, dac.get());
  EXPECT_EQ(log->count("Unrecognized selector on the device callback: " +
                       std::to_string(kAudioDevicePropertyDeviceIsAlive)),
            1u);

  ProcessClock::sleepFor(3100ms);  // past any overload logged by an earlier test
  driver->injectOverload(dac->deviceId());
  driver->injectOverload(dac->deviceId());
  ASSERT_TRUE(eventually([&] { return log->count("Overload!") >= 1; }));
  // Gives the second overload time to show up in the log if it were not held back.
  ProcessClock::sleepFor(500ms);
  EXPECT_EQ(log->count("Overload!"), 1u);
  // Longer than the three-second window, so the next overload may be logged again.
  ProcessClock::sleepFor(3100ms);
  driver->injectOverload(dac->deviceId());
  ASSERT_TRUE(eventually([&] { return log->count("Overload!") >= 2; }));
}

// ---------------------------------------------------------------- exclusive access

TEST_F(HandshakeTest, ExclusiveAccessIsTakenAndGivenBack) {
  // Counting driver writes tells a call that did nothing apart from one that wrote the same owner
  // again.
  const auto hogWrites = [&] { return driver->writeCount(dac->deviceId(), kAudioDevicePropertyHogMode); };
  dac->acquireExclusiveAccess();
  EXPECT_TRUE(dac->isHogged());
  EXPECT_EQ(dac->hoggingProcess(), ::getpid());
  EXPECT_NE(dac->description().find("Hogged: YES"), std::string::npos);
  EXPECT_EQ(hogWrites(), 1u);
  dac->acquireExclusiveAccess();  // already ours: no write
  EXPECT_EQ(hogWrites(), 1u);
  dac->releaseExclusiveAccess();
  EXPECT_FALSE(dac->isHogged());
  // -1 means that no process holds the device, unlike the 0 reported before anything was read.
  EXPECT_EQ(dac->readExclusivePid(), -1);
  EXPECT_EQ(hogWrites(), 2u);
  dac->releaseExclusiveAccess();  // not ours: no write
  EXPECT_EQ(hogWrites(), 2u);
  EXPECT_FALSE(log->contains("Timed out"));
}

// One thread keeps refreshing the stored owner while this one polls isHogged(). Ownership does not
// change meanwhile, so a single free reading means a temporary value was visible during a refresh.
TEST_F(HandshakeTest, ReadingTheOwnerNeverShowsOtherThreadsAPlaceholder) {
  dac->acquireExclusiveAccess();
  ASSERT_TRUE(dac->isHogged());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; i < 5000; ++i) dac->readExclusivePid();
    done = true;
  });
  int sawFree = 0;
  while (!done) sawFree += dac->isHogged() ? 0 : 1;
  reader.join();
  EXPECT_EQ(sawFree, 0);
  dac->releaseExclusiveAccess();
}

TEST_F(HandshakeTest, ExclusiveAccessHeldElsewhereOrRefusedIsLogged) {
  driver->setHogOwner(dac->deviceId(), 4242);
  // The foreign owner becomes known through a notice, so the test waits for it before trying to
  // acquire.
  ASSERT_TRUE(eventually([&] { return dac->hoggingProcess() == 4242; }));
  dac->acquireExclusiveAccess();
  EXPECT_FALSE(dac->isHogged());
  EXPECT_TRUE(log->contains(
      "Another process (4242) already has exclusive access to device Orvalis Sim Reference DAC"));
  // A device held by another process is left alone: no write is even attempted.
  EXPECT_EQ(driver->writeCount(dac->deviceId(), kAudioDevicePropertyHogMode), 0u);

  // Frees the device first, so that the next failure comes from the refused write and not from an
  // owner.
  driver->setHogOwner(dac->deviceId(), -1);
  driver->setRefused(dac->deviceId(), kAudioDevicePropertyHogMode, true);
  dac->acquireExclusiveAccess();
  EXPECT_FALSE(dac->isHogged());
  EXPECT_TRUE(log->contains("Could not get exclusive access to device: Orvalis Sim Reference DAC (" +
                            std::to_string(kAudioHardwareIllegalOperationError) + ")"));
}

// ---------------------------------------------------------------- I/O

struct Calls {
  // Atomic, because the callback runs on a driver thread while the test thread reads the counts.
  std::atomic<int> first{0}, second{0};
};

TEST_F(HandshakeTest, StartRunsTheFirstCallbackUntilStopped) {
  Calls calls;
  // The generic parameter pack accepts the procedure's I/O arguments and ignores them. The counter
  // is captured by reference, so the device has to be stopped before this scope ends.
  EXPECT_TRUE(dac->start([&calls](auto...) { calls.first++; }));
  EXPECT_TRUE(dac->running());
  ASSERT_TRUE(eventually([&] { return calls.first.load() > 0; }));
  // A second start keeps the procedure and its first callback.
  EXPECT_TRUE(dac->start([&calls](auto...) { calls.second++; }));
  const int seen = calls.first.load();
  // The first count must keep growing after the second start, which shows that the original
  // callback is still the one in use.
  ASSERT_TRUE(eventually([&] { return calls.first.load() > seen; }));
  EXPECT_EQ(calls.second.load(), 0);
  dac->stop();
  EXPECT_FALSE(dac->running());
  const int stopped = calls.first.load();
  ProcessClock::sleepFor(50ms);
  // An unchanged count after 50 ms means no callback ran on after stop() returned.
  EXPECT_EQ(calls.first.load(), stopped);
  // Stopping what is not running makes no call to the device.
  const uint64_t stops = driver->stopCalls(dac->deviceId());
  dac->stop();
  EXPECT_EQ(driver->stopCalls(dac->deviceId()), stops);
  EXPECT_FALSE(log->contains("Timed out"));
}

TEST_F(HandshakeTest, AStartWhoseConfirmationNeverComesStillRunsAndStops) {
  driver->setUnannounced(dac->deviceId(), kAudioDevicePropertyDeviceIsRunning, true);
  Calls calls;
  // The start itself succeeded, so a missing confirmation costs the full wait and a log line but
  // does not turn the answer into false.
  EXPECT_TRUE(dac->start([&calls](auto...) { calls.first++; }));
  EXPECT_TRUE(dac->running());
  EXPECT_EQ(log->count("Timed out on configuration: 16"), 1u);
  ASSERT_TRUE(eventually([&] { return calls.first.load() > 0; }));
  dac->stop();
  EXPECT_FALSE(dac->running());
  const int stopped = calls.first.load();
  ProcessClock::sleepFor(50ms);
  EXPECT_EQ(calls.first.load(), stopped);
}

TEST_F(HandshakeTest, StoppingARemovedDeviceDoesNotWaitForANoticeThatCannotCome) {
  Calls calls;
  EXPECT_TRUE(dac->start([&calls](auto...) { calls.first++; }));
  ASSERT_TRUE(eventually([&] { return calls.first.load() > 0; }));
  driver->removeDevice(dac->deviceId());
  const auto before = ProcessClock::now();
  dac->stop();
  // The running notice cannot come from a removed device; finishing below the timeout shows that
  // stop() did not wait for it.
  EXPECT_LT(ProcessClock::now() - before, AudioDevice::kConfirmationTimeout);
  EXPECT_FALSE(dac->running());
  EXPECT_FALSE(log->contains("Timed out on configuration"));
  // Lets the main loop deliver the removal while the delegate still exists, then drops the
  // reference it recorded.
  RunLoop::main().runUntil([&] { return !delegate.removed.empty(); }, 10s);
  delegate.removed.clear();
}

TEST_F(HandshakeTest, AFailedStartAnswersNo) {
  // Refusing this property makes the driver reject the start, and the log must carry both the
  // status number and its text.
  driver->setRefused(dac->deviceId(), kAudioDevicePropertyDeviceIsRunning, true);
  Calls calls;
  EXPECT_FALSE(dac->start([&calls](auto...) { calls.first++; }));
  EXPECT_FALSE(dac->running());
  EXPECT_TRUE(log->contains("Could not start audio device: Orvalis Sim Reference DAC (" +
                            std::to_string(kAudioHardwareIllegalOperationError) + "). " +
                            AudioHardwareStatusText(kAudioHardwareIllegalOperationError)));
  // A queue is not something this layer can run procedures on.
  const auto split = build("orvalis-sim-split");
  EXPECT_FALSE(split->startOnQueue([](auto...) {}, reinterpret_cast<IODispatchQueue*>(&calls)));
  EXPECT_TRUE(log->contains("Could not create DeviceIOProcID for device Orvalis Sim Split Pair ("));
  // Neither the refused start nor the refused queue may have run a callback.
  EXPECT_EQ(calls.first.load(), 0);
}

TEST_F(HandshakeTest, TheFunctionStyleProcedureCallsTheStoredCallback) {
  PlatformInfo old = PlatformInfo::current();
  PlatformInfo info = old;
  // An old platform number, in force only during start(), selects the function-style procedure.
  info.coreFoundationVersionNumber = 550.52;
  PlatformInfo::override(info);
  Calls calls;
  EXPECT_TRUE(dac->start([&calls](auto...) { calls.first++; }));
  // Reset right after the start: the running procedure must go on working once the platform reads
  // differently.
  PlatformInfo::reset();
  ASSERT_TRUE(eventually([&] { return calls.first.load() > 2; }));
  dac->stop();
}

TEST_F(HandshakeTest, ReleasingARunningDeviceStopsItsCallbackFirst) {
  auto calls = std::make_shared<Calls>();
  // Captured by value, so the stored callback owns a share of the counters. The use count at the
  // end then tells whether the device let go of it.
  EXPECT_TRUE(dac->start([calls](auto...) { calls->first++; }));
  ASSERT_TRUE(eventually([&] { return calls->first.load() > 0; }));
  // Saved now, because the driver is asked about this device after the object is gone.
  const AudioObjectID id = dac->deviceId();
  dac.reset();
  const int after = calls->first.load();
  ProcessClock::sleepFor(50ms);
  EXPECT_EQ(calls->first.load(), after);
  // Starts at 1, so a failed read cannot pass for a stopped device.
  uint32_t running = 1;
  AudioObjectGetValue(id, globalAddress(kAudioDevicePropertyDeviceIsRunning), &running);
  EXPECT_EQ(running, 0u);
  EXPECT_EQ(calls.use_count(), 1);  // the callback is gone with its procedure
}

// ---------------------------------------------------------------- integer mode

TEST_F(AudioDeviceTest, IntegerModeReadsTheCurrentPhysicalFormat) {
  const auto dac = build("orvalis-sim-dac");
  dac->registerPropertyListener();
  EXPECT_FALSE(dac->isIntegerMode());  // 24-bit, mixable
  auto nonMixable = dac->physicalFormat();
  // Only the mixable property changes; depth and rate stay, so the flag alone decides the new
  // answer.
  nonMixable.fmt.mFormatFlags |= kAudioFormatFlagIsNonMixable;
  // Goes through the handshake, so the new format is confirmed before isIntegerMode() reads it.
  EXPECT_TRUE(dac->configureDACWithMask(AudioDevice::kPhysicalFormatChange, [&] {
    return dac->leftAudioStream()->setPhysicalFormat(nonMixable);
  }));
  EXPECT_TRUE(dac->isIntegerMode());
  EXPECT_EQ(dac->physicalFormat().fmt.mFormatFlags,
            kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsAlignedHigh | kAudioFormatFlagIsNonMixable);
}

// One row of the capability table. The two version numbers choose how the question is answered,
// and streams is a JSON array placed into the device description.
struct CapabilityCase {
  const char* what;
  double coreFoundation, appKit;
  const char* streams;  // JSON
  bool capable;
};

class IntegerModeCapableTest : public ::testing::TestWithParam<CapabilityCase> {};

TEST_P(IntegerModeCapableTest, AnswersForThePlatformAndTheDevice) {
  const auto& c = GetParam();
  // Builds a driver with a single device for this row, wrapping the row's stream array in the
  // outer JSON.
  ScopedSimulatedDriver driver(std::string(R"({"devices": [{"uid": "d", "streams": )") + c.streams + "}]}");
  const auto device = AudioDevice::buildWithAudioDeviceID(driver.id("d"), nullptr);
  ASSERT_NE(device, nullptr);
  // Starts from the current platform and replaces two numbers; the other fields stay as they were.
  PlatformInfo info = PlatformInfo::current();
  info.coreFoundationVersionNumber = c.coreFoundation;
  info.appKitVersionNumber = c.appKit;
  PlatformInfo::override(info);
  // Taken before the query and compared after it, so a registry object left unreleased shows up as
  // a higher count.
  const size_t live = IORegistryLiveObjects();
  // Expectations rather than assertions from here on, so a failing row still reaches the reset
  // below.
  EXPECT_EQ(device->isIntegerModeCapable(), c.capable);
  EXPECT_EQ(IORegistryLiveObjects(), live);  // everything released
  PlatformInfo::reset();
}

constexpr const char* kIntegerStream =
    R"([{"formats": [{"bits": 24, "bytes": 4, "mixable": false, "rates": [44100]}]}])";
// Each format meets half of the condition: the integer one is mixable, the non-mixable one is
// float. Taken together they must not count as integer capable.
constexpr const char* kMixableOnly = R"([{"formats": [{"bits": 24, "bytes": 4, "rates": [44100]},
    {"bits": 32, "type": "float", "mixable": false, "rates": [44100]}]}])";
// The suitable format exists only on the input stream, which must not make the output capable.
constexpr const char* kIntegerOnInput = R"([{"formats": [{"bits": 16, "rates": [44100]}]},
    {"direction": "input", "formats": [{"bits": 24, "bytes": 4, "mixable": false, "rates": [44100]}]}])";
// The class list includes IOAudioStream behind two vendor classes, so a derived class must be
// accepted as a stream.
constexpr const char* kDerivedClass = R"([{"ioClass": ["VendorUSBStream", "VendorStream", "IOAudioStream"],
    "formats": [{"bits": 24, "bytes": 4, "mixable": false, "rates": [44100]}]}])";
// The same format as above, but without IOAudioStream in the class list it must be passed over.
constexpr const char* kNotAStream = R"([{"ioClass": ["VendorThing"],
    "formats": [{"bits": 24, "bytes": 4, "mixable": false, "rates": [44100]}]}])";

// The same stream array is used at several platform numbers, so those rows differ only in how the
// answer is found. 635 and 744.9 must say no even to a suitable stream, 1153 consults the registry
// and 1665 the device's formats.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerModeCapableTest,
    ::testing::Values(
        CapabilityCase{"formats: non-mixable integer", 1665, 1894, kIntegerStream, true},
        CapabilityCase{"formats: mixable integer, non-mixable float", 1665, 1894, kMixableOnly, false},
        CapabilityCase{"10.7/10.8 never", 635, 1138, kIntegerStream, false},
        CapabilityCase{"10.8 upper edge", 744.9, 1187, kIntegerStream, false},
        CapabilityCase{"registry: integer stream", 1153, 1404, kIntegerStream, true},
        CapabilityCase{"registry: mixable sint, non-mixable float", 1153, 1404, kMixableOnly, false},
        CapabilityCase{"registry: integer only on input", 1153, 1404, kIntegerOnInput, false},
        CapabilityCase{"registry: derived stream class", 1153, 1404, kDerivedClass, true},
        CapabilityCase{"registry: not a stream class", 1153, 1404, kNotAStream, false}));

}  // namespace
}  // namespace orvalis
