/*
 * Builds the sheet that asks whether to play DSD over PCM and reports the answer as a return code.
 * loadWindow() creates the widgets, and windowDidLoad() then adapts the wording if the converter
 * application is running. The buttons only end the sheet, leaving the DSD setting to whoever began
 * it, while the check box writes its preference at once.
 */
#include "preferences/DSDEnablePromptWindowController.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QVBoxLayout>

#include "app/ApplicationInfo.h"
#include "dsd/DSDPreferences.h"
#include "platform/ui/Dialogs.h"

namespace orvalis {
namespace {
// One string for the whole process, returned by reference so that the setter can replace it.
std::string& runningBundleIdentifier() {
  static std::string identifier = ApplicationInfo::kBundleIdentifier;
  return identifier;
}

QString tr(const char* text) {
  return QCoreApplication::translate("DSDEnablePrompt", text);
}
}  // namespace

std::unique_ptr<DSDEnablePromptWindowController> DSDEnablePromptWindowController::build() {
  return std::unique_ptr<DSDEnablePromptWindowController>(new DSDEnablePromptWindowController);
}

// Has to come before the window loads: the labels are adapted once, in windowDidLoad().
void DSDEnablePromptWindowController::setRunningBundleIdentifier(std::string identifier) {
  runningBundleIdentifier() = std::move(identifier);
}

std::unique_ptr<QWidget> DSDEnablePromptWindowController::loadWindow() {
  // Must be a QDialog, because dialog() casts the window to that type unchecked.
  auto dialog = std::make_unique<QDialog>();
  dialog->setWindowTitle(tr("Play DSD?"));
  auto* layout = new QVBoxLayout(dialog.get());
  auto* title = new QLabel(tr("Play DSD files as DSD over PCM?"), dialog.get());
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  layout->addWidget(new QLabel(tr("Orvalis sends DSD to the device packed in PCM frames (DoP).\n"
                                  "A device that takes DoP plays the DSD stream itself."),
                               dialog.get()));
  layout->addWidget(new QLabel(tr("A device that does not take DoP plays it as loud noise:\n"
                                  "turn the volume down before the first DSD track."),
                               dialog.get()));
  txtInstruction3_ = new QLabel(tr("Orvalis asks about each new device model that can carry DoP\n"
                                   "and remembers the answer on the DSD page."),
                                dialog.get());
  layout->addWidget(txtInstruction3_);
  txtConverterTitle_ =
      new QLabel(tr("Hybrid files with DSD are made by the companion converter."), dialog.get());
  txtConverterNumber_ = new QLabel(tr("Look for it where you found Orvalis."), dialog.get());
  layout->addWidget(txtConverterTitle_);
  layout->addWidget(txtConverterNumber_);
  showAgain_ = new QCheckBox(tr("&Don't show this again"), dialog.get());
  showAgain_->setObjectName("showAgain");
  layout->addWidget(showAgain_);
  auto* buttons = new QDialogButtonBox(dialog.get());
  yes_ = buttons->addButton(tr("&Yes"), QDialogButtonBox::AcceptRole);
  no_ = buttons->addButton(tr("&No"), QDialogButtonBox::RejectRole);
  // The Enter key declines unless the user moves to Yes.
  no_->setDefault(true);
  layout->addWidget(buttons);
  // The dialog keeps to its layout's size, so it shrinks when windowDidLoad() hides labels.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  QObject::connect(yes_, &QPushButton::clicked, dialog.get(), [this] { onYes(); });
  QObject::connect(no_, &QPushButton::clicked, dialog.get(), [this] { onNo(); });
  QObject::connect(showAgain_, &QCheckBox::clicked, dialog.get(), [this] { onShowAgainToggled(); });
  return dialog;
}

void DSDEnablePromptWindowController::windowDidLoad() {
  // Needs the labels that loadWindow() made.
  if (runningBundleIdentifier() != kConverterBundleIdentifier) return;
  txtConverterTitle_->hide();
  txtConverterNumber_->hide();
  // text() is a copy, so the changed string is set again. A translation without the name stays as
  // it is.
  txtInstruction3_->setText(txtInstruction3_->text().replace("Orvalis", kConverterName));
}

void DSDEnablePromptWindowController::onYes() {
  endSheet(dialog(), kReturnCodeYes);
}

void DSDEnablePromptWindowController::onNo() {
  endSheet(dialog(), kReturnCodeNo);
}

void DSDEnablePromptWindowController::onShowAgainToggled() {
  // Inverted, since a checked box means not to show the warning. It holds whichever button is
  // pressed afterwards.
  DSDPreferences::instance().setShowDSDWarning(!showAgain_->isChecked());
}

}  // namespace orvalis
