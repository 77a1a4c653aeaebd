#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/services/Analytics.h"
#include "platform/http/HttpRequestQueue.h"

namespace orvalis {

class Settings;

// Usage events as Measurement Protocol (version 1) requests: one request
// per event, built on the caller's thread and sent on a background queue
// with a short time-out; nothing is retried or stored. Nothing is sent
// while "_AnalyticsEnabled" is NO or while the endpoint or the tracking id
// setting is empty (the default). Every value in the query is
// percent-encoded. Any thread.
class AnalyticsFacade final : public Analytics {
 public:
  // The service's base URL; requests go to its path "collect".
  static constexpr const char* kEndpointKey = "_AnalyticsEndpoint";
  static constexpr std::chrono::seconds kTimeout{5};

  explicit AnalyticsFacade(std::shared_ptr<Settings> settings, ProcessClock::duration timeout = kTimeout);
  AnalyticsFacade(const AnalyticsFacade&) = delete;
  AnalyticsFacade& operator=(const AnalyticsFacade&) = delete;

  void sendLaunchData() override;
  void sendPlaybackSampleRate(int64_t sampleRate, const std::string& deviceName) override;

  // The library player's version for the launch event; empty without one.
  void setPlayerVersion(std::function<std::string()> version) { playerVersion_ = std::move(version); }

  // The endpoint's collect URL with the common query; empty when nothing
  // may be sent.
  std::string basicAnalyticsRequest() const;
  const HttpRequestQueue& requests() const { return requests_; }

 private:
  const std::shared_ptr<Settings> settings_;
  std::function<std::string()> playerVersion_;
  HttpRequestQueue requests_;
};

}  // namespace orvalis
