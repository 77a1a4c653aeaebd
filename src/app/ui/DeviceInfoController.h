#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/WindowController.h"

class QLabel;
class QPlainTextEdit;

namespace orvalis {

class OutputDevice;
class UserDefaults;

// The device-information window: a plain-text report of the output
// devices, the versions and the application's settings, for a person to
// copy into a question or a bug report. Main thread.
class DeviceInfoController final : public WindowController {
 public:
  // The instruction above the report; "Orvalis" stands for the
  // application's name.
  static constexpr const char* kInstruction =
      "Please copy the text below and include it when you ask about Orvalis or report a problem.";

  // The settings are read from `store`, under keys carrying `processName`.
  static std::unique_ptr<DeviceInfoController> build(UserDefaults& store, std::string processName);

  // The library player's version; none while it is unknown.
  void setPlayerVersion(std::function<std::optional<std::string>()> version) {
    playerVersion_ = std::move(version);
  }
  // Builds the report from these devices and the current settings, and
  // shows it in place of the previous one.
  void configureWithDevices(const std::vector<std::shared_ptr<OutputDevice>>& devices);

  QPlainTextEdit* textView() const { return textView_; }
  QLabel* lblFirstInstruction() const { return lblFirstInstruction_; }

 protected:
  std::unique_ptr<QWidget> loadWindow() override;
  void windowDidLoad() override;

 private:
  DeviceInfoController(UserDefaults& store, std::string processName);

  UserDefaults& store_;
  const std::string processName_;
  std::function<std::optional<std::string>()> playerVersion_;
  QPlainTextEdit* textView_ = nullptr;
  QLabel* lblFirstInstruction_ = nullptr;
};

}  // namespace orvalis
