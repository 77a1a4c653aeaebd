/*
 * Drives the ALSA driver through the AudioObject property calls and IO procedures a client would
 * use, with fake DACs in place of hardware. The fixture writes the fake ALSA configuration,
 * installs a fresh driver for each test and puts the earlier one back afterwards. A test finds a
 * device by its PCM name, asks that device for its stream, and reads or sets properties on the
 * two. The playback tests then start a procedure that copies prepared bytes out, and compare them
 * with the file the fake DAC recorded. The configuration and the installed driver are shared by
 * the whole process, so the tests depend on the set-up and tear-down order.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "platform/hal/AudioHardware.h"
#include "platform/hal/alsa/AlsaDriver.h"
#include "platform/hal/alsa/FakeDac.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"

// posix_spawn takes the child's environment as an argument. Passing this one on gives the child
// the ALSA_CONFIG_PATH that FakeDacConfig has set, and so the same fake DACs.
extern char** environ;

namespace orvalis {
namespace {

using test::eventually;
using test::FakeDacConfig;
using test::globalAddress;
using test::RecordingListener;
using namespace std::chrono_literals;

// Installs an ALSA driver over the fake DACs (and no card).
class AlsaDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first call writes the configuration and sets ALSA_CONFIG_PATH, so it has to come before
    // the driver is built and alsa-lib reads its configuration.
    auto& config = FakeDacConfig::instance();
    AlsaDriverOptions options;
    options.cards = false;
    for (const auto& dac : FakeDacConfig::dacs()) {
      // Removes the recording and the unplug marker an earlier test in this process may have left;
      // with the marker still there, fakedac_unplug would start out unplugged.
      config.reset(dac.name);
      options.namedPcms.push_back(dac.name);
    }
    driver_ = std::make_shared<AlsaDriver>(options);
    previous_ = HardwareServer::install(driver_);
  }
  void TearDown() override {
    // The earlier driver goes back in before this one is let go, so the server is not left with
    // the test's driver.
    HardwareServer::install(previous_);
    driver_.reset();
  }

  // The UID is the PCM name behind a fixed prefix, for example "alsa-pcm:fakedac_s16".
  AudioObjectID device(const std::string& dac) const { return driver_->deviceIdForUid("alsa-pcm:" + dac); }
  // There is room for one stream ID, which is enough for these devices. The status is dropped, so
  // a call that writes nothing gives 0.
  AudioObjectID stream(AudioObjectID device) const {
    AudioObjectID id = 0;
    uint32_t size = sizeof id;
    const AudioObjectPropertyAddress a{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, 0};
    AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &id);
    return id;
  }
  // Asks for the size first and then for the data. The byte count divided by the record size gives
  // the number of formats.
  std::vector<AudioStreamRangedDescription> formats(AudioObjectID stream) const {
    const auto a = globalAddress(kAudioStreamPropertyAvailablePhysicalFormats);
    uint32_t size = 0;
    AudioObjectGetPropertyDataSize(stream, &a, 0, nullptr, &size);
    std::vector<AudioStreamRangedDescription> list(size / sizeof(AudioStreamRangedDescription));
    AudioObjectGetPropertyData(stream, &a, 0, nullptr, &size, list.data());
    return list;
  }
  int32_t hogOwner(AudioObjectID device) const {
    // Neither a process ID nor the -1 of a free device, so a read that fails cannot pass for
    // either.
    int32_t pid = -2;
    AudioObjectGetValue(device, globalAddress(kAudioDevicePropertyHogMode), &pid);
    return pid;
  }
  // The same write both takes and releases the device: in the playback test the first call makes
  // this process the owner and the second brings the owner back to -1.
  OSStatus toggleHog(AudioObjectID device) const {
    int32_t value = -1;
    const auto a = globalAddress(kAudioDevicePropertyHogMode);
    return AudioObjectSetPropertyData(device, &a, 0, nullptr, sizeof value, &value);
  }

  // Kept beside the installed one because the tests read ioCycles(), underruns() and deviceIds()
  // straight from the driver.
  std::shared_ptr<AlsaDriver> driver_;
  std::shared_ptr<HalDriver> previous_;
};

// ---------------------------------------------------------------- devices

struct ProbeRow {
  const char* dac;
  std::vector<std::array<uint32_t, 3>> layouts;  // bits, bytes per sample, float
  std::vector<double> rates;
};

TEST_F(AlsaDriverTest, EachPcmIsADeviceWithTheFormatsAndRatesItTakes) {
  const ProbeRow rows[] = {
      {.dac = "fakedac_s16", .layouts = {{16, 2, 0}}, .rates = {44100, 48000}},
      {.dac = "fakedac_s24_3", .layouts = {{24, 3, 0}}, .rates = {44100, 96000, 192000}},
      {.dac = "fakedac_s32", .layouts = {{32, 4, 0}}, .rates = {44100, 96000, 192000}},
      {.dac = "fakedac_all",
       .layouts = {{16, 2, 0}, {24, 3, 0}, {24, 4, 0}, {32, 4, 0}, {32, 4, 1}},
       .rates = {44100, 48000, 88200, 96000, 176400, 192000}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dac);
    const AudioObjectID id = device(row.dac);
    ASSERT_NE(id, kAudioObjectUnknown);
    std::string name;
    ASSERT_EQ(AudioObjectGetStringProperty(id, globalAddress(kAudioObjectPropertyName), &name), 0);
    EXPECT_EQ(name, row.dac);

    std::vector<std::array<uint32_t, 3>> layouts;
    std::vector<double> rates;
    bool integerModeToo = false;
    // The list has a record for each combination of layout, rate and mixability, so layouts and
    // rates are gathered without repeats.
    for (const auto& f : formats(stream(id))) {
      const uint32_t flags = f.mFormat.mFormatFlags;
      const bool isFloat = flags & kAudioFormatFlagIsFloat;
      // Two channels share a frame: a 6-byte frame gives 3 bytes per sample, hence {24, 3, 0} for
      // packed 24-bit integers.
      const std::array<uint32_t, 3> layout{f.mFormat.mBitsPerChannel, f.mFormat.mBytesPerFrame / 2, isFloat};
      if (std::find(layouts.begin(), layouts.end(), layout) == layouts.end()) layouts.push_back(layout);
      if (std::find(rates.begin(), rates.end(), f.mFormat.mSampleRate) == rates.end())
        rates.push_back(f.mFormat.mSampleRate);
      integerModeToo = integerModeToo || (flags & kAudioFormatFlagIsNonMixable);
      // 24 bits in 32 sit low, as S24_LE has them; the rest fill their bytes.
      const bool packed = f.mFormat.mBitsPerChannel == 8 * f.mFormat.mBytesPerFrame / 2;
      // With 24 bits in an 8-byte frame, 8 * 8 / 2 is 32 and the record must not be flagged
      // packed; with a 6-byte frame it is 24 and the flag must be set.
      EXPECT_EQ((flags & kAudioFormatFlagIsPacked) != 0, packed);
      EXPECT_EQ(flags & kAudioFormatFlagIsAlignedHigh, 0u);
      EXPECT_EQ(f.mFormat.mChannelsPerFrame, 2u);
    }
    // Compared unsorted, so the stream has to list its layouts in the order the row gives them.
    // The rates are sorted first, and their order in the list is free.
    EXPECT_EQ(layouts, row.layouts);
    std::sort(rates.begin(), rates.end());
    EXPECT_EQ(rates, row.rates);
    EXPECT_TRUE(integerModeToo);

    const auto rateAddress = globalAddress(kAudioDevicePropertyAvailableNominalSampleRates);
    uint32_t size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(id, &rateAddress, 0, nullptr, &size), 0);
    // One range is expected per rate, as these are separate rates and not a span.
    EXPECT_EQ(size / sizeof(AudioValueRange), row.rates.size());
    uint32_t alive = 0;
    ASSERT_EQ(AudioObjectGetValue(id, globalAddress(kAudioDevicePropertyDeviceIsAlive), &alive), 0);
    EXPECT_EQ(alive, 1u);
  }
}

TEST_F(AlsaDriverTest, AFormatOrRateTheDeviceRefusesIsNeverChosen) {
  const AudioObjectID id = device("fakedac_s24_3");
  const AudioObjectID s = stream(id);
  // The DAC does take 44100, so the refusal can come from the 16-bit layout alone.
  auto format = makeLinearPCMFormat(16, 2, false, false, 2, 44100);
  const auto physical = globalAddress(kAudioStreamPropertyPhysicalFormat);
  EXPECT_EQ(AudioObjectSetPropertyData(s, &physical, 0, nullptr, sizeof format, &format),
            kAudioDeviceUnsupportedFormatError);
  // Missing from this DAC's 44100, 96000 and 192000.
  double rate = 48000;
  const auto nominal = globalAddress(kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(AudioObjectSetPropertyData(id, &nominal, 0, nullptr, sizeof rate, &rate),
            kAudioDeviceUnsupportedFormatError);
  // Both refusals must leave the stream as it was: 24 bits, and 6 bytes per frame for two channels
  // of 3 bytes.
  AudioStreamBasicDescription now{};
  ASSERT_EQ(AudioObjectGetValue(s, physical, &now), 0);
  EXPECT_EQ(now.mBitsPerChannel, 24u);
  EXPECT_EQ(now.mBytesPerFrame, 6u);
}

// ---------------------------------------------------------------- playback

struct PlayRow {
  const char* label;
  const char* dac;
  uint32_t bits;
  uint32_t bytes;  // per sample
  bool isFloat;
  bool mixable;  // the client writes floats for an integer stream
  double rate;
};

// Little-endian words as the device takes them.
void putWord(std::vector<uint8_t>& out, int64_t value, uint32_t bytes) {
  // The lowest byte goes first, and the sign fills any bytes above the sample: -2 in three bytes
  // becomes FE FF FF.
  for (uint32_t b = 0; b < bytes; ++b) out.push_back(uint8_t(uint64_t(value) >> (8 * b)));
}

// Plays a prepared buffer from start to end. A test fills client before it starts the procedure
// and leaves it alone while IO runs. The offset is atomic because the test polls it through done()
// while the procedure moves it on.
struct Player {
  std::vector<uint8_t> client;  // what the procedure hands over, frame after frame
  size_t clientFrameBytes = 0;
  std::atomic<size_t> offset{0};
  static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                       AudioBufferList* out, const AudioTimeStamp*, void* data) {
    auto* self = static_cast<Player*>(data);
    AudioBuffer& b = out->buffer(0);
    const size_t at = self->offset.load();
    if (b.mData == nullptr) return 0;  // the stream is off for this procedure
    // Near the end less than a full buffer is left, and after it n is 0. The rest of the output
    // buffer is then not written, so what follows the data is not the player's doing.
    const size_t n = std::min<size_t>(b.mDataByteSize, self->client.size() - at);
    std::memcpy(b.mData, self->client.data() + at, n);
    // Stored after the copy, so done() turns true when the last bytes have been handed over. That
    // does not yet mean the DAC has them.
    self->offset.store(at + n);
    return 0;
  }
  bool done() const { return offset.load() == client.size(); }
};

// For each row, takes the device, selects one physical format, plays 5000 random frames and
// requires the DAC's file to begin with exactly the expected bytes. Rows marked mixable with
// integer samples also check that the conversion from floats loses nothing.
TEST_F(AlsaDriverTest, TheDacReceivesExactlyWhatWasPlayedInEveryFormat) {
  const PlayRow rows[] = {
      {.label = "16/44.1",
       .dac = "fakedac_s16",
       .bits = 16,
       .bytes = 2,
       .isFloat = false,
       .mixable = false,
       .rate = 44100},
      {.label = "16/48 from floats",
       .dac = "fakedac_s16",
       .bits = 16,
       .bytes = 2,
       .isFloat = false,
       .mixable = true,
       .rate = 48000},
      {.label = "24 packed/96",
       .dac = "fakedac_s24_3",
       .bits = 24,
       .bytes = 3,
       .isFloat = false,
       .mixable = false,
       .rate = 96000},
      {.label = "24 packed/192 from floats",
       .dac = "fakedac_s24_3",
       .bits = 24,
       .bytes = 3,
       .isFloat = false,
       .mixable = true,
       .rate = 192000},
      {.label = "32/96",
       .dac = "fakedac_s32",
       .bits = 32,
       .bytes = 4,
       .isFloat = false,
       .mixable = false,
       .rate = 96000},
      {.label = "24 low in 32/88.2",
       .dac = "fakedac_all",
       .bits = 24,
       .bytes = 4,
       .isFloat = false,
       .mixable = false,
       .rate = 88200},
      {.label = "24 low in 32/176.4 from floats",
       .dac = "fakedac_all",
       .bits = 24,
       .bytes = 4,
       .isFloat = false,
       .mixable = true,
       .rate = 176400},
      {.label = "float/48",
       .dac = "fakedac_all",
       .bits = 32,
       .bytes = 4,
       .isFloat = true,
       .mixable = true,
       .rate = 48000},
  };
  // A fixed seed gives the same samples on each run, so a mismatch can be reproduced.
  std::mt19937 random(19);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Several rows use the same DAC, and the recording has to begin with this row's first sample.
    FakeDacConfig::instance().reset(row.dac);
    const AudioObjectID id = device(row.dac);
    const AudioObjectID s = stream(id);
    RecordingListener heard;
    const auto physicalAddress = globalAddress(kAudioStreamPropertyPhysicalFormat);
    // Added before the format is set, so the change cannot slip past unheard.
    ASSERT_EQ(AudioObjectAddPropertyListener(s, &physicalAddress, RecordingListener::proc, &heard), 0);
    ASSERT_EQ(toggleHog(id), 0);
    EXPECT_EQ(hogOwner(id), int32_t(::getpid()));

    // Pick the record from the device's own list.
    std::optional<AudioStreamBasicDescription> chosen;
    for (const auto& f : formats(s)) {
      const uint32_t flags = f.mFormat.mFormatFlags;
      // Bits alone are not enough: fakedac_all has 24-bit samples in 3 and in 4 bytes. The
      // non-mixable flag separates integer mode from the record of the same layout that is fed
      // with floats.
      if (f.mFormat.mBitsPerChannel == row.bits && f.mFormat.mBytesPerFrame == 2 * row.bytes &&
          bool(flags & kAudioFormatFlagIsFloat) == row.isFloat &&
          bool(flags & kAudioFormatFlagIsNonMixable) == !row.mixable && f.mFormat.mSampleRate == row.rate)
        chosen = f.mFormat;
    }
    ASSERT_TRUE(chosen);
    // The record carries the rate as well. The nominal rate read below must have followed it
    // without being set by itself.
    ASSERT_EQ(AudioObjectSetPropertyData(s, &physicalAddress, 0, nullptr, sizeof *chosen, &*chosen), 0);
    ASSERT_TRUE(heard.waitFor(s, kAudioStreamPropertyPhysicalFormat));
    double rate = 0;
    ASSERT_EQ(AudioObjectGetValue(id, globalAddress(kAudioDevicePropertyNominalSampleRate), &rate), 0);
    EXPECT_EQ(rate, row.rate);

    // Samples of the stream's depth (24 bits for floats into 32), as words and as the client's data.
    Player player;
    std::vector<uint8_t> expected;
    const size_t samples = 2 * 5000;
    // A float holds 24 significant bits, so integers that travel as floats are kept to that depth
    // to come back exact. Rows without such a conversion use the full depth.
    const uint32_t depth = row.mixable && !row.isFloat ? std::min<uint32_t>(row.bits, 24) : row.bits;
    const bool clientFloats = row.mixable || row.isFloat;
    for (size_t i = 0; i < samples; ++i) {
      // Full scale for the depth: 16 bits give 32768 and samples from -32768 to 32767. Divided by
      // it, 16384 becomes 0.5 and -32768 becomes -1.
      const int64_t top = int64_t(1) << (depth - 1);
      const int64_t value = std::uniform_int_distribution<int64_t>(-top, top - 1)(random);
      if (row.isFloat) {
        // At 32 bits the cast may round, but the same four bytes go into both buffers, so the
        // comparison stays exact.
        const float f = float(double(value) / double(top));
        uint8_t bytes[4];
        std::memcpy(bytes, &f, 4);
        expected.insert(expected.end(), bytes, bytes + 4);
        player.client.insert(player.client.end(), bytes, bytes + 4);
        continue;
      }
      // The shift moves a sample of reduced depth to the top of its word, and is 0 when depth
      // equals bits. For 24 bits in 4 bytes the sample stays low and its sign fills the fourth
      // byte.
      putWord(expected, value << (row.bits - depth), row.bytes);
      if (clientFloats) {
        const float f = float(double(value) / double(top));
        uint8_t bytes[4];
        std::memcpy(bytes, &f, 4);
        player.client.insert(player.client.end(), bytes, bytes + 4);
      } else {
        putWord(player.client, value << (row.bits - depth), row.bytes);
      }
    }

    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(id, Player::proc, &player, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(id, proc), 0);
    ASSERT_TRUE(eventually([&] { return player.done(); }, 20s));
    ASSERT_EQ(AudioDeviceStop(id, proc), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(id, proc), 0);
    // The second toggle gives the device back, which the owner of -1 below confirms.
    ASSERT_EQ(toggleHog(id), 0);
    EXPECT_EQ(hogOwner(id), -1);
    // The listener has the address of heard, which goes out of scope at the end of this pass.
    ASSERT_EQ(AudioObjectRemovePropertyListener(s, &physicalAddress, RecordingListener::proc, &heard), 0);

    const auto received = FakeDacConfig::instance().received(row.dac);
    // More may arrive than was played, since the device runs on until it is stopped. The beginning
    // has to match, so silence ahead of the first sample would fail.
    ASSERT_GE(received.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), received.begin()));
  }
}

TEST_F(AlsaDriverTest, AStreamTurnedOffForAProcedureGetsNothingFromIt) {
  const AudioObjectID id = device("fakedac_s16");
  Player player;
  // Any byte of this pattern that got through would show up among the zeros expected below.
  player.client.assign(size_t(1) << 20, 0x55);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(id, Player::proc, &player, &proc), 0);
  const AudioObjectPropertyAddress usageAddress{kAudioDevicePropertyIOProcStreamUsage,
                                                kAudioObjectPropertyScopeOutput, 0};
  // The vector starts out zeroed, so the stream's mStreamIsOn entry is already 0, which means off.
  std::vector<uint8_t> bytes(ioProcStreamUsageSize(1));
  auto* usage = reinterpret_cast<AudioHardwareIOProcStreamUsage*>(bytes.data());
  usage->mIOProc = reinterpret_cast<void*>(proc);
  usage->mNumberStreams = 1;
  ASSERT_EQ(AudioObjectSetPropertyData(id, &usageAddress, 0, nullptr, uint32_t(bytes.size()), bytes.data()),
            0);
  std::vector<uint8_t> read(ioProcStreamUsageSize(1));
  // The request has to name the procedure it asks about, so this field is filled in first. The
  // same buffer then serves as qualifier and as result.
  reinterpret_cast<AudioHardwareIOProcStreamUsage*>(read.data())->mIOProc = usage->mIOProc;
  uint32_t size = uint32_t(read.size());
  ASSERT_EQ(
      AudioObjectGetPropertyData(id, &usageAddress, uint32_t(read.size()), read.data(), &size, read.data()),
      0);
  EXPECT_EQ(reinterpret_cast<AudioHardwareIOProcStreamUsage*>(read.data())->mStreamIsOn[0], 0u);

  ASSERT_EQ(AudioDeviceStart(id, proc), 0);
  // The player does not advance while its stream is off, so progress is measured by the driver's
  // cycles instead.
  ASSERT_TRUE(eventually([&] { return driver_->ioCycles(id) > 8; }, 10s));
  ASSERT_EQ(AudioDeviceStop(id, proc), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(id, proc), 0);
  EXPECT_EQ(player.offset.load(), 0u);
  const auto received = FakeDacConfig::instance().received("fakedac_s16");
  // An empty recording would pass the zero check without proving that the device ran.
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(std::all_of(received.begin(), received.end(), [](uint8_t b) { return b == 0; }));
}

// ---------------------------------------------------------------- faults

TEST_F(AlsaDriverTest, APcmOpenInAnotherProcessShowsAsHoggedByThatProcess) {
  const AudioObjectID id = device("fakedac_held");
  ASSERT_NE(id, kAudioObjectUnknown);
  // Nobody has it yet, so the owner seen later must come from the child.
  EXPECT_EQ(hogOwner(id), -1);

  // Another process holds the fake DAC as another player would.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads its input from one pipe and reports on the other.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // If the child kept the write end of its own input, closing ours would not end that input and it
  // would go on waiting.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {ORVALIS_HOLD_PCM, "fakedac_held", nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, ORVALIS_HOLD_PCM, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The destructor also runs when a failed ASSERT leaves the test early. The input is closed
  // before waitpid, because the child stays until then and the wait would not return.
  struct Reap {
    pid_t pid;
    int in, out;
    ~Reap() {
      ::close(in);  // the holder lets go when its input ends
      ::close(out);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child, in[1], out[0]};
  char said[5] = {};
  // Blocks until the child reports. If it exits without a word, the read gives 0 and the test
  // stops here.
  ASSERT_EQ(::read(out[0], said, 4), 4);
  ASSERT_STREQ(said, "held");

  // The driver may need a moment to notice, so the owner is polled for up to ten seconds.
  EXPECT_TRUE(eventually([&] { return hogOwner(id) == child; }, 10s)) << hogOwner(id);
  EXPECT_EQ(toggleHog(id), kAudioDevicePermissionsError);
  AudioDeviceIOProcID proc = nullptr;
  Player player;
  ASSERT_EQ(AudioDeviceCreateIOProcID(id, Player::proc, &player, &proc), 0);
  // Creating and destroying a procedure still works on a device held elsewhere; starting it is
  // what gets refused.
  EXPECT_EQ(AudioDeviceStart(id, proc), kAudioDevicePermissionsError);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(id, proc), 0);
}

// Counts its calls and sleeps in a single one of them. The count is atomic because the test reads
// it while IO is running.
struct Stalling {
  std::atomic<int> calls{0};
  static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                       AudioBufferList*, const AudioTimeStamp*, void* data) {
    // The tenth period comes late: far more than the device's buffer.
    if (static_cast<Stalling*>(data)->calls++ == 10) std::this_thread::sleep_for(300ms);
    return 0;
  }
};

TEST_F(AlsaDriverTest, AnUnderrunIsRecoveredAndCounted) {
  // This DAC's clock runs at real time, where the other fake ones run four times as fast.
  const AudioObjectID id = device("fakedac_slow");
  Stalling stalling;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(id, Stalling::proc, &stalling, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(id, proc), 0);
  ASSERT_TRUE(eventually([&] { return driver_->underruns(id) >= 1; }, 10s));
  // Playing goes on after it.
  const int after = stalling.calls.load();
  // Ten more calls show that IO carried on, and the count of exactly 1 shows that the recovery
  // brought no further underrun.
  EXPECT_TRUE(eventually([&] { return stalling.calls.load() > after + 10; }, 10s));
  EXPECT_EQ(driver_->underruns(id), 1u);
  ASSERT_EQ(AudioDeviceStop(id, proc), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(id, proc), 0);
}

TEST_F(AlsaDriverTest, ARemovedDeviceEndsIOCleanlyAndIsAnnounced) {
  const AudioObjectID id = device("fakedac_unplug");
  RecordingListener heard;
  const auto alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
  const auto list = globalAddress(kAudioHardwarePropertyDevices);
  // Both listeners are in place before the device goes, so neither announcement can be missed.
  ASSERT_EQ(AudioObjectAddPropertyListener(id, &alive, RecordingListener::proc, &heard), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &list, RecordingListener::proc, &heard),
            0);
  Player player;
  player.client.assign(size_t(1) << 24, 0);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(id, Player::proc, &player, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(id, proc), 0);
  // Makes sure the device is running, so that it disappears in the middle of IO.
  ASSERT_TRUE(eventually([&] { return driver_->ioCycles(id) > 5; }, 10s));

  // Creating this file is what unplugs the fake DAC. The temporary stream closes at the end of the
  // statement, and reset() removes the file before the next test.
  std::ofstream(FakeDacConfig::instance().unplug("fakedac_unplug")).put('x');
  ASSERT_TRUE(heard.waitFor(id, kAudioDevicePropertyDeviceIsAlive));
  ASSERT_TRUE(heard.waitFor(kAudioObjectSystemObject, kAudioHardwarePropertyDevices));
  uint32_t value = 1;
  // The ID still answers after the removal, now with 0, although the device list no longer has it.
  ASSERT_EQ(AudioObjectGetValue(id, alive, &value), 0);
  EXPECT_EQ(value, 0u);
  const uint64_t cycles = driver_->ioCycles(id);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(driver_->ioCycles(id), cycles);  // no more periods
  // A new start is refused, while stop and destroy still succeed, so a client can clean up in its
  // usual way.
  EXPECT_EQ(AudioDeviceStart(id, proc), kAudioHardwareBadDeviceError);
  EXPECT_EQ(AudioDeviceStop(id, proc), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(id, proc), 0);
  const auto devices = driver_->deviceIds();
  EXPECT_EQ(std::find(devices.begin(), devices.end(), id), devices.end());
  AudioObjectRemovePropertyListener(id, &alive, RecordingListener::proc, &heard);
  AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &list, RecordingListener::proc, &heard);
}

}  // namespace
}  // namespace orvalis
