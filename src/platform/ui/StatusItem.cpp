/*
 * Keeps one tray icon and swaps its picture as the attached menu opens and closes. The menu's
 * aboutToShow and aboutToHide signals drive the swap through menuOpen_, and the image setters
 * consult that flag so they don't disturb the picture on display. Icon updates go through show(),
 * which also counts them.
 */
#include "platform/ui/StatusItem.h"

#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include "platform/ui/Menu.h"

namespace orvalis {
namespace {
constexpr int kCommonTraySize = 22;
}

StatusItem::StatusItem() : tray_(std::make_unique<QSystemTrayIcon>()) {
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     // The tray opens the context menu on its own for the secondary button.
                     if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick)
                       popUpMenu();
                   });
}

StatusItem::~StatusItem() = default;

void StatusItem::setMenu(Menu* menu) {
  // The old menu is dereferenced here, so it must outlive its replacement. Without the disconnect
  // it would go on switching the icon.
  if (menu_ != nullptr) QObject::disconnect(menu_->qmenu(), nullptr, tray_.get(), nullptr);
  menu_ = menu;
  tray_->setContextMenu(menu != nullptr ? menu->qmenu() : nullptr);
  if (menu == nullptr) return;
  QObject::connect(menu->qmenu(), &QMenu::aboutToShow, tray_.get(), [this] {
    menuOpen_ = true;
    if (!alternate_.isNull()) show(alternate_);
  });
  QObject::connect(menu->qmenu(), &QMenu::aboutToHide, tray_.get(), [this] {
    menuOpen_ = false;
    if (!alternate_.isNull()) show(image_);
  });
}

void StatusItem::setImage(const QIcon& image) {
  image_ = image;
  // With the menu open and an alternate set, the new image is only stored; aboutToHide shows it
  // later.
  if (!menuOpen_ || alternate_.isNull()) show(image_);
}

void StatusItem::setAlternateImage(const QIcon& image) {
  alternate_ = image;
  // A null alternate set while the menu is open brings the plain image back at once.
  if (menuOpen_) show(alternate_.isNull() ? image_ : alternate_);
}

void StatusItem::show(const QIcon& icon) {
  tray_->setIcon(icon);
  ++imageChanges_;
}

void StatusItem::setToolTip(const QString& text) {
  tray_->setToolTip(text);
}

QSize StatusItem::size() const {
  const QSize given = tray_->geometry().size();
  // Either side at zero, such as 22 x 0, gives the 22 x 22 fallback.
  if (given.width() > 0 && given.height() > 0) return given;
  return {kCommonTraySize, kCommonTraySize};
}

void StatusItem::setVisible(bool visible) {
  tray_->setVisible(visible);
}

void StatusItem::popUpMenu() {
  if (menu_ == nullptr) return;
  const QRect at = tray_->geometry();
  menu_->popUp(at.isValid() ? at.bottomLeft() : QCursor::pos());
}

}  // namespace orvalis
