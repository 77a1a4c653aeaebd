#pragma once

#include <string>
#include <string_view>

#include "app/services/Plugin.h"

namespace orvalis {

// Registers the platform's resampler as "Core Audio". Lifecycle calls on
// the main thread.
class CoreAudioSRCPlugin final : public Plugin {
 public:
  static constexpr std::string_view kClassName = "CoreAudioSRCPlugin";
  void onLoad() override;
  static constexpr std::string_view kPluginName = "CoreAudioSRC";
  std::string name() const override { return std::string(kPluginName); }
};

}  // namespace orvalis
