/*
 * Puts the DoP question on screen as a sheet and turns the way it ends into a Yes or No for the
 * caller's callback. One object holds at most one open dialog: beginning a new question or
 * destroying the object goes through close(), which drops the pending answer. Qt deletes the
 * dialog once it has closed, so the members here only point at it and own nothing.
 */
#include "app/ui/DSDDevicePromptSheet.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ApplicationInfo.h"
#include "platform/ui/Dialogs.h"

namespace orvalis {

void DSDDevicePromptSheet::install() {
  DSDDevicePromptWindowController::setBuilder([] { return std::make_shared<DSDDevicePromptSheet>(); });
}

DSDDevicePromptSheet::~DSDDevicePromptSheet() {
  close();
}

void DSDDevicePromptSheet::beginSheet(const std::any& parentWindow, const std::string& deviceName,
                                      DidEnd didEnd) {
  close();
  QWidget* parent = nullptr;
  // The pointer form of any_cast gives null instead of throwing, so an empty any or one of another
  // type leaves the dialog without a parent.
  if (const auto* widget = std::any_cast<QWidget*>(&parentWindow)) parent = *widget;

  auto* dialog = new QDialog(parent != nullptr ? parent->window() : nullptr);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QString::fromUtf8(ApplicationInfo::kName));
  auto* layout = new QVBoxLayout(dialog);
  QString question = QString::fromUtf8(kQuestion);
  question.replace(QLatin1String("%@"), QString::fromStdString(deviceName));
  auto* text = new QLabel(question, dialog);
  text->setWordWrap(true);
  text->setMinimumWidth(360);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(dialog);
  yes_ = buttons->addButton(QDialogButtonBox::Yes);
  no_ = buttons->addButton(QDialogButtonBox::No);
  // A careless Return must not claim DoP.
  no_->setDefault(true);
  layout->addWidget(buttons);
  QObject::connect(yes_, &QPushButton::clicked, dialog,
                   [dialog] { endSheet(dialog, static_cast<int>(kReturnCodeYes)); });
  QObject::connect(no_, &QPushButton::clicked, dialog,
                   [dialog] { endSheet(dialog, static_cast<int>(kReturnCodeNo)); });
  dialog_ = dialog;
  // A code other than Yes counts as No, so dismissing the dialog does not claim DoP. The members
  // are cleared before didEnd runs, so the callback finds no open sheet.
  orvalis::beginSheet(parent, dialog, [this, dialog, didEnd = std::move(didEnd)](int code) {
    if (dialog_ == dialog) {
      dialog_ = nullptr;
      yes_ = no_ = nullptr;
    }
    if (didEnd) didEnd(code == kReturnCodeYes ? kReturnCodeYes : kReturnCodeNo);
  });
}

void DSDDevicePromptSheet::close() {
  QDialog* dialog = dialog_;
  if (dialog == nullptr) return;
  dialog_ = nullptr;
  yes_ = no_ = nullptr;
  // Closed from here, the answer is nobody's.
  QObject::disconnect(dialog, &QDialog::finished, nullptr, nullptr);
  dialog->close();
}

}  // namespace orvalis
