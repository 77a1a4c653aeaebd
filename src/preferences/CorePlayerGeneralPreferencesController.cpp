/*
 * Builds the page for the output device, its best format, the memory buffers and integer mode.
 * viewWillAppear() and the device-changed notification both lead to deviceChanged(), which reloads
 * the device list, selects the given device and shows what it can do. Choices by the user go the
 * other way: buffer size and integer mode to the stored preferences, a device to the player.
 */
#include "preferences/CorePlayerGeneralPreferencesController.h"

#include <QCoreApplication>
#include <cstdio>

#include "CoreAudioSupport/OutputDeviceProxy.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/services/SingletonRepository.h"
#include "dsd/DSDCapabilityProvider.h"
#include "platform/foundation/RunLoop.h"
#include "preferences/PageImages.h"
#include "preferences/PageLayout.h"
#include "preferences/PreferencesWindowController.h"

namespace orvalis {

// self_ is a shared cell holding the page's address. The notification handler keeps only a weak
// reference to it, so the subscription does not depend on the page still being there.
CorePlayerGeneralPreferencesController::CorePlayerGeneralPreferencesController()
    : self_(std::make_shared<CorePlayerGeneralPreferencesController*>(this)) {}

CorePlayerGeneralPreferencesController::~CorePlayerGeneralPreferencesController() {
  // The cell is cleared as well: a handler that still runs later finds null, or no cell at all,
  // and returns.
  NotificationCenter::defaultCenter().removeObserver(deviceChangedHandle_);
  *self_ = nullptr;
}

std::unique_ptr<CorePlayerGeneralPreferencesController> CorePlayerGeneralPreferencesController::build() {
  std::unique_ptr<CorePlayerGeneralPreferencesController> page(new CorePlayerGeneralPreferencesController);
  QFormLayout* form = nullptr;
  auto view = makePageView(kClassName, &form);
  page->devicesCombo_ = new QComboBox(view.get());
  page->devicesCombo_->setObjectName("devicesCombo");
  page->devicesCombo_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  page->capabilities_ = new QLabel(view.get());
  page->capabilities_->setObjectName("capabilities");
  page->capabilities_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  page->bufferSizeCombo_ = new QComboBox(view.get());
  page->bufferSizeCombo_->setObjectName("bufferSizeCombo");
  // Rows follow the order of bufferSizes(), because onBufferSizeChanged() uses the row as an index
  // into it. The size is also stored as qlonglong data, the type viewWillAppear() searches for.
  for (const int64_t size : bufferSizes())
    page->bufferSizeCombo_->addItem(QStringLiteral("%1 MB").arg(size), QVariant::fromValue<qlonglong>(size));
  page->integerMode_ =
      new QCheckBox(QCoreApplication::translate("GeneralPreferences", "Use integer mode"), view.get());
  page->integerMode_->setObjectName("integerMode");

  form->addRow(QCoreApplication::translate("GeneralPreferences", "&Output device:"), page->devicesCombo_);
  form->addRow(QCoreApplication::translate("GeneralPreferences", "Best format:"), page->capabilities_);
  form->addRow(QCoreApplication::translate("GeneralPreferences", "&Memory buffers:"), page->bufferSizeCombo_);
  form->addRow(QString(),
               makeNote(QCoreApplication::translate("GeneralPreferences",
                                                    "Memory for the track playing and the next one;\n"
                                                    "a change takes effect at the next launch."),
                        view.get()));
  form->addRow(QString(), page->integerMode_);
  form->addRow(QString(),
               makeNote(QCoreApplication::translate("GeneralPreferences",
                                                    "Sends samples to the device as integers, with\n"
                                                    "no mixing, where the device offers it."),
                        view.get()));

  CorePlayerGeneralPreferencesController* raw = page.get();
  // clicked and activated are not emitted by setChecked or setCurrentIndex, so refreshing the page
  // neither writes preferences nor switches the device.
  QObject::connect(page->integerMode_, &QCheckBox::clicked, view.get(), [raw] { raw->integerModeToggled(); });
  QObject::connect(page->devicesCombo_, &QComboBox::activated, view.get(), [raw] { raw->onDeviceChanged(); });
  QObject::connect(page->bufferSizeCombo_, &QComboBox::activated, view.get(),
                   [raw] { raw->onBufferSizeChanged(); });
  page->setView(std::move(view));

  std::weak_ptr<CorePlayerGeneralPreferencesController*> weak = page->self_;
  page->deviceChangedHandle_ = NotificationCenter::defaultCenter().addObserver(
      DSDCapabilityProvider::kOutputDeviceChangedNotification, nullptr, &RunLoop::main(),
      [weak](const Notification& notification) {
        const auto self = weak.lock();
        // The object is cast without a check, so whoever posts this notification must pass an
        // OutputDevice.
        if (!self || *self == nullptr) return;
        (*self)->deviceChanged(std::static_pointer_cast<OutputDevice>(notification.object));
      });
  return page;
}

QIcon CorePlayerGeneralPreferencesController::toolbarImage() {
  return generalImage();
}

const std::vector<int64_t>& CorePlayerGeneralPreferencesController::bufferSizes() {
  static const std::vector<int64_t> sizes{64, 128, 256, 512, 1024, 2048, 4096};
  return sizes;
}

std::string CorePlayerGeneralPreferencesController::capabilityText(int64_t maxBitDepth,
                                                                   int64_t maxSampleRate) {
  // The format text is itself translated, so each translation must keep conversions that fit a
  // long followed by a double.
  const QByteArray format = QCoreApplication::translate("GeneralPreferences", kCapabilityFormat).toUtf8();
  char text[64];
  // The rate is divided by 1000, so 44100 is passed as 44.1. A result longer than 63 bytes is cut
  // to fit the buffer.
  std::snprintf(text, sizeof text, format.constData(), static_cast<long>(maxBitDepth),
                static_cast<double>(maxSampleRate) / 1000.0);
  return text;
}

void CorePlayerGeneralPreferencesController::viewWillAppear() {
  auto& preferences = CorePlayerPreferences::instance();
  integerMode_->setChecked(preferences.integerMode());

  auto& repository = OutputDeviceRepository::instance();
  // With no locator configured, the first available one is stored by name, and its own preference
  // page is opened if it has one and this page has a window controller.
  if (!repository.configuredLocator()) {
    const auto locators = repository.allLocators();
    if (!locators.empty()) {
      preferences.setOutputLocatorName(locators.front()->name().value_or(""));
      if (const auto pane = locators.front()->preferencePane(); pane && windowController())
        windowController()->showPageWithIdentifier(*pane);
    }
  }

  // The preferences hold half of the size shown: a stored 256 selects the 512 MB row. A value
  // without a row, such as 100, gives -1 and leaves the combo with no selection.
  const int index = bufferSizeCombo_->findData(QVariant::fromValue<qlonglong>(preferences.bufferSize() * 2));
  bufferSizeCombo_->setCurrentIndex(index);
  // Comes last because it lists the devices of the configured locator, which may just have been
  // chosen above, and because it settles the integer mode box for the current device.
  deviceChanged(repository.currentDevice());
}

void CorePlayerGeneralPreferencesController::reloadDevices() {
  const auto locator = OutputDeviceRepository::instance().configuredLocator();
  // devices_ and the combo's rows must stay in the same order, as onDeviceChanged() turns a row
  // into an index here. Without a locator both end up empty.
  devices_ = locator ? locator->allDevices() : std::vector<std::shared_ptr<OutputDevice>>{};
  devicesCombo_->clear();
  for (const auto& device : devices_) devicesCombo_->addItem(QString::fromStdString(device->name()));
}

void CorePlayerGeneralPreferencesController::deviceChanged(const std::shared_ptr<OutputDevice>& device) {
  reloadDevices();
  const auto proxy = OutputDeviceProxy::buildWithOutputDevice(device);
  int selected = -1;
  for (size_t i = 0; proxy && i < devices_.size(); ++i) {
    // Compared by uid, not by pointer, since the list was just fetched again and may hold
    // different objects for the same device. The first match wins; with none, -1 clears the
    // selection.
    if (devices_[i]->uid() == proxy->uid()) {
      selected = static_cast<int>(i);
      break;
    }
  }
  devicesCombo_->setCurrentIndex(selected);
  if (proxy && proxy->isIntegerModeCapable()) {
    integerMode_->setEnabled(true);
    integerMode_->setChecked(CorePlayerPreferences::instance().integerMode());
  } else {
    // The stored choice stays for a device that can.
    integerMode_->setEnabled(false);
    integerMode_->setChecked(false);
  }
  // Without a proxy the page still fills in, with zeros for the format and integer mode switched
  // off.
  const int64_t bits = proxy ? proxy->maxBitDepth() : 0;
  const int64_t rate = proxy ? proxy->maxSampleRate() : 0;
  capabilities_->setText(QString::fromStdString(capabilityText(bits, rate)));
}

void CorePlayerGeneralPreferencesController::integerModeToggled() {
  CorePlayerPreferences::instance().setIntegerMode(integerMode_->isChecked());
}

void CorePlayerGeneralPreferencesController::onBufferSizeChanged() {
  const int index = bufferSizeCombo_->currentIndex();
  if (index < 0 || index >= static_cast<int>(bufferSizes().size())) return;
  // Stores half of the chosen size, which viewWillAppear() doubles again: row 2 is 256 MB and is
  // stored as 128.
  CorePlayerPreferences::instance().setBufferSize(bufferSizes()[index] / 2);
}

void CorePlayerGeneralPreferencesController::onDeviceChanged() {
  const int selected = devicesCombo_->currentIndex();
  // No selection counts as the first row; with an empty list the next check then returns.
  const size_t index = selected < 0 ? 0 : static_cast<size_t>(selected);
  if (index >= devices_.size()) return;
  const auto proxy = OutputDeviceProxy::buildWithOutputDevice(devices_[index]);
  if (!proxy) return;
  const auto player = SingletonRepository::instance().instanceForProtocol<PlayerControl>();
  if (!player) return;
  QWidget* parent = windowController() ? windowController()->window() : nullptr;
  // The parent travels as a QWidget pointer inside the std::any, null when there is no window
  // controller, so the receiver must cast to exactly that type. The page's format and integer mode
  // are not refreshed here but in deviceChanged().
  player->changeOutputDevice(proxy, std::any(parent));
}

}  // namespace orvalis
