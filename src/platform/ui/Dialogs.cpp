/*
 * Shows alerts and file choosers, either in a blocking modal loop or as sheets that report through
 * a completion. Each showing gets a fresh dialog from build(), which is then run with exec() and
 * destroyed on return, or handed to beginSheet(), which forwards its finished signal once. An
 * alert's answer travels as a property on the box; a panel's paths are copied into the OpenPanel
 * before its completion runs.
 */
#include "platform/ui/Dialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <memory>

namespace orvalis {

void beginSheet(QWidget* parent, QDialog* dialog, std::function<void(int)> completion) {
  if (dialog == nullptr) return;
  // The sheet hangs on the top-level window, whichever child widget was passed. Reparenting
  // replaces the window flags, so the current ones are handed back with Sheet added.
  if (parent != nullptr && dialog->parentWidget() != parent->window())
    dialog->setParent(parent->window(), dialog->windowFlags() | Qt::Sheet);
  // Qt applies a change of modality when the dialog is next shown, so it comes before show().
  dialog->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  // One answer per sheet: the connection goes with its first call.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(dialog, &QDialog::finished, dialog,
                                 [connection, completion = std::move(completion)](int code) {
                                   // Disconnected before the completion runs, so a completion that
                                   // presents the same dialog again starts with a single
                                   // connection.
                                   QObject::disconnect(*connection);
                                   if (completion) completion(code);
                                 });
  // Not open(): it would make a sheet without a parent window-modal, that is
  // modal to nothing.
  dialog->show();
}

void endSheet(QDialog* dialog, int returnCode) {
  if (dialog != nullptr) dialog->done(returnCode);
}

QDialog* Alert::build(QWidget* parent) {
  auto* box = new QMessageBox(parent);
  box->setText(QString::fromStdString(messageText));
  box->setInformativeText(QString::fromStdString(informativeText));
  switch (style) {
    case Style::Warning:
      box->setIcon(QMessageBox::Warning);
      break;
    case Style::Informational:
      box->setIcon(QMessageBox::Information);
      break;
    case Style::Critical:
      box->setIcon(QMessageBox::Critical);
      break;
  }
  const std::vector<std::string> titles = buttons_.empty() ? std::vector<std::string>{"OK"} : buttons_;
  std::vector<QPushButton*> added;
  for (size_t i = 0; i < titles.size(); ++i) {
    added.push_back(box->addButton(QString::fromStdString(titles[i]),
                                   i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
  }
  box->setDefaultButton(added.front());
  // Escape answers the last button, as a Cancel placed last does.
  box->setEscapeButton(added.back());
  // The return code is the index of the button that closed the alert.
  QObject::connect(box, &QMessageBox::buttonClicked, box, [box, added](QAbstractButton* clicked) {
    // The index is kept on the box rather than in the Alert: the second button stores 1001.
    for (size_t i = 0; i < added.size(); ++i)
      if (added[i] == clicked)
        box->setProperty("orvalisAnswer", static_cast<int>(kAlertFirstButtonReturn + i));
  });
  return box;
}

namespace {
int alertAnswer(QDialog* box, int buttonCount) {
  const QVariant answer = box->property("orvalisAnswer");
  if (answer.isValid()) return answer.toInt();
  // No button was clicked, so the last one is answered: three buttons give 1000 + 3 - 1 = 1002,
  // none added gives 1000, the built-in OK.
  return kAlertFirstButtonReturn + std::max(buttonCount, 1) - 1;
}
}  // namespace

int Alert::runModal() {
  std::unique_ptr<QDialog> box(build(nullptr));
  box->exec();
  return alertAnswer(box.get(), static_cast<int>(buttons_.size()));
}

void Alert::beginSheetModalForWindow(QWidget* parent, std::function<void(int)> completion) {
  QDialog* box = build(parent != nullptr ? parent->window() : nullptr);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The count is copied and the Alert is not captured, so a local Alert may go out of scope while
  // its sheet is up.
  const int count = static_cast<int>(buttons_.size());
  beginSheet(parent, box, [box, count, completion = std::move(completion)](int) {
    if (completion) completion(alertAnswer(box, count));
  });
}

QDialog* OpenPanel::build(QWidget* parent) {
  auto* panel = new QFileDialog(parent, QString::fromStdString(message), QString::fromStdString(directory));
  if (canChooseDirectories && !canChooseFiles) {
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    panel->setFileMode(allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  panel->setOption(QFileDialog::ReadOnly, !canCreateDirectories);
  if (!prompt.empty()) panel->setLabelText(QFileDialog::Accept, QString::fromStdString(prompt));
  if (!message.empty()) panel->setLabelText(QFileDialog::LookIn, QString::fromStdString(message));
  dialog_ = panel;
  // A cancelled run must not leave the paths of an earlier one.
  paths_.clear();
  return panel;
}

namespace {
std::vector<std::string> chosenPaths(QDialog* dialog) {
  std::vector<std::string> paths;
  for (const QString& file : static_cast<QFileDialog*>(dialog)->selectedFiles())
    paths.push_back(file.toStdString());
  return paths;
}
}  // namespace

int OpenPanel::runModal() {
  std::unique_ptr<QDialog> panel(build(nullptr));
  const bool chosen = panel->exec() == QDialog::Accepted;
  if (chosen) paths_ = chosenPaths(panel.get());
  dialog_ = nullptr;
  return chosen ? kModalResponseOK : kModalResponseCancel;
}

void OpenPanel::beginSheetModalForWindow(QWidget* parent, std::function<void(int)> completion) {
  QDialog* panel = build(parent != nullptr ? parent->window() : nullptr);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  beginSheet(parent, panel, [this, panel, completion = std::move(completion)](int result) {
    const bool chosen = result == QDialog::Accepted;
    if (chosen) paths_ = chosenPaths(panel);
    // Cleared before the completion, which may open this panel again and so set a new dialog_. The
    // lambda holds `this`: the OpenPanel must outlive its sheet.
    dialog_ = nullptr;
    if (completion) completion(chosen ? kModalResponseOK : kModalResponseCancel);
  });
}

}  // namespace orvalis
