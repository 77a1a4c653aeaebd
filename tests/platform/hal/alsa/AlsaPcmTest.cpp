/*
 * Tests the PCM wrapper directly, one layer below the driver. Some tests use the system's ALSA
 * calls on a fake DAC or on a PCM that records to a file. The others put in a mock that passes
 * calls through to alsa-lib except where a test forces a result. Each test opens a PCM, usually
 * configures it, and then checks the probe, the typed errors, the recovery or the recorded bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/hal/alsa/AlsaPcm.h"
#include "platform/hal/alsa/FakeDac.h"

namespace orvalis {
namespace {

using test::FakeDacConfig;
using ::testing::_;
using ::testing::Return;

// The real calls, with the ones a test names failed.
class MockAlsaApi : public AlsaApi {
 public:
  // By default each mocked call goes on to the real one. The lambdas name AlsaApi:: explicitly,
  // which bypasses virtual dispatch; a plain call would land in the mock again and recurse without
  // end.
  MockAlsaApi() {
    ON_CALL(*this, state(_)).WillByDefault([this](snd_pcm_t* p) { return AlsaApi::state(p); });
    ON_CALL(*this, prepare(_)).WillByDefault([this](snd_pcm_t* p) { return AlsaApi::prepare(p); });
    ON_CALL(*this, resume(_)).WillByDefault([this](snd_pcm_t* p) { return AlsaApi::resume(p); });
    ON_CALL(*this, installHwParams(_, _)).WillByDefault([this](snd_pcm_t* p, snd_pcm_hw_params_t* h) {
      return AlsaApi::installHwParams(p, h);
    });
    ON_CALL(*this, open(_, _, _)).WillByDefault([this](snd_pcm_t** p, const char* n, int m) {
      return AlsaApi::open(p, n, m);
    });
  }
  MOCK_METHOD(int, open, (snd_pcm_t**, const char*, int), (override));
  MOCK_METHOD(int, installHwParams, (snd_pcm_t*, snd_pcm_hw_params_t*), (override));
  MOCK_METHOD(int, prepare, (snd_pcm_t*), (override));
  MOCK_METHOD(int, resume, (snd_pcm_t*), (override));
  MOCK_METHOD(snd_pcm_state_t, state, (snd_pcm_t*), (override));
};

class AlsaPcmTest : public ::testing::Test {
 protected:
  // Touching the instance is enough: it writes the configuration and sets ALSA_CONFIG_PATH before
  // a test opens its first PCM.
  void SetUp() override { FakeDacConfig::instance(); }
};

TEST_F(AlsaPcmTest, ProbeFindsWhatTheDeviceTakesAndNothingElse) {
  AlsaError error;
  auto pcm = AlsaPcm::open(AlsaApi::system(), "fakedac_s24_3", &error);
  ASSERT_TRUE(pcm) << error.text();
  const AlsaProbe probe = pcm->probe();
  ASSERT_EQ(probe.formats.size(), 1u);
  EXPECT_EQ(probe.formats[0].format.format, SND_PCM_FORMAT_S24_3LE);
  EXPECT_EQ(probe.formats[0].rates, (std::vector<unsigned>{44100, 96000, 192000}));
  EXPECT_EQ(probe.channels, 2u);

  AlsaConfig got;
  // An AlsaError converts to true when something failed, so EXPECT_FALSE means success. The period
  // is a request, and the device may settle on another size, which got reports.
  EXPECT_FALSE(pcm->configure({.format = SND_PCM_FORMAT_S24_3LE, .rate = 96000, .periodFrames = 480}, &got));
  EXPECT_EQ(got.rate, 96000u);
  EXPECT_GT(got.periodFrames, 0u);
  // Nothing converts: a rate or format it does not take is an error.
  const AlsaError rate = pcm->configure({.format = SND_PCM_FORMAT_S24_3LE, .rate = 48000}, &got);
  EXPECT_TRUE(rate);
  // The call's name tells which step refused: the format had already been accepted, and 48000 was
  // not.
  EXPECT_STREQ(rate.call, "snd_pcm_hw_params_set_rate");
  EXPECT_TRUE(pcm->configure({.format = SND_PCM_FORMAT_S16_LE, .rate = 44100}, &got));
}

TEST_F(AlsaPcmTest, OpenAndSetUpFailuresAreTypedErrors) {
  ::testing::NiceMock<MockAlsaApi> api;
  // gMock tries the newest matching expectation first. The one below catches fakedac_s16, and this
  // one lets other names through to the real open, which would otherwise count as unexpected.
  EXPECT_CALL(api, open(_, _, _)).Times(::testing::AnyNumber());
  EXPECT_CALL(api, open(_, ::testing::StrEq("fakedac_s16"), _)).WillOnce(Return(-EBUSY));
  AlsaError error;
  EXPECT_FALSE(AlsaPcm::open(api, "fakedac_s16", &error));
  EXPECT_EQ(error.code, -EBUSY);
  // The text joins the failed call, the system's message and the code; EBUSY is 16 on Linux.
  EXPECT_EQ(error.text(), "snd_pcm_open: Device or resource busy (-16)");

  auto pcm = AlsaPcm::open(api, "orvalis_null", &error);
  ASSERT_TRUE(pcm) << error.text();
  // The single settings pass on the null PCM, and the failure comes when they are installed
  // together. The null result pointer shows that a caller need not ask for the settings.
  EXPECT_CALL(api, installHwParams(_, _)).WillOnce(Return(-EIO));
  const AlsaError failed = pcm->configure({.format = SND_PCM_FORMAT_S16_LE, .rate = 44100}, nullptr);
  EXPECT_STREQ(failed.call, "snd_pcm_hw_params");
  EXPECT_EQ(failed.code, -EIO);
}

// The error and the state go into recover(). The remaining fields are what must come out,
// including how often the device is prepared or resumed.
struct RecoverCase {
  const char* label;
  int error;
  snd_pcm_state_t state;
  AlsaPcm::Recovery recovery;
  bool underrun;
  int prepares;
  int resumes;
};

// Neither the error nor the state decides alone. The same -EIO means gone on a disconnected device
// and failed on a running one, while a running device that timed out is prepared again.
TEST_F(AlsaPcmTest, RecoverActsOnTheDeviceState) {
  const RecoverCase cases[] = {
      {.label = "underrun",
       .error = -EPIPE,
       .state = SND_PCM_STATE_XRUN,
       .recovery = AlsaPcm::Recovery::resumed,
       .underrun = true,
       .prepares = 1,
       .resumes = 0},
      {.label = "suspended",
       .error = -ESTRPIPE,
       .state = SND_PCM_STATE_SUSPENDED,
       .recovery = AlsaPcm::Recovery::resumed,
       .underrun = false,
       .prepares = 0,
       .resumes = 1},
      {.label = "unplugged",
       .error = -ENODEV,
       .state = SND_PCM_STATE_DISCONNECTED,
       .recovery = AlsaPcm::Recovery::gone,
       .underrun = false,
       .prepares = 0,
       .resumes = 0},
      {.label = "disconnected",
       .error = -EIO,
       .state = SND_PCM_STATE_DISCONNECTED,
       .recovery = AlsaPcm::Recovery::gone,
       .underrun = false,
       .prepares = 0,
       .resumes = 0},
      {.label = "set up only",
       .error = -EBADFD,
       .state = SND_PCM_STATE_SETUP,
       .recovery = AlsaPcm::Recovery::resumed,
       .underrun = false,
       .prepares = 1,
       .resumes = 0},
      {.label = "running, stuck",
       .error = -ETIMEDOUT,
       .state = SND_PCM_STATE_RUNNING,
       .recovery = AlsaPcm::Recovery::resumed,
       .underrun = false,
       .prepares = 1,
       .resumes = 0},
      {.label = "running, broken",
       .error = -EIO,
       .state = SND_PCM_STATE_RUNNING,
       .recovery = AlsaPcm::Recovery::failed,
       .underrun = false,
       .prepares = 0,
       .resumes = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::NiceMock<MockAlsaApi> api;
    AlsaError error;
    auto pcm = AlsaPcm::open(api, "orvalis_null", &error);
    ASSERT_TRUE(pcm) << error.text();
    // Configured before the expectations are set, so the forced state and the counts below apply
    // to recover() alone.
    ASSERT_FALSE(pcm->configure({.format = SND_PCM_FORMAT_S16_LE, .rate = 44100}, nullptr));
    EXPECT_CALL(api, state(_)).WillRepeatedly(Return(c.state));
    EXPECT_CALL(api, prepare(_)).Times(c.prepares);
    EXPECT_CALL(api, resume(_)).Times(c.resumes);
    // Starts as the opposite of the expected value, so recover() has to write it in each case,
    // also when there was no underrun.
    bool underrun = !c.underrun;
    EXPECT_EQ(pcm->recover(c.error, &underrun), c.recovery);
    EXPECT_EQ(underrun, c.underrun);
  }
}

TEST_F(AlsaPcmTest, FilePcmRecordsWhatIsPlayed) {
  FakeDacConfig::instance().reset("orvalis_file");
  {
    AlsaError error;
    auto pcm = AlsaPcm::open(AlsaApi::system(), "orvalis_file", &error);
    ASSERT_TRUE(pcm) << error.text();
    AlsaConfig got;
    ASSERT_FALSE(pcm->configure({.format = SND_PCM_FORMAT_S24_3LE, .rate = 96000, .periodFrames = 64}, &got));
    // Three times the device's buffer at 6 bytes per frame, so write() cannot place it all at
    // once. With 64-frame periods and 4 of them, that would be 4608 bytes, or 768 frames.
    std::vector<uint8_t> frames(size_t(got.periodFrames) * got.periods * 6 * 3);
    // Gives 1, 8, 15 and so on, repeating after 256 bytes. That is not a multiple of the 6-byte
    // frame, so a lost or repeated frame shows up.
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(pcm->write(frames.data(), frames.size() / 6, 6, 2000), snd_pcm_sframes_t(frames.size() / 6));
    // Drained and then closed before the file is read, so no played bytes are still waiting in the
    // PCM.
    snd_pcm_drain(pcm->handle());
    pcm.reset();
    EXPECT_EQ(FakeDacConfig::instance().received("orvalis_file"), frames);
  }
}

}  // namespace
}  // namespace orvalis
