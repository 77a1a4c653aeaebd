#pragma once

#include <QIcon>
#include <QSize>
#include <memory>

class QSystemTrayIcon;

namespace orvalis {

class Menu;

// The application's item in the desktop's tray (a StatusNotifierItem on
// modern desktops, an XEmbed icon otherwise), with a menu that opens on a
// click of either button. Main thread.
class StatusItem final {
 public:
  StatusItem();
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // The menu stays the caller's.
  void setMenu(Menu* menu);
  Menu* menu() const { return menu_; }
  // The image, and the one shown while the menu is open (the image when null).
  void setImage(const QIcon& image);
  void setAlternateImage(const QIcon& image);
  QIcon image() const { return image_; }
  QIcon alternateImage() const { return alternate_; }
  // How often an image was handed to the tray; for tests.
  uint64_t imageChanges() const { return imageChanges_; }
  void setToolTip(const QString& text);
  // The size the tray gives the item; a common tray size while it gives none.
  QSize size() const;
  void setVisible(bool visible);
  // Opens the menu at the item (or the pointer).
  void popUpMenu();

  QSystemTrayIcon& tray() { return *tray_; }

 private:
  void show(const QIcon& icon);

  std::unique_ptr<QSystemTrayIcon> tray_;
  Menu* menu_ = nullptr;
  QIcon image_;
  QIcon alternate_;
  bool menuOpen_ = false;
  uint64_t imageChanges_ = 0;
};

}  // namespace orvalis
