/*
 * Checks the analytics events against a local HTTP server that records each request, so the tests
 * compare the exact target string sent. The fixture points the endpoint setting at that server,
 * and each test builds its own facade, sends events and waits for their arrival before it looks at
 * them. Sending happens in the background and in order; destroying the facade waits for its queue,
 * which two tests rely on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/AnalyticsFacade.h"
#include "app/ApplicationInfo.h"
#include "app/LocalHttpServer.h"
#include "app/services/OrvalisSettings.h"
#include "platform/info/PlatformInfo.h"
#include "support/ScopedTestSettings.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// common() puts this into the expected target as it stands, so it may hold only characters that
// need no percent-encoding.
constexpr const char* kTrackingId = "UA-12345678-1";

class AnalyticsFacadeTest : public ::testing::Test {
 protected:
  // Leaves the environment variable without a value, so that one set on the developer's machine
  // can't replace the identifier stored below.
  AnalyticsFacadeTest() : noIdFromEnv_("ORVALIS_ANALYTICS_ID", std::nullopt) {
    settings_->commitDefaults();
    settings_->setString(server_.url(), AnalyticsFacade::kEndpointKey);
    settings_->setString(std::string(kTrackingId), OrvalisSettings::kAnalyticsIdKey);
  }
  // The launch test overrides the platform information for the whole process; the reset keeps that
  // from reaching later tests.
  ~AnalyticsFacadeTest() override { PlatformInfo::reset(); }

  std::unique_ptr<AnalyticsFacade> facade(ProcessClock::duration timeout = AnalyticsFacade::kTimeout) {
    return std::make_unique<AnalyticsFacade>(settings_.shared(), timeout);
  }
  // The part every event starts with. It reads the installation identifier when called, so tests
  // call it after an event has gone out and compare with the identifier that event used.
  std::string common() {
    return std::string("/collect?v=1&t=screenview&tid=") + kTrackingId +
           "&cid=" + settings_->installationId() + "&an=Orvalis&av=" + ApplicationInfo::shortVersion() +
           "&aid=org.orvalis.Orvalis";
  }

  test::ScopedEnv noIdFromEnv_;
  test::ScopedTestSettings settings_;
  test::LocalHttpServer server_;
};

// The é is sent as its two UTF-8 bytes, C3 and A9. The ampersand must become %26, or the rest of
// the device name would be read as a new parameter.
TEST_F(AnalyticsFacadeTest, APlaybackEventCarriesTheQueryInOrderWithEveryValueEncoded) {
  auto analytics = facade();
  analytics->sendPlaybackSampleRate(96000, "Café DAC 2 (USB) & more");
  ASSERT_TRUE(server_.waitForRequests(1));
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target,
            common() + "&cd3=96000&cd4=Caf%C3%A9%20DAC%202%20%28USB%29%20%26%20more&cd=playback");
}

TEST_F(AnalyticsFacadeTest, TwoPlaybackEventsAreTwoRequestsWithTheSameClientId) {
  auto analytics = facade();
  analytics->sendPlaybackSampleRate(44100, "Speakers");
  analytics->sendPlaybackSampleRate(192000, "Speakers");
  ASSERT_TRUE(server_.waitForRequests(2));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, common() + "&cd3=44100&cd4=Speakers&cd=playback");
  EXPECT_EQ(requests[1].target, common() + "&cd3=192000&cd4=Speakers&cd=playback");
  // The identifier was created once, with the first event, and kept.
  EXPECT_EQ(settings_->installationId().size(), 36u);
}

// Until a version source is set, cd2 is sent empty rather than left out. The source is a function,
// and setting it affects the events sent afterwards.
TEST_F(AnalyticsFacadeTest, TheLaunchEventCarriesTheEncodedSystemAndPlayerVersions) {
  auto info = PlatformInfo::newest();
  info.operatingSystemVersionString = "Linux 6.1.0 #1 SMP";
  PlatformInfo::override(info);
  auto analytics = facade();
  analytics->sendLaunchData();
  analytics->setPlayerVersion([] { return std::string("mpv 0.35/1"); });
  analytics->sendLaunchData();
  ASSERT_TRUE(server_.waitForRequests(2));
  const auto requests = server_.requests();
  EXPECT_EQ(requests[0].target, common() + "&cd1=Linux%206.1.0%20%231%20SMP&cd2=&cd=launch");
  EXPECT_EQ(requests[1].target, common() + "&cd1=Linux%206.1.0%20%231%20SMP&cd2=mpv%200.35%2F1&cd=launch");
}

// Switches off one condition at a time and restores it before the next, so each of the first three
// events has a single reason to be dropped. The same facade is used throughout, so a change of
// settings must take effect without building a new one. The numbers 1 to 4 tell which event got
// through.
TEST_F(AnalyticsFacadeTest, NothingIsSentWhileDisabledOrUnconfigured) {
  auto analytics = facade();
  settings_->setBool(false, "_AnalyticsEnabled");
  analytics->sendPlaybackSampleRate(1, "disabled");
  analytics->sendLaunchData();
  settings_->setBool(true, "_AnalyticsEnabled");
  settings_->setString(std::nullopt, AnalyticsFacade::kEndpointKey);
  analytics->sendPlaybackSampleRate(2, "no endpoint");
  settings_->setString(server_.url(), AnalyticsFacade::kEndpointKey);
  settings_->setString(std::string(), OrvalisSettings::kAnalyticsIdKey);
  analytics->sendPlaybackSampleRate(3, "no tracking id");
  settings_->setString(std::string(kTrackingId), OrvalisSettings::kAnalyticsIdKey);
  // Requests go out in order: had any above been sent, it would come first.
  analytics->sendPlaybackSampleRate(4, "configured");
  ASSERT_TRUE(server_.waitForRequests(1));
  // Without this, a wrongly sent request still in the queue could arrive after the count was
  // taken.
  analytics.reset();  // waits for the queue
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, common() + "&cd3=4&cd4=configured&cd=playback");
}

// The server records requests but leaves them open. The long time-out shows that the caller isn't
// held up, the short one that the queue moves on.
TEST_F(AnalyticsFacadeTest, AServerThatNeverAnswersBlocksNeitherTheCallerNorLaterEvents) {
  server_.setAnswering(false);
  {
    // 120 seconds is far beyond the 20 that waitForRequests() allows, so no time-out can end this
    // request during the checks.
    auto patient = facade(120s);
    patient->sendPlaybackSampleRate(44100, "first");
    // Back before the request could be answered or time out.
    EXPECT_EQ(patient->requests().performed(), 0u);
    ASSERT_TRUE(server_.waitForRequests(1));
    // The request has reached the server but isn't finished, so it doesn't count as performed yet.
    EXPECT_EQ(patient->requests().performed(), 0u);
    server_.releaseHeld();  // ends the request in flight, which shut-down waits for
  }
  // The server still answers nothing, so only the 300 ms time-out can make room for the third
  // event.
  auto quick = facade(300ms);
  quick->sendPlaybackSampleRate(48000, "second");
  quick->sendPlaybackSampleRate(96000, "third");
  // The second is given up after its time-out; the third follows.
  ASSERT_TRUE(server_.waitForRequests(3));
  // The server's list also holds the first facade's request, which puts the third event at index
  // 2.
  EXPECT_EQ(server_.requests()[2].target, common() + "&cd3=96000&cd4=third&cd=playback");
}

}  // namespace
}  // namespace orvalis
