#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvalis {

// The question put to the user when a device model without a capability
// record is chosen: does the device take DSD over PCM? The UI implements it
// and installs a builder; a run without a UI installs none, and then nothing
// is asked. Main thread only, like every window.
class DSDDevicePromptWindowController {
 public:
  static constexpr int64_t kReturnCodeYes = 1;
  static constexpr int64_t kReturnCodeNo = 0;

  using DidEnd = std::function<void(int64_t returnCode)>;
  using Builder = std::function<std::shared_ptr<DSDDevicePromptWindowController>()>;

  virtual ~DSDDevicePromptWindowController() = default;

  // Main thread. Shows the question for the named device as a sheet on
  // `parentWindow` (the UI's own window object; empty: a free-standing
  // sheet) and returns at once. The buttons end the sheet: `didEnd` is
  // called on the main thread, at most once, with kReturnCodeYes or
  // kReturnCodeNo.
  virtual void beginSheet(const std::any& parentWindow, const std::string& deviceName, DidEnd didEnd) = 0;
  // Main thread. Closes the sheet's window; `didEnd` is not called after it.
  virtual void close() = 0;

  // Main thread. The UI installs how prompts are made; an empty builder
  // removes it again.
  static void setBuilder(Builder builder);
  // Main thread. A new prompt, or null when no builder is installed or the
  // builder makes none.
  static std::shared_ptr<DSDDevicePromptWindowController> build();
};

}  // namespace orvalis
