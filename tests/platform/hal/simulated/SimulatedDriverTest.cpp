/*
 * Exercises a simulated audio driver, mostly through the C-style AudioObject, AudioDevice and
 * IORegistry calls that a player would make, and through the driver object for faults, sinks and
 * shared hog mode. Property changes, notifications and I/O cycles happen on other threads, so a
 * test first waits on a listener or an atomic counter and only then compares values. Procedures
 * and listeners hold pointers to objects on the test's stack, which therefore have to outlive the
 * registration. Tests that need a special device describe it in JSON; the others share a fixture
 * with the built-in set.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/hal/AudioHardware.h"
#include "platform/hal/IORegistry.h"
#include "platform/hal/simulated/SimulatedDriver.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

using test::eventually;
using test::globalAddress;
using test::outputAddress;
using test::RecordingListener;
using test::ScopedSimulatedDriver;
using namespace std::chrono_literals;

// GoogleTest builds a fresh fixture for each test, so rates, refusals, sinks and removed devices
// set up by one test do not reach the next.
class SimulatedDriverTest : public ::testing::Test {
 protected:
  ScopedSimulatedDriver driver{builtInSimulatedDeviceSet()};
  // Has to stay below driver: members are initialised in declaration order, and this lookup uses
  // the driver.
  AudioObjectID dac = driver.id("orvalis-sim-dac");
};

// ---------------------------------------------------------------- properties

TEST_F(SimulatedDriverTest, SystemObjectListsDevicesAndTranslatesUids) {
  // Sizes are in bytes, so the six built-in devices appear as six IDs' worth. A device added to
  // the built-in set changes this number, and also the five expected after a removal further down.
  uint32_t size = 0;
  const auto devices = outputAddress(kAudioHardwarePropertyDevices);
  ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 6 * sizeof(AudioObjectID));

  // A short buffer gets whole entries only.
  AudioObjectID ids[6] = {};
  // The size is read as the room available and written back as the bytes filled. With 4-byte IDs,
  // 2 * 4 + 3 offers 11 bytes and 8 come back; the three spare bytes hold no part of a third ID.
  size = 2 * sizeof(AudioObjectID) + 3;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids), 0);
  EXPECT_EQ(size, 2 * sizeof(AudioObjectID));

  AudioObjectID def = 0;
  ASSERT_EQ(AudioObjectGetValue(kAudioObjectSystemObject,
                                outputAddress(kAudioHardwarePropertyDefaultOutputDevice), &def),
            0);
  EXPECT_EQ(def, driver.id("orvalis-sim-speakers"));

  // The UID to look up travels as the qualifier, as bytes with an explicit length and no
  // terminator counted, while the ID found comes back in the data buffer.
  const auto forUid = globalAddress(kAudioHardwarePropertyDeviceForUID);
  const std::string uid = "orvalis-sim-dac";
  AudioObjectID found = 0;
  size = sizeof found;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &forUid, uint32_t(uid.size()), uid.data(),
                                       &size, &found),
            0);
  EXPECT_EQ(found, dac);
  // An unknown UID is not an error: the read succeeds and yields kAudioObjectUnknown. A caller has
  // to test the ID, not just the status.
  const std::string unknown = "nobody";
  size = sizeof found;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &forUid, uint32_t(unknown.size()),
                                       unknown.data(), &size, &found),
            0);
  EXPECT_EQ(found, kAudioObjectUnknown);
}

TEST_F(SimulatedDriverTest, ReadsFailWithTheirOwnStatus) {
  std::string name;
  ASSERT_EQ(AudioObjectGetStringProperty(dac, globalAddress(kAudioObjectPropertyName), &name), 0);
  EXPECT_EQ(name, "Orvalis Sim Reference DAC");

  double rate = 0;
  // Four bytes cannot hold the eight of a double. A single value fails outright here, unlike the
  // device list above, which is cut to whole entries and still succeeds.
  uint32_t small = 4;
  const auto rateAddress = globalAddress(kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(AudioObjectGetPropertyData(dac, &rateAddress, 0, nullptr, &small, &rate),
            kAudioHardwareBadPropertySizeError);
  // From here each read gets one thing wrong: the selector, then the object, then the element. A
  // missing object has its own status, while a wrong element counts as an unknown property.
  EXPECT_EQ(AudioObjectGetValue(dac, globalAddress(fourCharCode("nope")), &rate),
            kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(AudioObjectGetValue(4242, rateAddress, &rate), kAudioHardwareBadObjectError);
  EXPECT_EQ(AudioObjectGetValue(
                dac, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 3}, &rate),
            kAudioHardwareUnknownPropertyError);
  // The last value stands for a status with no meaning to the driver; it still has to give some
  // text. The comparison after the loop makes sure that a known status gets a text of its own and
  // not that general one.
  for (OSStatus status : {kAudioHardwareBadPropertySizeError, kAudioHardwareUnknownPropertyError,
                          kAudioDevicePermissionsError, 12345}) {
    EXPECT_FALSE(AudioHardwareStatusText(status).empty());
  }
  EXPECT_NE(AudioHardwareStatusText(kAudioDevicePermissionsError), AudioHardwareStatusText(12345));
}

TEST_F(SimulatedDriverTest, VolumePropertiesExistAsEachDeviceOffersThem) {
  // The three devices cover distinct combinations: all controls, a virtual master without a scalar
  // volume on the main element, and no control at all. Code that picks a volume property has to
  // cope with each of them.
  const struct {
    const char* uid;
    bool scalar, virtualMaster, mute;
  } cases[] = {
      {"orvalis-sim-dac", true, true, true},
      {"orvalis-sim-studio8", false, true, true},
      {"orvalis-sim-48k", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const AudioObjectID id = driver.id(c.uid);
    const auto scalar = outputAddress(kAudioDevicePropertyVolumeScalar);
    const auto virtualMaster = outputAddress(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume);
    const auto mute = outputAddress(kAudioDevicePropertyMute);
    // The same selector in the input scope is absent even on the DAC, which has it for output, so
    // the scope takes part in the match.
    const auto inputScalar =
        AudioObjectPropertyAddress{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput, 0};
    EXPECT_EQ(AudioObjectHasProperty(id, &scalar), c.scalar);
    EXPECT_EQ(AudioObjectHasProperty(id, &virtualMaster), c.virtualMaster);
    EXPECT_EQ(AudioObjectHasProperty(id, &mute), c.mute);
    EXPECT_FALSE(AudioObjectHasProperty(id, &inputScalar));
  }
}

TEST_F(SimulatedDriverTest, StreamsReportFormatsAtTheDeviceRate) {
  // This device spreads its two channels over two mono streams. Channels count from 1, so the
  // second stream starts at channel 2.
  const auto streams = driver->streamIds(driver.id("orvalis-sim-split"));
  ASSERT_EQ(streams.size(), 2u);
  uint32_t starting = 0;
  ASSERT_EQ(AudioObjectGetValue(streams[1], globalAddress(kAudioStreamPropertyStartingChannel), &starting),
            0);
  EXPECT_EQ(starting, 2u);

  // The physical format is what the hardware takes, here 24-bit integers, and the virtual format
  // is what an I/O procedure writes. Mixing the two up would make a client fill its buffers with
  // the wrong kind of sample.
  AudioStreamBasicDescription physical, virtualFormat;
  const auto dacStream = driver->streamIds(dac)[0];
  ASSERT_EQ(AudioObjectGetValue(dacStream, globalAddress(kAudioStreamPropertyPhysicalFormat), &physical), 0);
  ASSERT_EQ(AudioObjectGetValue(dacStream, globalAddress(kAudioStreamPropertyVirtualFormat), &virtualFormat),
            0);
  EXPECT_EQ(physical.mSampleRate, 44100);
  EXPECT_EQ(physical.mBitsPerChannel, 24u);
  EXPECT_FALSE(physical.mFormatFlags & kAudioFormatFlagIsFloat);
  // Clients of a mixable stream write floats.
  EXPECT_TRUE(virtualFormat.mFormatFlags & kAudioFormatFlagIsFloat);

  // Each entry is one ranged description, and the size query counts them in bytes. The expected
  // count belongs to the built-in description of this DAC and has to move with it.
  uint32_t size = 0;
  const auto available = globalAddress(kAudioStreamPropertyAvailablePhysicalFormats);
  ASSERT_EQ(AudioObjectGetPropertyDataSize(dacStream, &available, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 70 * sizeof(AudioStreamRangedDescription));

  const AudioObjectPropertyAddress config{kAudioDevicePropertyStreamConfiguration,
                                          kAudioObjectPropertyScopeOutput, 0};
  const AudioObjectID split = driver.id("orvalis-sim-split");
  ASSERT_EQ(AudioObjectGetPropertyDataSize(split, &config, 0, nullptr, &size), 0);
  // A buffer list varies in length with the number of streams, so its size is asked for first and
  // the memory is made to fit. A fixed AudioBufferList would have too little room for the second
  // buffer.
  auto list = makeAudioBufferList(size);
  ASSERT_EQ(AudioObjectGetPropertyData(split, &config, 0, nullptr, &size, list.get()), 0);
  ASSERT_EQ(list->mNumberBuffers, 2u);
  EXPECT_EQ(list->buffer(0).mNumberChannels, 1u);
  EXPECT_EQ(list->buffer(1).mNumberChannels, 1u);
}

// ---------------------------------------------------------------- changes and listeners

TEST_F(SimulatedDriverTest, AChangeIsAppliedAfterTheDelayAndAnnouncedOnTheNotificationThread) {
  RecordingListener listener;
  const auto rateAddress = globalAddress(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(AudioObjectAddPropertyListener(dac, &rateAddress, &RecordingListener::proc, &listener), 0);
  driver->setChangeDelay(10s);  // long enough that the read below precedes it
  const double rate = 96000;
  // Success here means only that the change was accepted. The read that follows still gets 44100,
  // so a client that needs the new rate has to wait for the notification.
  ASSERT_EQ(AudioObjectSetPropertyData(dac, &rateAddress, 0, nullptr, sizeof rate, &rate), 0);
  double now = 0;
  AudioObjectGetValue(dac, rateAddress, &now);
  EXPECT_EQ(now, 44100);
  ASSERT_TRUE(listener.waitFor(dac, kAudioDevicePropertyNominalSampleRate));
  // The new value is in place before listeners are called, so a listener may read it back at once.
  AudioObjectGetValue(dac, rateAddress, &now);
  EXPECT_EQ(now, 96000);
  // The callback runs on a thread other than the caller's, so whatever a listener touches has to
  // be guarded against the thread that registered it.
  EXPECT_NE(listener.heard()[0].thread, std::this_thread::get_id());
  AudioObjectRemovePropertyListener(dac, &rateAddress, &RecordingListener::proc, &listener);
}

TEST_F(SimulatedDriverTest, FaultsRefuseOrSilenceChanges) {
  RecordingListener listener;
  // Wildcards in all three fields let one registration hear both the rate and the buffer size,
  // which the counts below tell apart by selector.
  const auto any =
      AudioObjectPropertyAddress{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                 kAudioObjectPropertyElementWildcard};
  ASSERT_EQ(AudioObjectAddPropertyListener(dac, &any, &RecordingListener::proc, &listener), 0);
  const auto rateAddress = globalAddress(kAudioDevicePropertyNominalSampleRate);
  const auto sizeAddress = globalAddress(kAudioDevicePropertyBufferFrameSize);

  // A refusal shows in the status of the write itself, so nothing is left pending and no
  // notification needs waiting for.
  driver->setRefused(dac, kAudioDevicePropertyNominalSampleRate, true);
  const double rate = 48000;
  EXPECT_EQ(AudioObjectSetPropertyData(dac, &rateAddress, 0, nullptr, sizeof rate, &rate),
            kAudioHardwareIllegalOperationError);
  driver->setRefused(dac, kAudioDevicePropertyNominalSampleRate, false);

  // Applied but never announced: a later announced change arrives, the
  // silent one never does, and its value is there.
  driver->setUnannounced(dac, kAudioDevicePropertyNominalSampleRate, true);
  ASSERT_EQ(AudioObjectSetPropertyData(dac, &rateAddress, 0, nullptr, sizeof rate, &rate), 0);
  const uint32_t frames = 256;
  // The buffer size change acts as a marker. It is made after the silent rate change, so once it
  // has been heard the missing rate announcement can be checked without waiting for a timeout.
  ASSERT_EQ(AudioObjectSetPropertyData(dac, &sizeAddress, 0, nullptr, sizeof frames, &frames), 0);
  ASSERT_TRUE(listener.waitFor(dac, kAudioDevicePropertyBufferFrameSize));
  EXPECT_EQ(listener.count(dac, kAudioDevicePropertyNominalSampleRate), 0u);
  double now = 0;
  AudioObjectGetValue(dac, rateAddress, &now);
  EXPECT_EQ(now, 48000);

  // Values the device cannot take.
  const double odd = 50000;
  EXPECT_EQ(AudioObjectSetPropertyData(dac, &rateAddress, 0, nullptr, sizeof odd, &odd),
            kAudioDeviceUnsupportedFormatError);
  // This is 1048576 frames. A buffer size outside the range and a rate the device lacks fail with
  // different statuses.
  const uint32_t huge = 1 << 20;
  EXPECT_EQ(AudioObjectSetPropertyData(dac, &sizeAddress, 0, nullptr, sizeof huge, &huge),
            kAudioHardwareValueOutOfRangeError);
  // Attempts are counted, not successes: the refused 48000, the unannounced 48000 and the rejected
  // 50000 make three.
  EXPECT_EQ(driver->writeCount(dac, kAudioDevicePropertyNominalSampleRate), 3u);
  AudioObjectRemovePropertyListener(dac, &any, &RecordingListener::proc, &listener);
}

TEST_F(SimulatedDriverTest, HogModeTogglesAndWritesTheOwnerBack) {
  const auto hog = globalAddress(kAudioDevicePropertyHogMode);
  // The same value is written both times; what happens depends on who owns the device. A free
  // device is taken and this process's pid comes back in value, a device already owned by this
  // process is released and -1 comes back. The variable is overwritten, so it is reset before each
  // write.
  int32_t value = -1;
  ASSERT_EQ(AudioObjectSetPropertyData(dac, &hog, 0, nullptr, sizeof value, &value), 0);
  EXPECT_EQ(value, ::getpid());
  value = -1;
  ASSERT_EQ(AudioObjectSetPropertyData(dac, &hog, 0, nullptr, sizeof value, &value), 0);
  EXPECT_EQ(value, -1);
  // Puts another process's pid in place as owner. The write then fails and must leave that owner
  // as it was, which the read at the end confirms.
  driver->setHogOwner(dac, 4242);
  value = -1;
  EXPECT_EQ(AudioObjectSetPropertyData(dac, &hog, 0, nullptr, sizeof value, &value),
            kAudioDevicePermissionsError);
  int32_t owner = 0;
  AudioObjectGetValue(dac, hog, &owner);
  EXPECT_EQ(owner, 4242);
}

// The pipe ends of one direction between two processes.
struct Channel {
  // The first descriptor is the reading end and the second the writing end. The value -1 marks an
  // end that was not opened, which the destructor skips.
  int fds[2] = {-1, -1};
  Channel() { EXPECT_EQ(::pipe(fds), 0); }
  ~Channel() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void send(char step) const { EXPECT_EQ(::write(fds[1], &step, 1), 1); }
  // Blocks until a byte arrives. A failed read or an end of file gives a null character, which is
  // none of the step letters, so the comparison in the caller fails.
  char next() const {
    char step = 0;
    return ::read(fds[0], &step, 1) == 1 ? step : '\0';
  }
};

// A write of the hog-mode property: the status, and the owner written back.
std::pair<OSStatus, int32_t> toggleHog(SimulatedDriver& driver, AudioObjectID device) {
  // Goes to the driver object directly, since the two processes each work with a driver they made
  // themselves. When the write is refused only the status is looked at.
  const auto hog = globalAddress(kAudioDevicePropertyHogMode);
  int32_t value = -1;
  const OSStatus status = driver.setPropertyData(device, hog, 0, nullptr, sizeof value, &value);
  return {status, value};
}
// Reads the owner's pid, or -1 when the device is free. The starting 0 is neither, so a read that
// wrote nothing would not pass for a free device.
int32_t hogOwner(SimulatedDriver& driver, AudioObjectID device) {
  const auto hog = globalAddress(kAudioDevicePropertyHogMode);
  int32_t owner = 0;
  uint32_t size = sizeof owner;
  EXPECT_EQ(driver.getPropertyData(device, hog, 0, nullptr, &size, &owner), 0);
  return owner;
}

// Parent and child take strict turns, one letter at a time: 'h' the parent holds the device, 's'
// the child has seen that, 'r' the parent let go, 't' the child took it, 'd' the child may die.
// Each check therefore runs while the owner is known, without any sleeping.
TEST(SimulatedDriverHogTest, ExclusiveAccessIsSeenByTheUsersOtherProcessesAndFreedWhenItsOwnerDies) {
  test::TempDir dir;
  const auto folder = dir / "runtime";
  // Both pipes have to exist before the fork so that the two processes inherit the same ones.
  const Channel toChild, toParent;
  // Forked before any thread exists; each process then has its own driver,
  // as two players have.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A failed expectation in the child would be recorded only in the child's own memory, so its
    // checks are gathered as bits in the exit status. A status of 5, for example, means checks 1
    // and 4 failed. The bits add up to 31 at most, which keeps them apart from the codes from 100
    // up for a broken exchange.
    int failed = 0;
    // The child leaves through _exit throughout, so neither exit handlers nor destructors run on
    // its copies of the parent's objects, such as the temporary folder that the parent is still
    // using.
    if (toChild.next() != 'h') ::_exit(100);
    SimulatedDriver driver(builtInSimulatedDeviceSet());
    // This driver is created after the parent took the device, so it has to learn of the owner
    // from the shared folder and not from any change it witnessed.
    if (!driver.shareHogMode(folder)) ::_exit(101);
    const AudioObjectID dac = driver.deviceIdForUid("orvalis-sim-dac");
    if (hogOwner(driver, dac) != ::getppid()) failed |= 1;
    if (toggleHog(driver, dac).first != kAudioDevicePermissionsError) failed |= 2;
    // Ownership is kept for each device: holding the DAC leaves the speakers free.
    if (hogOwner(driver, driver.deviceIdForUid("orvalis-sim-speakers")) != -1) failed |= 4;
    toParent.send('s');
    if (toChild.next() != 'r') ::_exit(102);
    if (hogOwner(driver, dac) != -1) failed |= 8;
    if (toggleHog(driver, dac) != std::make_pair(kAudioHardwareNoError, int32_t(::getpid()))) failed |= 16;
    toParent.send('t');
    // The child keeps the device until the parent has read its pid as owner and has been refused.
    // It then ends without a release, which sets up the last check.
    if (toChild.next() != 'd') ::_exit(103);
    ::_exit(failed);  // dies holding the device
  }

  SimulatedDriver driver(builtInSimulatedDeviceSet());
  ASSERT_TRUE(driver.shareHogMode(folder));
  const AudioObjectID dac = driver.deviceIdForUid("orvalis-sim-dac");
  EXPECT_EQ(toggleHog(driver, dac), std::make_pair(kAudioHardwareNoError, int32_t(::getpid())));
  toChild.send('h');
  ASSERT_EQ(toParent.next(), 's');  // the child saw it held by this process
  EXPECT_EQ(toggleHog(driver, dac), std::make_pair(kAudioHardwareNoError, int32_t(-1)));
  toChild.send('r');
  ASSERT_EQ(toParent.next(), 't');  // the child took it
  EXPECT_EQ(hogOwner(driver, dac), child);
  EXPECT_EQ(toggleHog(driver, dac).first, kAudioDevicePermissionsError);
  toChild.send('d');
  int status = 0;
  // Waiting here makes sure the child has ended and been reaped before the owner is read again.
  // Checked earlier, the device could still rightly be reported as held.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks that failed in the second process (bits)";
  // An owner that has died counts as none, and the next write takes the device as if it had been
  // released.
  EXPECT_EQ(hogOwner(driver, dac), -1);
  EXPECT_EQ(toggleHog(driver, dac), std::make_pair(kAudioHardwareNoError, int32_t(::getpid())));
}

TEST(SimulatedDriverHogTest, AFolderOthersCouldEnterIsNotUsed) {
  test::TempDir dir;
  // Mode 0755 lets other users list and enter the folder, which is enough for a refusal. The modes
  // are set with chmod because those given at creation are narrowed by the umask.
  const auto open = dir / "open";
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0755);
  std::filesystem::create_directories(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  // The link leads to a folder with mode 0700 that would pass on its own, so this case shows that
  // the link itself is the reason for the refusal.
  std::filesystem::create_directory_symlink(dir / "private", dir / "link");
  SimulatedDriver driver(builtInSimulatedDeviceSet());
  for (const auto& folder : {open, dir / "link"}) {
    std::string error;
    EXPECT_FALSE(driver.shareHogMode(folder, &error)) << folder;
    EXPECT_NE(error.find("not a folder private to this user"), std::string::npos) << error;
  }
  // A folder that does not exist yet is created, and with access for its owner only. The mask
  // below drops the file type bits that stat puts in the same field.
  EXPECT_TRUE(driver.shareHogMode(dir / "made"));
  struct stat made {};
  ASSERT_EQ(::stat((dir / "made").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0700u);
}

TEST(SimulatedDriverChangeTest, FormatChangesFollowTheRateAndStickyMaximum) {
  ScopedSimulatedDriver driver(R"({"devices": [{"uid": "d", "stickyMaximum": true,
      "bufferFrameSize": 4096, "bufferFrameSizeRange": [14, 4096],
      "streams": [{"formats": [{"bits": 16, "rates": [44100, 48000]}, {"bits": 24, "bytes": 4, "rates": [96000]}]}]}]})");
  // The two formats in the description share no rate: 16 bits go with 44.1 and 48 kHz, 24 bits
  // with 96 kHz only. Moving between those rates therefore always forces a change of format as
  // well.
  const AudioObjectID id = driver.id("d");
  const AudioObjectID stream = driver->streamIds(id)[0];
  RecordingListener listener;
  const auto rate = globalAddress(kAudioDevicePropertyNominalSampleRate);
  const auto format = globalAddress(kAudioStreamPropertyPhysicalFormat);
  const auto frames = globalAddress(kAudioDevicePropertyBufferFrameSize);
  // Rate and buffer size belong to the device but the physical format belongs to the stream, so
  // the registrations go to two different objects.
  AudioObjectAddPropertyListener(id, &rate, &RecordingListener::proc, &listener);
  AudioObjectAddPropertyListener(id, &frames, &RecordingListener::proc, &listener);
  AudioObjectAddPropertyListener(stream, &format, &RecordingListener::proc, &listener);

  // Setting a 96 kHz format moves the device's rate too.
  const auto wanted = makeLinearPCMFormat(24, 4, false, true, 2, 96000);
  ASSERT_EQ(AudioObjectSetPropertyData(stream, &format, 0, nullptr, sizeof wanted, &wanted), 0);
  ASSERT_TRUE(listener.waitFor(id, kAudioDevicePropertyNominalSampleRate));
  // Only the rate was waited for, so this also checks the order: the format's announcement has to
  // be out no later than the rate's.
  EXPECT_EQ(listener.count(stream, kAudioStreamPropertyPhysicalFormat), 1u);
  AudioStreamBasicDescription now;
  AudioObjectGetValue(stream, format, &now);
  EXPECT_EQ(now, wanted);

  // Back to 44.1 kHz: the 24-bit format cannot follow, the stream falls back.
  const double r = 44100;
  ASSERT_EQ(AudioObjectSetPropertyData(id, &rate, 0, nullptr, sizeof r, &r), 0);
  // The count is cumulative. The move to 96 kHz was the first announcement, so the return to 44.1
  // kHz is the second; waiting for one would succeed at once and read the format too early.
  ASSERT_TRUE(listener.waitFor(id, kAudioDevicePropertyNominalSampleRate, 2));
  AudioObjectGetValue(stream, format, &now);
  EXPECT_EQ(now.mBitsPerChannel, 16u);
  const auto wrong = makeLinearPCMFormat(24, 4, false, true, 2, 0);  // rate 0: the device's 44.1 kHz
  EXPECT_EQ(AudioObjectSetPropertyData(stream, &format, 0, nullptr, sizeof wrong, &wrong),
            kAudioDeviceUnsupportedFormatError);

  // With the sticky maximum the top of the allowed range follows the size down: it was 4096 in the
  // description and is 2048 once that size is set.
  const uint32_t size = 2048;
  ASSERT_EQ(AudioObjectSetPropertyData(id, &frames, 0, nullptr, sizeof size, &size), 0);
  ASSERT_TRUE(listener.waitFor(id, kAudioDevicePropertyBufferFrameSize));
  AudioValueRange range;
  AudioObjectGetValue(id, globalAddress(kAudioDevicePropertyBufferFrameSizeRange), &range);
  EXPECT_EQ(range.mMaximum, 2048);
  for (auto* a : {&rate, &frames})
    AudioObjectRemovePropertyListener(id, a, &RecordingListener::proc, &listener);
  AudioObjectRemovePropertyListener(stream, &format, &RecordingListener::proc, &listener);
}

TEST_F(SimulatedDriverTest, ListenersRegisterOnceAndAreNeverCalledAfterRemovalReturns) {
  RecordingListener listener;
  const auto mute = outputAddress(kAudioDevicePropertyMute);
  ASSERT_EQ(AudioObjectAddPropertyListener(dac, &mute, &RecordingListener::proc, &listener), 0);
  // Registering the same procedure and pointer again succeeds but adds nothing: the change below
  // is heard once, one removal is enough, and a second removal is refused.
  ASSERT_EQ(AudioObjectAddPropertyListener(dac, &mute, &RecordingListener::proc, &listener), 0);
  const uint32_t on = 1;
  ASSERT_EQ(AudioObjectSetPropertyData(dac, &mute, 0, nullptr, sizeof on, &on), 0);
  ASSERT_TRUE(listener.waitFor(dac, kAudioDevicePropertyMute));
  EXPECT_EQ(listener.heard().size(), 1u);
  ASSERT_EQ(AudioObjectRemovePropertyListener(dac, &mute, &RecordingListener::proc, &listener), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListener(dac, &mute, &RecordingListener::proc, &listener),
            kAudioHardwareIllegalOperationError);

  // A call in progress holds removal until it returns.
  struct Blocking {
    // The callback sets entered, the test sets release, and exited is the callback's last act.
    // Together they hold a notification open for as long as the test wants.
    std::atomic<bool> entered{false}, release{false}, exited{false};
    static OSStatus proc(AudioObjectID, uint32_t, const AudioObjectPropertyAddress*, void* data) {
      auto* self = static_cast<Blocking*>(data);
      self->entered = true;
      while (!self->release) std::this_thread::yield();
      self->exited = true;
      return 0;
    }
  } blocking;
  ASSERT_EQ(AudioObjectAddPropertyListener(dac, &mute, &Blocking::proc, &blocking), 0);
  const uint32_t off = 0;
  ASSERT_EQ(AudioObjectSetPropertyData(dac, &mute, 0, nullptr, sizeof off, &off), 0);
  ASSERT_TRUE(eventually([&] { return blocking.entered.load(); }));
  // Records whether the callback had finished at the moment removal returned. If removal did not
  // wait, this would be false, as the callback cannot finish before release is set.
  std::atomic<bool> exitedWhenRemoved{false};
  // Removal needs a thread of its own: it blocks until the callback returns, and the callback
  // returns only after the test thread sets release.
  std::thread remover([&] {
    AudioObjectRemovePropertyListener(dac, &mute, &Blocking::proc, &blocking);
    exitedWhenRemoved = blocking.exited.load();
  });
  // Gives the remover time to get into the removal call while the callback is still held;
  // releasing at once could let the callback finish first and prove nothing.
  ProcessClock::sleepFor(50ms);
  blocking.release = true;
  remover.join();
  EXPECT_TRUE(exitedWhenRemoved);
}

// ---------------------------------------------------------------- I/O

struct CycleCounter {
  std::atomic<uint64_t> calls{0};
  // True while a call is in progress, so that a test can tell a stop that returned in the middle
  // of a callback from one that waited for it.
  std::atomic<bool> inside{false};
  std::atomic<double> lastSampleTime{-1};
  std::atomic<uint32_t> buffers{0};
  std::atomic<uint32_t> firstBytes{0};
  static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*,
                       const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*, void* data) {
    auto* self = static_cast<CycleCounter*>(data);
    self->inside = true;
    self->buffers = out->mNumberBuffers;
    self->firstBytes = out->buffer(0).mDataByteSize;
    self->lastSampleTime = now->mSampleTime;
    // Counted before inside is cleared, so a test that wakes up on the new count may well find the
    // callback still running, which is the moment a stop has to handle.
    self->calls++;
    self->inside = false;
    return 0;
  }
};

class IORateTest : public ::testing::TestWithParam<double> {};

TEST_P(IORateTest, CallsTheProcedureAtTheDeviceRate) {
  // The parameter is the speed handed to the scoped driver.
  ScopedSimulatedDriver driver(builtInSimulatedDeviceSet(), GetParam());
  const AudioObjectID dac = driver.id("orvalis-sim-dac");
  CycleCounter counter;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dac, &CycleCounter::proc, &counter, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(dac, proc), 0);
  // Waiting for the first cycle keeps the time the device needs to start out of the measurement.
  ASSERT_TRUE(eventually([&] { return counter.calls.load() > 0; }));
  const uint64_t firstCalls = counter.calls.load();
  const auto begin = ProcessClock::now();
  ProcessClock::sleepFor(10s);
  const uint64_t calls = counter.calls.load() - firstCalls;
  // The elapsed time is measured and not taken as ten seconds, because a sleep may run over and
  // the extra cycles would look like a fast device.
  const double seconds = toSeconds(ProcessClock::now() - begin);
  ASSERT_EQ(AudioDeviceStop(dac, proc), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(dac, proc), 0);
  // Each cycle carries 512 frames, so ten seconds at 44100 should bring about 861 cycles. The
  // tolerance of 441 is one percent, or between eight and nine cycles over that time.
  const double framesPerSecond = double(calls) * 512 / seconds;
  EXPECT_NEAR(framesPerSecond, 44100, 441) << calls << " cycles in " << seconds << " s";
}

// The same 44100 is expected at either speed, since the elapsed time is read from ProcessClock
// too.
INSTANTIATE_TEST_SUITE_P(Speeds, IORateTest, ::testing::Values(1.0, 16.0));

TEST_F(SimulatedDriverTest, StopReturnsOnlyWhenNoCallbackRunsOrWill) {
  CycleCounter counter;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dac, &CycleCounter::proc, &counter, &proc), 0);
  // Repeated starts and stops let the stop fall at different points of a cycle. The counter is not
  // reset between rounds, so each round compares with its value at the start.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(AudioDeviceStart(dac, proc), 0);
    const uint64_t before = counter.calls.load();
    ASSERT_TRUE(eventually([&] { return counter.calls.load() > before; }));
    ASSERT_EQ(AudioDeviceStop(dac, proc), 0);
    EXPECT_FALSE(counter.inside.load());
    const uint64_t stopped = counter.calls.load();
    ProcessClock::sleepFor(50ms);  // several cycles
    EXPECT_EQ(counter.calls.load(), stopped);
  }
  // Starts at 1 so that a read which failed without writing anything would not look like a stopped
  // device.
  uint32_t running = 1;
  AudioObjectGetValue(dac, globalAddress(kAudioDevicePropertyDeviceIsRunning), &running);
  EXPECT_EQ(running, 0u);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(dac, proc), 0);
  // A destroyed procedure ID is no longer known to the device, so starting it reports a bad
  // object.
  EXPECT_EQ(AudioDeviceStart(dac, proc), kAudioHardwareBadObjectError);
}

TEST_F(SimulatedDriverTest, AProcedureMayStopItself) {
  struct SelfStopping {
    AudioObjectID device;
    AudioDeviceIOProcID id = nullptr;
    std::atomic<int> calls{0};
  } state{dac};
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, dac, nullptr,
                [&state](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*) {
                  // This stop is called from the I/O thread, inside the very cycle it is meant to
                  // end, so it cannot wait for that cycle to finish. The test is for exactly 3 and
                  // not for 3 or more, which lets the procedure run on after the restart below.
                  if (++state.calls == 3) AudioDeviceStop(state.device, state.id);
                }),
            0);
  // The callback reads this ID on the I/O thread, so it has to be stored before the device is
  // started.
  state.id = proc;
  ASSERT_EQ(AudioDeviceStart(dac, proc), 0);
  ASSERT_TRUE(eventually([&] { return state.calls.load() >= 3; }));
  // One cycle of 512 frames at 44.1 kHz lasts about 11.6 ms, so this leaves room for four more
  // calls if the stop had not taken hold.
  ProcessClock::sleepFor(50ms);
  EXPECT_EQ(state.calls.load(), 3);
  // It can be started again.
  ASSERT_EQ(AudioDeviceStart(dac, proc), 0);
  ASSERT_TRUE(eventually([&] { return state.calls.load() > 3; }));
  // Destroyed while running, with no stop before it. The callback refers to state on this stack,
  // so it must be over before the test returns.
  ASSERT_EQ(AudioDeviceDestroyIOProcID(dac, proc), 0);
}

// Counts the cycles it receives, each after a pause that leaves a stop
// ample time to overtake a cycle still on its way.
class SlowCountingSink final : public AudioSink {
 public:
  void begin(const AudioStreamBasicDescription&) override {}
  void write(const uint8_t*, size_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Counted after the pause, so a write still in progress does not show up as played.
    writes++;
  }
  std::atomic<uint64_t> writes{0};
};

TEST_F(SimulatedDriverTest, StopReturnsWithEveryCyclePlayedInTheSink) {
  // A stop from outside is the plain case. A procedure that stopped itself may still have its last
  // cycle on the way to the sink, and a second procedure keeps the device running after the stop,
  // so the I/O thread does not end with it.
  enum How { kFromOutside, kAfterItStoppedItself, kBesideAnotherProcedure };
  for (const How how : {kFromOutside, kAfterItStoppedItself, kBesideAnotherProcedure}) {
    SCOPED_TRACE(how);
    auto sink = std::make_shared<SlowCountingSink>();
    driver->setSink(dac, sink);
    struct Proc {
      AudioObjectID device;
      bool stopsItself;
      AudioDeviceIOProcID id = nullptr;
      std::atomic<uint64_t> calls{0};
    } played{dac, how == kAfterItStoppedItself}, other{dac, false};
    // The ID is written straight into the structure the callback reads, before the device is
    // started, so the callback can name itself when it stops.
    const auto create = [&](Proc& p) {
      ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                    &p.id, dac, nullptr,
                    [&p](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*) {
                      if (++p.calls == 3 && p.stopsItself) AudioDeviceStop(p.device, p.id);
                    }),
                0);
    };
    create(played);
    if (how == kBesideAnotherProcedure) {
      create(other);
      ASSERT_EQ(AudioDeviceStart(dac, other.id), 0);
    }
    ASSERT_EQ(AudioDeviceStart(dac, played.id), 0);
    ASSERT_TRUE(eventually([&] { return played.calls.load() >= 3; }));
    // In the second case the procedure has stopped itself already. The call still succeeds, and
    // still has to hold back until the sink has the last cycle.
    ASSERT_EQ(AudioDeviceStop(dac, played.id), 0);
    // The calls are read before the writes. With another procedure running the writes keep
    // growing, so this order can only widen the gap in the direction that the check below allows.
    const uint64_t calls = played.calls.load(), writes = sink->writes.load();
    if (how == kBesideAnotherProcedure) {
      // The other one's cycles go on; this one's last is there already.
      EXPECT_GE(writes, calls);
      ASSERT_EQ(AudioDeviceDestroyIOProcID(dac, other.id), 0);
    } else {
      // With no other procedure on the device, each call leads to exactly one write, so a
      // shortfall means that the stop returned while a cycle was still on its way.
      EXPECT_EQ(writes, calls);
    }
    ASSERT_EQ(AudioDeviceDestroyIOProcID(dac, played.id), 0);
    driver->setSink(dac, nullptr);
  }
}

TEST_F(SimulatedDriverTest, OneBufferPerStreamAndUsageSwitchesStreamsOff) {
  const AudioObjectID split = driver.id("orvalis-sim-split");
  struct Seen {
    std::atomic<uint32_t> buffers{0}, bytes0{0}, bytes1{0}, channels0{0};
    std::atomic<bool> nullSecond{false};
    std::atomic<int> calls{0};
  } seen;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, split, nullptr,
                [&seen](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                        AudioBufferList* out, const AudioTimeStamp*) {
                  // The order of these stores matters to the waits below: calls goes up last, so
                  // one counted call means all the fields have been filled, and the second
                  // buffer's size is stored before its null flag.
                  seen.buffers = out->mNumberBuffers;
                  seen.channels0 = out->buffer(0).mNumberChannels;
                  seen.bytes0 = out->buffer(0).mDataByteSize;
                  seen.bytes1 = out->buffer(1).mDataByteSize;
                  seen.nullSecond = out->buffer(1).mData == nullptr;
                  seen.calls++;
                }),
            0);
  ASSERT_EQ(AudioDeviceStart(split, proc), 0);
  ASSERT_TRUE(eventually([&] { return seen.calls.load() > 0; }));
  EXPECT_EQ(seen.buffers.load(), 2u);
  EXPECT_EQ(seen.channels0.load(), 1u);
  // One channel of 4-byte floats for 512 frames gives 2048 bytes in each buffer.
  EXPECT_EQ(seen.bytes0.load(), 512u * 4);
  EXPECT_EQ(seen.bytes1.load(), 512u * 4);

  // The record is a header followed by one flag per stream, so its length depends on the number of
  // streams. The byte array is aligned to 8 because it is accessed as a structure that holds a
  // pointer.
  alignas(8) uint8_t record[ioProcStreamUsageSize(2)] = {};
  auto* usage = reinterpret_cast<AudioHardwareIOProcStreamUsage*>(record);
  usage->mIOProc = proc;
  usage->mNumberStreams = 2;
  const uint32_t onOff[2] = {1, 0};
  // The flags begin where a record with no streams would end. The first stream stays on and the
  // second is switched off.
  std::memcpy(record + ioProcStreamUsageSize(0), onOff, sizeof onOff);
  const auto address = outputAddress(kAudioDevicePropertyIOProcStreamUsage);
  ASSERT_EQ(AudioObjectSetPropertyData(split, &address, 0, nullptr, sizeof record, record), 0);
  ASSERT_TRUE(eventually([&] { return seen.nullSecond.load(); }));
  // A stream that is switched off keeps its place in the list, with a null pointer and no bytes,
  // so the index of a buffer still matches its stream and a procedure has to check the pointer
  // before writing.
  EXPECT_EQ(seen.bytes1.load(), 0u);
  usage->mIOProc = nullptr;  // no procedure named
  EXPECT_NE(AudioObjectSetPropertyData(split, &address, 0, nullptr, sizeof record, record), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(split, proc), 0);
}

TEST_F(SimulatedDriverTest, TheSinkReceivesExactlyThePreferredStereoChannels) {
  const AudioObjectID studio = driver.id("orvalis-sim-studio8");  // pair on channels 3-4 of 8
  auto sink = std::make_shared<MemorySink>();
  driver->setSink(studio, sink);
  std::atomic<int> calls{0};
  AudioDeviceIOProcID proc = nullptr;
  // The stream is mixable 24-bit: clients write floats, which the device
  // turns into its integer words. Each sample carries its channel and frame
  // as an exact 24-bit value.
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, studio, nullptr,
                [&calls](const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp*) {
                  auto* samples = static_cast<float*>(out->buffer(0).mData);
                  // Eight interleaved channels of 4-byte floats make 32 bytes a frame.
                  const uint32_t frames = out->buffer(0).mDataByteSize / 32;
                  // The integer (c + 1) * 65536 + frame is scaled by 2 to the power -23. Channel 3
                  // at frame 5 carries 196613, far below the 24 bits a float holds exactly, so no
                  // rounding blurs the comparison. The frame number keeps clear of the channel
                  // part while it is below 65536.
                  for (uint32_t f = 0; f < frames; ++f)
                    for (uint32_t c = 0; c < 8; ++c)
                      samples[f * 8 + c] =
                          std::ldexp(float((c + 1) * 65536 + uint32_t(now->mSampleTime + f)), -23);
                  calls++;
                }),
            0);
  ASSERT_EQ(AudioDeviceStart(studio, proc), 0);
  ASSERT_TRUE(eventually([&] { return calls.load() >= 4; }));
  ASSERT_EQ(AudioDeviceStop(studio, proc), 0);
  AudioDeviceDestroyIOProcID(studio, proc);
  const auto segments = sink->segments();
  // A single segment means that the sink saw one format from start to stop.
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].format.mChannelsPerFrame, 2u);
  EXPECT_EQ(segments[0].format.mBytesPerFrame, 8u);
  EXPECT_EQ(segments[0].format.mSampleRate, 48000);
  // The 24 bits sit at the top of each 32-bit word, which is why the expected values below are
  // shifted left by 8.
  ASSERT_NE(segments[0].format.mFormatFlags & kAudioFormatFlagIsAlignedHigh, 0u);
  const auto& bytes = segments[0].bytes;
  // The sink gets whole cycles only: 256 frames of 8 bytes, or 2048 bytes each.
  ASSERT_EQ(bytes.size() % (256 * 8), 0u);
  for (size_t f = 0; f < bytes.size() / 8; ++f) {
    uint32_t left, right;
    std::memcpy(&left, &bytes[f * 8], 4);
    std::memcpy(&right, &bytes[f * 8 + 4], 4);
    // Frame 5 should read 0x03000500 on the left and 0x04000500 on the right. As f counts from the
    // first byte the sink received, a lost, repeated or swapped cycle shows up as well as a wrong
    // channel.
    ASSERT_EQ(left, (3u * 65536 + uint32_t(f)) << 8) << f;
    ASSERT_EQ(right, (4u * 65536 + uint32_t(f)) << 8) << f;
  }
}

TEST(SimulatedDriverSinkTest, APairOfStreamsWithDifferentSampleSizesIsNotWrittenPastTheSinkFrames) {
  // Left 24 bits in 3 bytes, right 24 in 4: the sink's frames (the left
  // layout) have no room for the right stream's words.
  ScopedSimulatedDriver driver(R"({"devices": [{"uid": "uneven", "streams": [
      {"startingChannel": 1, "channels": 1, "formats": [{"bits": 24, "rates": [44100]}]},
      {"startingChannel": 2, "channels": 1, "formats": [{"bits": 24, "bytes": 4, "rates": [44100]}]}]}]})");
  const AudioObjectID id = driver.id("uneven");
  auto sink = std::make_shared<MemorySink>();
  // The left layout gives frames of two 3-byte samples, 6 bytes in all. A 4-byte word placed at
  // the right channel's offset of 3 would end at byte 7, one past the frame.
  driver->setSink(id, sink);
  std::atomic<int> calls{0};
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, id, nullptr,
                [&calls](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp*) {
                  for (uint32_t b = 0; b < out->mNumberBuffers; ++b) {
                    auto* samples = static_cast<float*>(out->buffer(b).mData);
                    // Both buffers are filled with full-scale samples, so the device has real
                    // signal to pass on if it were to write at all.
                    for (uint32_t i = 0; i < out->buffer(b).mDataByteSize / 4; ++i) samples[i] = -1.0f;
                  }
                  calls++;
                }),
            0);
  ASSERT_EQ(AudioDeviceStart(id, proc), 0);
  ASSERT_TRUE(eventually([&] { return calls.load() >= 4; }));
  ASSERT_EQ(AudioDeviceStop(id, proc), 0);
  AudioDeviceDestroyIOProcID(id, proc);
  // The sink gets nothing for such a pair, not even the left channel alone, while the procedure is
  // called as usual.
  EXPECT_TRUE(sink->bytes().empty());
}

TEST_F(SimulatedDriverTest, RemovalMidPlayEndsIOAndIsAnnounced) {
  RecordingListener listener;
  const auto alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
  ASSERT_EQ(AudioObjectAddPropertyListener(dac, &alive, &RecordingListener::proc, &listener), 0);
  CycleCounter counter;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dac, &CycleCounter::proc, &counter, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(dac, proc), 0);
  ASSERT_TRUE(eventually([&] { return counter.calls.load() > 0; }));
  driver->removeDevice(dac);
  // Read straight after the removal and compared again later: once removeDevice has returned, no
  // further call may come.
  const uint64_t stopped = counter.calls.load();
  ASSERT_TRUE(listener.waitFor(dac, kAudioDevicePropertyDeviceIsAlive));
  uint32_t value = 1;
  // A removed device still answers whether it is alive, but other properties fail. The status is
  // the one for a bad device, not the one for an object that never existed.
  ASSERT_EQ(AudioObjectGetValue(dac, alive, &value), 0);
  EXPECT_EQ(value, 0u);
  double rate;
  EXPECT_EQ(AudioObjectGetValue(dac, globalAddress(kAudioDevicePropertyNominalSampleRate), &rate),
            kAudioHardwareBadDeviceError);
  ProcessClock::sleepFor(50ms);
  EXPECT_EQ(counter.calls.load(), stopped);
  uint32_t size = 0;
  const auto devices = outputAddress(kAudioHardwarePropertyDevices);
  AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size);
  EXPECT_EQ(size, 5 * sizeof(AudioObjectID));

  // The device comes back under its old ID and its procedure is still registered, so it can be
  // started again without being created anew. The return is announced on the same property, hence
  // the count of 2.
  driver->restoreDevice(dac);
  ASSERT_TRUE(listener.waitFor(dac, kAudioDevicePropertyDeviceIsAlive, 2));
  EXPECT_EQ(AudioDeviceStart(dac, proc), 0);
  ASSERT_TRUE(eventually([&] { return counter.calls.load() > stopped; }));
  EXPECT_EQ(AudioDeviceDestroyIOProcID(dac, proc), 0);
  AudioObjectRemovePropertyListener(dac, &alive, &RecordingListener::proc, &listener);
}

// A device file can pull a device out after a number of I/O cycles: its I/O
// ends there and the removal is announced as a call would announce it.
TEST(SimulatedDriverFaultTest, RemovalAfterCyclesFromTheDescriptionEndsIOThere) {
  // The built-in set is changed before the driver is made from it, as a device file would describe
  // the fault.
  auto set = builtInSimulatedDeviceSet();
  for (auto& d : set.devices)
    if (d.uid == "orvalis-sim-dac") d.removeAfterCycles = 5;
  ScopedSimulatedDriver driver(std::move(set));
  const AudioObjectID dac = driver.id("orvalis-sim-dac");
  RecordingListener listener;
  const auto alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
  ASSERT_EQ(AudioObjectAddPropertyListener(dac, &alive, &RecordingListener::proc, &listener), 0);
  CycleCounter counter;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dac, &CycleCounter::proc, &counter, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(dac, proc), 0);
  // No call from the test removes the device here; the cycles themselves bring it about, so the
  // announcement is the one sign to wait for.
  ASSERT_TRUE(listener.waitFor(dac, kAudioDevicePropertyDeviceIsAlive));
  uint32_t value = 1;
  ASSERT_EQ(AudioObjectGetValue(dac, alive, &value), 0);
  EXPECT_EQ(value, 0u);
  // The I/O thread is joined before the announcement: no cycle after it.
  const uint64_t calls = counter.calls.load();
  EXPECT_GE(calls, 5u);  // more when the notification thread came late
  ProcessClock::sleepFor(50ms);
  EXPECT_EQ(counter.calls.load(), calls);
  AudioDeviceDestroyIOProcID(dac, proc);
  AudioObjectRemovePropertyListener(dac, &alive, &RecordingListener::proc, &listener);
}

TEST_F(SimulatedDriverTest, QueuesAndRefusedStartsAreReported) {
  AudioDeviceIOProcID proc = nullptr;
  auto empty = [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                  const AudioTimeStamp*) {};
  // The pointer only has to be non-null to pass for a queue. Procedures are called on the I/O
  // thread, and asking for a queue is refused instead of being ignored.
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, dac, reinterpret_cast<IODispatchQueue*>(&proc), empty),
            kAudioHardwareUnsupportedOperationError);
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, dac, nullptr, empty), 0);
  // Refusing the running property makes a start fail, and the cycle count confirms that no I/O
  // began behind the error.
  driver->setRefused(dac, kAudioDevicePropertyDeviceIsRunning, true);
  EXPECT_EQ(AudioDeviceStart(dac, proc), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driver->ioCycles(dac), 0u);
  // The owner destroys the procedure on reset and passes on the status, so the direct call after
  // it finds the ID gone.
  ScopedIOProcID owned(dac, proc);
  EXPECT_EQ(owned.reset(), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(dac, proc), kAudioHardwareBadObjectError);
}

// ---------------------------------------------------------------- registry

TEST(IORegistryTest, EnginesAndStreamsAnswerFromTheDeviceDescriptions) {
  ScopedSimulatedDriver driver(R"({"devices": [{"uid": "reg", "streams": [
      {"ioClass": ["VendorStream", "IOAudioStream"], "formats": [
         {"bits": 24, "bytes": 4, "mixable": false, "rates": [44100]}, {"bits": 32, "type": "float", "rates": [44100]}]},
      {"direction": "input", "formats": [{"bits": 16, "rates": [44100]}]}]}]})");
  // Taken before the first handle is obtained, so that the comparison at the end shows up a handle
  // that was not released.
  const size_t live = IORegistryLiveObjects();
  io_iterator_t engines = IO_OBJECT_NULL;
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOAudioEngine"), &engines),
            KERN_SUCCESS);
  const io_object_t engine = IOIteratorNext(engines);
  ASSERT_NE(engine, IO_OBJECT_NULL);
  // One described device gives one engine, and a null object marks the end of the iteration.
  EXPECT_EQ(IOIteratorNext(engines), IO_OBJECT_NULL);
  IORegistryProperties properties;
  ASSERT_EQ(IORegistryEntryCreateCFProperties(engine, &properties), KERN_SUCCESS);
  EXPECT_EQ(properties["IOAudioEngineGlobalUniqueID"], "reg");
  io_connect_t connection = IO_OBJECT_NULL;
  ASSERT_EQ(IOServiceOpen(engine, mach_task_self(), 0, &connection), KERN_SUCCESS);
  io_iterator_t children = IO_OBJECT_NULL;
  // The engine's children are its streams, in the order of the description: the output first, then
  // the input.
  ASSERT_EQ(IORegistryEntryGetChildIterator(engine, kIOServicePlane, &children), KERN_SUCCESS);
  const io_object_t first = IOIteratorNext(children);
  // The first name in the described class list is the class of the object, and the next one is its
  // superclass.
  EXPECT_EQ(IOObjectCopyClass(first), "VendorStream");
  EXPECT_EQ(IOObjectCopySuperclassForClass("VendorStream"), "IOAudioStream");
  IORegistryProperties stream;
  ASSERT_EQ(IORegistryEntryCreateCFProperties(first, &stream), KERN_SUCCESS);
  // Direction 0 is output and 1 is input; the first stream gives no direction in its description
  // and counts as output.
  EXPECT_EQ(stream["IOAudioStreamDirection"], 0);
  EXPECT_EQ(stream["IOAudioStreamAvailable"], 1);
  ASSERT_EQ(stream["IOAudioStreamAvailableFormats"].size(), 2u);
  EXPECT_EQ(stream["IOAudioStreamAvailableFormats"][0]["IOAudioStreamIsMixable"], false);
  // The representation is a four-character code, one for signed integers and another for floats,
  // so the two formats of this stream can be told apart without looking at their bits.
  EXPECT_EQ(stream["IOAudioStreamAvailableFormats"][0]["IOAudioStreamNumericRepresentation"],
            fourCharCode("sint"));
  EXPECT_EQ(stream["IOAudioStreamAvailableFormats"][1]["IOAudioStreamNumericRepresentation"],
            fourCharCode("IEEE"));
  const io_object_t second = IOIteratorNext(children);
  IORegistryProperties input;
  ASSERT_EQ(IORegistryEntryCreateCFProperties(second, &input), KERN_SUCCESS);
  EXPECT_EQ(input["IOAudioStreamDirection"], 1);
  // Iterators and the connection are counted handles just like the entries, so each of the six
  // needs its own release.
  for (io_object_t o : {first, second, children, connection, engine, engines})
    EXPECT_EQ(IOObjectRelease(o), 0);
  EXPECT_EQ(IORegistryLiveObjects(), live);
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

TEST(SimulatedDriverDefaultTest, DevicesComeFromTheFileNamedInTheEnvironment) {
  test::TempDir dir;
  test::writeFile(
      dir / "devices.json",
      R"({"devices": [{"uid": "from-file", "streams": [{"formats": [{"bits": 16, "rates": [44100]}]}]}]})");
  test::writeFile(dir / "broken.json", R"({"devices": [{"uid": )");
  ::setenv("ORVALIS_DEVICES", (dir / "devices.json").c_str(), 1);
  std::string problem;
  // The variable is read when the default driver is made, so changing it affects the next creation
  // and not a driver that already exists.
  auto fromFile = SimulatedDriver::createDefault(&problem);
  EXPECT_TRUE(problem.empty()) << problem;
  EXPECT_NE(fromFile->deviceIdForUid("from-file"), kAudioObjectUnknown);
  // The devices in the file replace the built-in ones and are not added to them.
  EXPECT_EQ(fromFile->deviceIdForUid("orvalis-sim-dac"), kAudioObjectUnknown);

  ::setenv("ORVALIS_DEVICES", (dir / "broken.json").c_str(), 1);
  // A broken file still gives a usable driver, with the reason in the string. A caller that
  // ignores the string would not notice that its own devices are missing.
  auto fallback = SimulatedDriver::createDefault(&problem);
  EXPECT_NE(problem.find("broken.json"), std::string::npos);
  EXPECT_NE(fallback->deviceIdForUid("orvalis-sim-dac"), kAudioObjectUnknown);
  ::unsetenv("ORVALIS_DEVICES");

  std::string error;
  // Loading a named file directly has no fallback: the result is null and the error tells why.
  EXPECT_EQ(SimulatedDriver::createFromFile(dir / "missing.json", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(SimulatedDriverDefaultTest, ABadDeviceFileFallsBackToTheBuiltInDevicesOnlyWithItsReason) {
  test::TempDir dir;
  test::writeFile(dir / "empty.json", "");
  test::writeFile(dir / "malformed.json", R"({"devices": [{"uid": )");
  test::writeFile(dir / "wide.json", R"({"devices": [{"uid": "wide", "streams": [
      {"formats": [{"bits": 64, "bytes": 8, "rates": [44100]}]}]}]})");
  test::writeFile(dir / "beyond.json",
                  R"({"devices": [{"uid": "beyond", "preferredStereo": [3, 4], "streams": [
      {"formats": [{"bits": 16, "rates": [44100]}]}]}]})");
  const struct {
    const char* file;
    const char* reason;  // empty: the file is used
  } cases[] = {
      {.file = "missing.json", .reason = "cannot be read (No such file or directory)"},
      {.file = "empty.json", .reason = "is empty"},
      {.file = "malformed.json", .reason = "is not valid JSON (parse error at line 1"},
      {.file = "wide.json", .reason = "device \"wide\": an integer format has 1 to 32 bits"},
      {.file = "beyond.json", .reason = ""},
  };
  // Installing hands back the driver that was there before; it is put back at the end so that
  // later tests find it unchanged.
  const auto previous = HardwareServer::install(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = (dir / c.file).string();
    test::ScopedEnv devices("ORVALIS_DEVICES", path);
    // Clears the driver left by the previous case, so that the default is made again from the file
    // this case names.
    HardwareServer::install(nullptr);
    const std::string problem = HardwareServer::defaultDriverProblem();
    const auto simulated = std::dynamic_pointer_cast<SimulatedDriver>(HardwareServer::driver());
    ASSERT_NE(simulated, nullptr);
    // This file is valid and its device exists, so there is no fallback; the problem text only
    // reports that the device cannot play, as channels 3 and 4 are more than its output has.
    if (*c.reason == '\0') {
      EXPECT_NE(simulated->deviceIdForUid("beyond"), kAudioObjectUnknown);
      EXPECT_EQ(problem,
                "device \"beyond\" cannot play: its stereo pair (channels 3 and 4) lies beyond its output "
                "channels");
      continue;
    }
    // A search that may match only at position 0 is a test for a prefix: the message has to begin
    // with the variable and the full path, then give the reason, and end with the fallback.
    EXPECT_EQ(problem.rfind("ORVALIS_DEVICES file " + path + ": ", 0), 0u) << problem;
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    EXPECT_TRUE(problem.ends_with("; using the built-in devices instead")) << problem;
    EXPECT_NE(simulated->deviceIdForUid("orvalis-sim-dac"), kAudioObjectUnknown);
  }
  HardwareServer::install(previous);
}

}  // namespace
}  // namespace orvalis
