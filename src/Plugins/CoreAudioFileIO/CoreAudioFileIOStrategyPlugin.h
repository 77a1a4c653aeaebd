#pragma once

#include <string>

#include "app/services/Plugin.h"

namespace orvalis {

// Plugin "CoreAudioFileIOStrategy": registers the file reader in the reader
// registry for every extension the platform's decoder reads. Main thread.
class CoreAudioFileIOStrategyPlugin final : public Plugin {
 public:
  static constexpr const char* kPluginName = "CoreAudioFileIOStrategy";

  CoreAudioFileIOStrategyPlugin() = default;
  CoreAudioFileIOStrategyPlugin(const CoreAudioFileIOStrategyPlugin&) = delete;
  CoreAudioFileIOStrategyPlugin& operator=(const CoreAudioFileIOStrategyPlugin&) = delete;

  void onLoad() override;
  std::string name() const override { return kPluginName; }
};

}  // namespace orvalis
