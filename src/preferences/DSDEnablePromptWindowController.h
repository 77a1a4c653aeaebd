#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <memory>
#include <string>

#include "platform/ui/WindowController.h"

namespace orvalis {

// The warning shown as a sheet when DSD is switched on: what DSD over PCM
// does to a device that does not expect it, a Yes and a No, and a check box
// against showing it again. Main thread.
class DSDEnablePromptWindowController final : public WindowController {
 public:
  static constexpr int kReturnCodeYes = 1;
  static constexpr int kReturnCodeNo = 0;
  // The companion converter application, which shows the warning as its own.
  static constexpr const char* kConverterBundleIdentifier = "org.orvalis.Tessaro";
  static constexpr const char* kConverterName = "Tessaro";

  static std::unique_ptr<DSDEnablePromptWindowController> build();

  // The bundle identifier of the application running; its own by default.
  static void setRunningBundleIdentifier(std::string identifier);

  void onYes();
  void onNo();
  void onShowAgainToggled();

  QDialog* dialog() { return static_cast<QDialog*>(window()); }
  QLabel* txtInstruction3() const { return txtInstruction3_; }
  QLabel* txtConverterTitle() const { return txtConverterTitle_; }
  QLabel* txtConverterNumber() const { return txtConverterNumber_; }
  QCheckBox* showAgain() const { return showAgain_; }
  QPushButton* yesButton() const { return yes_; }
  QPushButton* noButton() const { return no_; }

 protected:
  std::unique_ptr<QWidget> loadWindow() override;
  void windowDidLoad() override;

 private:
  DSDEnablePromptWindowController() : WindowController("DSDEnablePromptWindowController") {}

  QLabel* txtInstruction3_ = nullptr;
  QLabel* txtConverterTitle_ = nullptr;
  QLabel* txtConverterNumber_ = nullptr;
  QCheckBox* showAgain_ = nullptr;
  QPushButton* yes_ = nullptr;
  QPushButton* no_ = nullptr;
};

}  // namespace orvalis
