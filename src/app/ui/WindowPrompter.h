#pragma once

#include <QDialog>
#include <QPointer>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/sandbox/Sandbox.h"

namespace orvalis {

// Alerts as message boxes and open panels as file dialogs, each modal while
// the main loop keeps turning (the library-player monitor calls into it).
// Main thread.
class WindowPrompter final : public UserPrompter {
 public:
  void showAlert(const std::string& title, const std::string& text) override;
  // An entry the panel does not enable is shown greyed and cannot be chosen.
  std::optional<std::filesystem::path> runOpenPanel(const OpenPanel& panel) override;

  // The alert or panel while it is open; for tests that answer it.
  QDialog* openDialog() const { return open_; }

 private:
  QPointer<QDialog> open_;
};

}  // namespace orvalis
