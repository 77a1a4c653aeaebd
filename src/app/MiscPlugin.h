#pragma once

#include <string>

#include "app/services/Plugin.h"

namespace orvalis {

// Registers the system-wide volume service while loaded. Main thread.
class MiscPlugin final : public Plugin {
 public:
  static constexpr const char* kName = "Misc";

  void onLoad() override;
  void onUnload() override;
  std::string name() const override { return kName; }
};

}  // namespace orvalis
