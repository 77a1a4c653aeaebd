#pragma once

#include <optional>
#include <string>

#include "CoreAudioSupport/AbstractCoreAudioLocator.h"

namespace orvalis {

// The locator of the platform's audio devices, chosen by its name.
class CoreAudioOutputLocator final : public AbstractCoreAudioLocator {
 public:
  static constexpr const char* kName = "Core Audio";
  // Any thread.
  std::optional<std::string> name() const override { return kName; }
};

}  // namespace orvalis
