#pragma once

#include <functional>
#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace orvalis {

// Return codes of sheets, alerts and panels.
enum ModalResponse : int {
  kModalResponseCancel = 0,
  kModalResponseOK = 1,
  // An alert's buttons answer 1000, 1001, ... in the order they were added.
  kAlertFirstButtonReturn = 1000,
  kAlertSecondButtonReturn = 1001,
  kAlertThirdButtonReturn = 1002,
};

// Shows `dialog` as a sheet: modal to `parent`'s window only (to the whole
// application without a parent). `completion` gets the return code given to
// endSheet, or the dialog's own result when it closes otherwise. The dialog
// stays the caller's. Main thread; returns at once.
void beginSheet(QWidget* parent, QDialog* dialog, std::function<void(int returnCode)> completion);
// Closes the sheet with that return code.
void endSheet(QDialog* dialog, int returnCode);

// A message with up to a few buttons. Main thread.
class Alert final {
 public:
  enum class Style { Warning, Informational, Critical };

  std::string messageText;
  std::string informativeText;
  Style style = Style::Warning;

  // The first button added is the default one. Without any, the alert has
  // one "OK" button.
  void addButtonWithTitle(const std::string& title) { buttons_.push_back(title); }
  const std::vector<std::string>& buttons() const { return buttons_; }

  // Blocks in a modal loop (the main run loop keeps turning); answers
  // kAlertFirstButtonReturn + the button's index.
  int runModal();
  // As a sheet on `parent`'s window; returns at once.
  void beginSheetModalForWindow(QWidget* parent, std::function<void(int returnCode)> completion);

 private:
  QDialog* build(QWidget* parent);
  std::vector<std::string> buttons_;
};

// Asks for files or folders. Main thread.
class OpenPanel final {
 public:
  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;
  bool canCreateDirectories = false;
  std::string directory;  // where it opens; empty: the toolkit's choice
  std::string message;
  std::string prompt;  // the confirming button's title

  // Blocks in a modal loop; kModalResponseOK when something was chosen.
  int runModal();
  void beginSheetModalForWindow(QWidget* parent, std::function<void(int returnCode)> completion);
  // The chosen paths, after OK.
  const std::vector<std::string>& paths() const { return paths_; }

  // The dialog while it is open; for tests that answer it.
  QDialog* dialog() const { return dialog_; }

 private:
  QDialog* build(QWidget* parent);
  std::vector<std::string> paths_;
  QDialog* dialog_ = nullptr;
};

}  // namespace orvalis
