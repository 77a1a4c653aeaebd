#pragma once

#include <string>
#include <string_view>

#include "app/services/Plugin.h"

namespace orvalis {

// Registers the three SoX resamplers (intermediate, linear, minimum phase).
// Lifecycle calls on the main thread.
class SoXSRCPlugin final : public Plugin {
 public:
  static constexpr std::string_view kClassName = "SoXSRCPlugin";
  void onLoad() override;
  static constexpr std::string_view kPluginName = "SoXSRC";
  std::string name() const override { return std::string(kPluginName); }
};

}  // namespace orvalis
