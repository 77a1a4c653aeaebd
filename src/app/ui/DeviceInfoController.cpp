/*
 * Shows a read-only text report about output devices and settings. The window is created with an
 * instruction and an empty text view; configureWithDevices then fills the view, and each further
 * call replaces the whole text. The settings store is held by reference and must outlive the
 * controller.
 */
#include "app/ui/DeviceInfoController.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "app/DeviceInfoReport.h"

namespace orvalis {

DeviceInfoController::DeviceInfoController(UserDefaults& store, std::string processName)
    : WindowController("DeviceInfoController"), store_(store), processName_(std::move(processName)) {}

std::unique_ptr<DeviceInfoController> DeviceInfoController::build(UserDefaults& store,
                                                                  std::string processName) {
  return std::unique_ptr<DeviceInfoController>(new DeviceInfoController(store, std::move(processName)));
}

std::unique_ptr<QWidget> DeviceInfoController::loadWindow() {
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window);
  auto* layout = new QVBoxLayout(window.get());
  lblFirstInstruction_ = new QLabel(QString::fromUtf8(kInstruction), window.get());
  lblFirstInstruction_->setWordWrap(true);
  textView_ = new QPlainTextEdit(window.get());
  textView_->setReadOnly(true);
  // A fixed-width font gives the report's characters equal width, so text aligned with spaces
  // stays aligned.
  textView_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(lblFirstInstruction_);
  // Stretch factor 1 hands spare height to the report, while the instruction keeps the height it
  // needs.
  layout->addWidget(textView_, 1);
  window->resize(640, 480);
  return window;
}

void DeviceInfoController::windowDidLoad() {
  const QString name = QApplication::applicationDisplayName();
  window()->setWindowTitle(QStringLiteral("%1 Device Information").arg(name));
  // Swaps the name inside the instruction for the display name. The replacement works on the copy
  // returned by text(), which is why it is set again.
  lblFirstInstruction_->setText(lblFirstInstruction_->text().replace(QStringLiteral("Orvalis"), name));
}

void DeviceInfoController::configureWithDevices(const std::vector<std::shared_ptr<OutputDevice>>& devices) {
  window();  // the text view exists from here on
  // Calling an empty std::function would throw, so a missing callback counts as an unknown
  // version.
  const auto version = playerVersion_ ? playerVersion_() : std::nullopt;
  textView_->setPlainText(QString::fromStdString(deviceInfoReport(devices, version, store_, processName_)));
}

}  // namespace orvalis
