#pragma once

#include <memory>
#include <string>

#include "CoreAudioSupport/CoreAudioOutputLocator.h"
#include "app/services/Plugin.h"

namespace orvalis {

// The output subsystem's plugin: makes the platform's devices available
// through the device repository from start to stop. Main thread.
class CoreAudioOutputPlugin final : public Plugin {
 public:
  static constexpr const char* kName = "CoreAudioOutput";

  CoreAudioOutputPlugin() = default;
  CoreAudioOutputPlugin(const CoreAudioOutputPlugin&) = delete;
  CoreAudioOutputPlugin& operator=(const CoreAudioOutputPlugin&) = delete;

  void onStart() override;
  // Drops the locator, and with it every device object nobody else holds; a
  // device still configured is given back restored as its object goes.
  void onStop() override;
  std::string name() const override { return kName; }

  const std::shared_ptr<CoreAudioOutputLocator>& locator() const { return locator_; }

 private:
  std::shared_ptr<CoreAudioOutputLocator> locator_;
};

}  // namespace orvalis
