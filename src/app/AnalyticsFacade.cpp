/*
 * Turns launch and playback events into query URLs and posts them through a request queue. Both
 * events start from the same base request, whose empty result is the one signal that nothing may
 * be sent. The settings are read again for each event, so a change applies from the next one.
 */
#include "app/AnalyticsFacade.h"

#include "app/ApplicationInfo.h"
#include "app/services/Settings.h"
#include "platform/http/PercentEncoding.h"
#include "platform/info/PlatformInfo.h"

namespace orvalis {

AnalyticsFacade::AnalyticsFacade(std::shared_ptr<Settings> settings, ProcessClock::duration timeout)
    : settings_(std::move(settings)), requests_("Analytics", timeout) {}

std::string AnalyticsFacade::basicAnalyticsRequest() const {
  if (!settings_ || !settings_->analyticsEnabled()) return {};
  std::string endpoint = settings_->stringForKey(kEndpointKey).value_or(std::string());
  const std::string trackingId = settings_->analyticsId();
  if (endpoint.empty() || trackingId.empty()) return {};
  // The endpoint is known not to be empty here, which back() requires. It works with or without a
  // final slash.
  if (endpoint.back() != '/') endpoint += '/';
  return endpoint + "collect?v=1&t=screenview&tid=" + percentEncode(trackingId) +
         "&cid=" + percentEncode(settings_->installationId()) +
         "&an=" + percentEncode(ApplicationInfo::kName) +
         "&av=" + percentEncode(ApplicationInfo::shortVersion()) +
         "&aid=" + percentEncode(ApplicationInfo::kBundleIdentifier);
}

void AnalyticsFacade::sendLaunchData() {
  std::string url = basicAnalyticsRequest();
  if (url.empty()) return;
  // Asked for only once sending is allowed, on the caller's thread; with no function set, cd2 goes
  // out empty.
  const std::string playerVersion = playerVersion_ ? playerVersion_() : std::string();
  url += "&cd1=" + percentEncode(PlatformInfo::current().operatingSystemVersionString) +
         "&cd2=" + percentEncode(playerVersion) + "&cd=launch";
  requests_.post(std::move(url));
}

void AnalyticsFacade::sendPlaybackSampleRate(int64_t sampleRate, const std::string& deviceName) {
  std::string url = basicAnalyticsRequest();
  if (url.empty()) return;
  // The rate is a plain integer and needs no encoding, unlike the device name.
  url += "&cd3=" + std::to_string(sampleRate) + "&cd4=" + percentEncode(deviceName) + "&cd=playback";
  requests_.post(std::move(url));
}

}  // namespace orvalis
