#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/Settings.h"

namespace orvalis {

// The settings of the playback path. Holds nothing itself: every getter and
// setter goes at once to the Settings store found in the service registry,
// so a change made by one component is seen by all at their next read.
// While no store is registered, getters answer the defaults and setters do
// nothing. Any thread (the store is safe from any thread; this object has no
// state).
class CorePlayerPreferences final {
 public:
  static constexpr std::string_view kIntegerModeKey = "_IntegerMode";
  static constexpr std::string_view kBufferSizeKey = "_BufferSize";
  static constexpr std::string_view kOutputLocatorNameKey = "_OutputLocatorName";
  static constexpr std::string_view kOutputDeviceUIDKey = "_OutputDeviceUID";
  static constexpr std::string_view kSRCStrategyKey = "_SRCStrategy";
  static constexpr std::string_view kForcedUpsamplingKey = "_ForcedUpsampling";
  static constexpr std::string_view kPOW2UpsamplingKey = "_POW2Upsampling";
  static constexpr std::string_view kDitherStrategyKey = "_DitherStrategy";
  static constexpr std::string_view kLimitBitDepthKey = "_LimitBitDepth";
  static constexpr std::string_view kLimitSampleRateKey = "_LimitSampleRate";
  static constexpr std::string_view kUseMaxDeviceBufferSizeKey = "_UseMaxDeviceBufferSize";
  static constexpr std::string_view kDefaultToInvertedPolarityKey = "_DefaultToInvertedPolarity";
  static constexpr std::string_view kDisableGaplessPlaybackKey = "_DisableGaplessPlayback";

  static constexpr int64_t kDefaultBufferSize = 256;

  // Any thread; the first call (the launch sequence, on the main thread,
  // before the defaults are committed) creates it and registers the defaults.
  static CorePlayerPreferences& instance();

  // The eleven registered defaults ("_OutputDeviceUID" and
  // "_DisableGaplessPlayback" have none).
  static SettingsValue defaults();

  // Main thread, before the store commits its defaults: registers defaults()
  // in one call with the registered store. instance() does this once; a test
  // that registers a fresh store calls it again.
  void registerDefaults() const;

  bool integerMode() const;
  void setIntegerMode(bool value);
  // Half the chain buffers' total in megabytes (the three take
  // bufferSize × 2 MB together). Read by the pool once per process.
  int64_t bufferSize() const;
  void setBufferSize(int64_t value);
  std::string outputLocatorName() const;
  void setOutputLocatorName(std::string value);
  // nullopt: the locator's default device.
  std::optional<std::string> outputDeviceUID() const;
  void setOutputDeviceUID(std::optional<std::string> value);
  std::string srcStrategy() const;
  void setSrcStrategy(std::string value);
  int64_t forcedUpsampling() const;
  void setForcedUpsampling(int64_t value);
  bool pow2Upsampling() const;
  void setPow2Upsampling(bool value);
  std::string ditherStrategy() const;
  void setDitherStrategy(std::string value);
  int64_t limitBitDepth() const;
  void setLimitBitDepth(int64_t value);
  // 0: no limit.
  int64_t limitSampleRate() const;
  void setLimitSampleRate(int64_t value);
  bool useMaxBufferSize() const;
  void setUseMaxBufferSize(bool value);
  bool defaultToInvertedPolarity() const;
  void setDefaultToInvertedPolarity(bool value);
  // false until set: no default is registered.
  bool disableGaplessPlayback() const;
  void setDisableGaplessPlayback(bool value);

  CorePlayerPreferences(const CorePlayerPreferences&) = delete;
  CorePlayerPreferences& operator=(const CorePlayerPreferences&) = delete;

 private:
  CorePlayerPreferences();
};

}  // namespace orvalis
