#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/StatusBarFace.h"
#include "app/ui/StatusItemController.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"

namespace orvalis {

class AboutController;
class DeviceInfoController;
class PreferencesWindowController;
class SliderMenuView;
class UserDefaults;

// The application's face on a desktop: the status item and its menu (the
// played format, enable and disable, the output devices, the volume row,
// the windows, quit) and the actions behind them. Main thread.
class StatusMenu final : public StatusBarFace {
 public:
  // The settings of the device-information report come from `store`, under
  // keys carrying `processName`.
  StatusMenu(AppDelegate& delegate, UserDefaults& store, std::string processName);
  ~StatusMenu() override;
  StatusMenu(const StatusMenu&) = delete;
  StatusMenu& operator=(const StatusMenu&) = delete;

  void configureStatusItem(const AppDelegate& delegate) override;
  // Shows the item in the tray, drawn from the delegate's state.
  void show();

  // The menu's actions.
  void menuWillOpen();
  void enableDisableAction();
  void audioDeviceChanged(MenuItem& sender);
  void volumeChanged(double value);
  void showAbout();
  void showPreferences();
  void showDeviceInfo();
  // Cancels the library-player monitor and waits, turning the main loop,
  // until its thread has ended; then terminates the application.
  void quit();
  // What quit() ends with in place of terminating the application; for tests.
  void setTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }

  Menu& menu() { return menu_; }
  StatusItem& statusItem() { return item_; }
  const StatusItemController& glyph() const { return glyph_; }
  const std::shared_ptr<MenuItem>& statusMenuItem() const { return statusMenuItem_; }
  const std::shared_ptr<MenuItem>& enableDisableItem() const { return enableDisableItem_; }
  const std::shared_ptr<MenuItem>& audioDeviceItem() const { return audioDeviceItem_; }
  const std::shared_ptr<MenuItem>& volumeItem() const { return volumeItem_; }
  const std::shared_ptr<MenuItem>& quitItem() const { return quitItem_; }
  SliderMenuView* volumeView() const { return volumeView_; }
  DeviceInfoController* deviceInfoController() const { return deviceInfoController_.get(); }
  AboutController* aboutController() const { return aboutController_.get(); }
  PreferencesWindowController* preferencesController() const { return preferencesController_.get(); }

 private:
  void titleEnableDisableItem();
  void showVolume();

  AppDelegate& delegate_;
  UserDefaults& store_;
  const std::string processName_;
  StatusItem item_;
  Menu menu_;
  StatusItemController glyph_;
  std::shared_ptr<MenuItem> statusMenuItem_;
  std::shared_ptr<MenuItem> enableDisableItem_;
  std::shared_ptr<MenuItem> audioDeviceItem_;
  std::shared_ptr<MenuItem> volumeItem_;
  std::shared_ptr<MenuItem> quitItem_;
  SliderMenuView* volumeView_ = nullptr;  // owned by volumeItem_
  std::unique_ptr<AboutController> aboutController_;
  std::unique_ptr<DeviceInfoController> deviceInfoController_;
  std::function<void()> terminate_;
  std::unique_ptr<PreferencesWindowController> preferencesController_;
};

}  // namespace orvalis
