#include "dsd/DSDDevicePromptWindowController.h"

#include <utility>

namespace orvalis {

namespace {
// Main thread only: installed by the UI at start, read when a prompt opens.
DSDDevicePromptWindowController::Builder& installedBuilder() {
  static DSDDevicePromptWindowController::Builder builder;
  return builder;
}
}  // namespace

void DSDDevicePromptWindowController::setBuilder(Builder builder) {
  installedBuilder() = std::move(builder);
}

std::shared_ptr<DSDDevicePromptWindowController> DSDDevicePromptWindowController::build() {
  const Builder& builder = installedBuilder();
  return builder ? builder() : nullptr;
}

}  // namespace orvalis
