#pragma once

#include <QDialog>
#include <QPointer>
#include <any>
#include <memory>
#include <string>

#include "dsd/DSDDevicePromptWindowController.h"

class QPushButton;

namespace orvalis {

// The DoP question as a sheet: modal to the parent's window only (to the
// whole application without one), Yes ending it with 1, No (or closing it)
// with 0. The parent is a QWidget* of the window, as the preferences pages
// hand it. Main thread.
class DSDDevicePromptSheet final : public DSDDevicePromptWindowController {
 public:
  static constexpr const char* kQuestion =
      "Does %@ play DSD over PCM (DoP)? Answer Yes only if its maker says so: a device without DoP plays "
      "DSD files as loud noise.";

  // Installs sheets as the prompts the capability provider builds.
  static void install();

  ~DSDDevicePromptSheet() override;
  void beginSheet(const std::any& parentWindow, const std::string& deviceName, DidEnd didEnd) override;
  void close() override;

  // The open sheet and its buttons; null while none is open. For tests.
  QDialog* dialog() const { return dialog_; }
  QPushButton* yesButton() const { return yes_; }
  QPushButton* noButton() const { return no_; }

 private:
  QPointer<QDialog> dialog_;
  QPushButton* yes_ = nullptr;
  QPushButton* no_ = nullptr;
};

}  // namespace orvalis
