#pragma once

#include <string>
#include <string_view>

#include "app/services/Plugin.h"

namespace orvalis {

// Registers the platform format converters: "No Dither", then the
// noise-shaped and the TPDF dithering ones. Lifecycle calls on the main
// thread.
class CoreAudioFormatConverterPlugin final : public Plugin {
 public:
  static constexpr std::string_view kClassName = "CoreAudioFormatConverterPlugin";
  void onLoad() override;
  static constexpr std::string_view kPluginName = "CoreAudioFormatConversion";
  std::string name() const override { return std::string(kPluginName); }
};

}  // namespace orvalis
