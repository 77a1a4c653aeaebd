#pragma once

#include <string>
#include <string_view>

#include "app/services/Plugin.h"

namespace orvalis {

// Registers the system's own dithering converter ("Triangular High Pass
// Dither"). Lifecycle calls on the main thread.
class OrvalisFormatConverterPlugin final : public Plugin {
 public:
  static constexpr std::string_view kClassName = "OrvalisFormatConverterPlugin";
  void onLoad() override;
  static constexpr std::string_view kPluginName = "OrvalisFormatConversion";
  std::string name() const override { return std::string(kPluginName); }
};

}  // namespace orvalis
