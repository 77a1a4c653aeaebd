/*
 * Builds the status-bar menu once and keeps it in step with the player, the output devices and the
 * volume. The fixed items are made in the constructor, while the device list, the status line and
 * the volume row are refreshed each time the menu is about to open. Choices go out to the
 * application delegate or to services looked up in the registry at the moment of use, so a service
 * that is absent leaves its part idle or blank. The windows opened from here are built on first
 * use and then reused.
 */
#include "app/ui/StatusMenu.h"

#include <QCoreApplication>
#include <QThread>
#include <any>

#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/PlayerStatus.h"
#include "app/AppDelegate.h"
#include "app/ApplicationInfo.h"
#include "app/services/SingletonRepository.h"
#include "app/services/VolumeControl.h"
#include "app/ui/AboutController.h"
#include "app/ui/DeviceInfoController.h"
#include "iTunesControl/iTunesMonitor.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/SliderMenuView.h"
#include "preferences/PreferencesWindowController.h"

namespace orvalis {
namespace {

// Replaces the first "%@" only: in "Disable %@" it is found at index 8 and its two characters give
// way to the name. A text without the mark comes back unchanged.
std::string withName(const char* format) {
  std::string text(format);
  const auto at = text.find("%@");
  if (at != std::string::npos) text.replace(at, 2, ApplicationInfo::kName);
  return text;
}

std::shared_ptr<VolumeControl> volumeService() {
  return SingletonRepository::instance().instanceForProtocol<VolumeControl>();
}

}  // namespace

StatusMenu::StatusMenu(AppDelegate& delegate, UserDefaults& store, std::string processName)
    : delegate_(delegate), store_(store), processName_(std::move(processName)), glyph_(item_) {
  statusMenuItem_ = MenuItem::make("Stopped");
  statusMenuItem_->setEnabled(false);
  enableDisableItem_ = MenuItem::make(withName("Disable %@"), [this](MenuItem&) { enableDisableAction(); });
  audioDeviceItem_ = MenuItem::make("Output Device");
  audioDeviceItem_->setSubmenu(std::make_shared<Menu>("Output Device"));
  volumeItem_ = MenuItem::make("Volume");
  auto row = std::make_unique<SliderMenuView>();
  // The row is owned by volumeItem_ from setView() below on; this plain pointer is how
  // volumeChanged and showVolume reach it, so the item must keep its view.
  volumeView_ = row.get();
  volumeView_->setChanged([this](double value) { volumeChanged(value); });
  quitItem_ = MenuItem::make(withName("Quit %@"), [this](MenuItem&) { quit(); });

  menu_.addItem(statusMenuItem_);
  menu_.addItem(MenuItem::separator());
  menu_.addItem(enableDisableItem_);
  menu_.addItem(audioDeviceItem_);
  menu_.addItem(volumeItem_);
  menu_.addItem(MenuItem::separator());
  menu_.addItem(MenuItem::make("Preferences...", [this](MenuItem&) { showPreferences(); }));
  menu_.addItem(MenuItem::make("Device Information...", [this](MenuItem&) { showDeviceInfo(); }));
  menu_.addItem(MenuItem::make(withName("About %@"), [this](MenuItem&) { showAbout(); }));
  menu_.addItem(MenuItem::separator());
  menu_.addItem(quitItem_);
  menu_.setMenuWillOpen([this](Menu&) { menuWillOpen(); });
  volumeItem_->setView(std::move(row));
  titleEnableDisableItem();
}

StatusMenu::~StatusMenu() {
  // A face that has replaced this one in the meantime is left in place.
  if (delegate_.face().get() == this) delegate_.setFace(nullptr);
}

void StatusMenu::configureStatusItem(const AppDelegate& delegate) {
  glyph_.configureStatusItem(delegate);
  // The entry names what choosing it does, whoever changed the state.
  if (QThread::currentThread() == QCoreApplication::instance()->thread()) return titleEnableDisableItem();
  // The title is set on the main thread, and the calling thread waits for it, so a caller must not
  // hold a lock the main thread may need.
  RunLoop::main().postAndWait([this] { titleEnableDisableItem(); });
}

void StatusMenu::show() {
  item_.setMenu(&menu_);
  item_.setToolTip(QString::fromUtf8(ApplicationInfo::kName));
  // The glyph and the title are brought up to date before the item becomes visible.
  configureStatusItem(delegate_);
  item_.setVisible(true);
}

void StatusMenu::menuWillOpen() {
  auto& repository = OutputDeviceRepository::instance();
  const auto& devices = audioDeviceItem_->submenu();
  // The list is rebuilt from nothing at each opening, so devices that came or went since are
  // right; without a locator it stays empty.
  devices->removeAllItems();
  const auto configured = repository.configuredDevice();
  if (const auto locator = repository.configuredLocator()) {
    for (const auto& device : locator->allDevices()) {
      auto item = MenuItem::make(device->name(), [this](MenuItem& sender) { audioDeviceChanged(sender); });
      // The tick compares uids, not pointers, so two objects for the same device still match. With
      // no configured device, nothing is ticked.
      item->setState(configured && device->uid() == configured->uid());
      // audioDeviceChanged casts this back to exactly std::shared_ptr<OutputDevice>; storing
      // another type here would make the choice do nothing.
      item->setRepresentedObject(device);
      devices->addItem(std::move(item));
    }
  }
  const auto player = SingletonRepository::instance().instanceForProtocol<PlayerStatus>();
  statusMenuItem_->setTitle(player ? player->audioFormat() : std::string("Stopped"));
  showVolume();
  titleEnableDisableItem();
}

void StatusMenu::enableDisableAction() {
  delegate_.enableDisableAction();
  titleEnableDisableItem();
}

void StatusMenu::titleEnableDisableItem() {
  // The title names the action, not the state: while enabled it reads "Disable".
  enableDisableItem_->setTitle(withName(delegate_.enabled() ? "Disable %@" : "Enable %@"));
}

void StatusMenu::audioDeviceChanged(MenuItem& sender) {
  if (sender.state()) return;  // already the output
  const auto* device = std::any_cast<std::shared_ptr<OutputDevice>>(&sender.representedObject());
  const auto player = SingletonRepository::instance().instanceForProtocol<PlayerControl>();
  if (device == nullptr || !*device || !player) return;
  player->changeOutputDevice(*device, std::any());
}

void StatusMenu::volumeChanged(double value) {
  const auto volume = volumeService();
  if (!volume) return;
  volume->setVolume(static_cast<float>(value));
  // Both texts are read back after the volume is set, so the row shows what the service reports
  // rather than the slider's own number.
  volumeView_->setText(volume->volumeStr());
  volumeView_->setSecondaryText(volume->volumeAdjustmentStr());
}

void StatusMenu::showVolume() {
  const auto volume = volumeService();
  volumeView_->setValue(volume ? volume->volume() : 0.0);
  // Without a service the slider stands at 0 and is disabled, with both texts empty; with one,
  // available() decides whether it can be moved.
  volumeView_->setSliderEnabled(volume && volume->available());
  volumeView_->setText(volume ? volume->volumeStr() : std::string());
  volumeView_->setSecondaryText(volume ? volume->volumeAdjustmentStr() : std::string());
}

void StatusMenu::showAbout() {
  if (!aboutController_) aboutController_ = AboutController::build();
  aboutController_->showWindow();
}

void StatusMenu::showPreferences() {
  if (!preferencesController_) preferencesController_ = PreferencesWindowController::build();
  preferencesController_->showWindow();
}

void StatusMenu::showDeviceInfo() {
  if (!deviceInfoController_) deviceInfoController_ = DeviceInfoController::build(store_, processName_);
  // The report is made anew on every call, so choosing the entry again refreshes a window that is
  // already open.
  deviceInfoController_->showWindow();
  const auto locator = OutputDeviceRepository::instance().configuredLocator();
  deviceInfoController_->configureWithDevices(locator ? locator->allDevices()
                                                      : std::vector<std::shared_ptr<OutputDevice>>{});
}

// Runs once per turn of the loop until the monitor has ended: the first pass cancels it, later
// passes see it cancelled and only queue another, and the pass that finds it no longer executing
// ends the application. The queued call holds this, so the menu must outlive the wait.
void StatusMenu::quit() {
  // The monitor thread calls into the main thread, so the loop keeps turning
  // while it ends; the application goes only once it has.
  const auto monitor = SingletonRepository::instance().instanceForProtocol<iTunesMonitor>();
  if (monitor && monitor->isExecuting()) {
    if (!monitor->isCancelled()) monitor->cancel();
    Application::performOnNextTurn([this] { quit(); });
    return;
  }
  // A terminate_ function, when set, takes the place of ending the shared application.
  if (terminate_) return terminate_();
  if (auto* app = Application::shared()) app->terminate();
}

}  // namespace orvalis
