#pragma once

#include <memory>
#include <string>

#include "app/services/Plugin.h"

namespace orvalis {

class DSDCapabilityProvider;

// Plugin "DSDAudioOutput": the DSD settings' defaults at load, the
// capability provider in the service registry from start to stop. (Its
// preferences page joins with the preferences window.) Main thread.
class DSDAudioOutputPlugin final : public Plugin {
 public:
  static constexpr const char* kPluginName = "DSDAudioOutput";

  DSDAudioOutputPlugin() = default;
  DSDAudioOutputPlugin(const DSDAudioOutputPlugin&) = delete;
  DSDAudioOutputPlugin& operator=(const DSDAudioOutputPlugin&) = delete;

  // Creates DSDPreferences, which registers the DSD defaults.
  void onLoad() override;
  // Creates a DSDCapabilityProvider and registers it under
  // "DSDCapabilityProvider".
  void onStart() override;
  // Unregisters the provider; with its last holder gone it stops observing.
  void onStop() override;
  std::string name() const override { return kPluginName; }
};

}  // namespace orvalis
