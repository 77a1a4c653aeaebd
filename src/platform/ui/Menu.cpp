/*
 * Wraps toolkit menus and actions in menus and items, the items shared through shared_ptr. An item
 * owns its action, while the toolkit menu only lists it, so adding or removing an item updates
 * three things together: the toolkit menu, the item list and the item's back pointer. Choosing an
 * entry fires the action's triggered signal, which restores the item's own tick and calls its
 * handler with the item as sender.
 */
#include "platform/ui/Menu.h"

#include <QAction>
#include <QMenu>
#include <QWidgetAction>
#include <algorithm>

namespace orvalis {

MenuItem::MenuItem() : qaction_(std::make_unique<QAction>()) {
  connectAction();
}

MenuItem::~MenuItem() = default;

std::shared_ptr<MenuItem> MenuItem::make(const std::string& title, Action action) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<MenuItem> item(new MenuItem());
  item->setTitle(title);
  item->action_ = std::move(action);
  return item;
}

std::shared_ptr<MenuItem> MenuItem::separator() {
  std::shared_ptr<MenuItem> item(new MenuItem());
  item->qaction_->setSeparator(true);
  return item;
}

// Runs again for the action that setView puts in place. A connection ends with the action that
// sends it, so nothing has to be disconnected.
void MenuItem::connectAction() {
  QObject::connect(qaction_.get(), &QAction::triggered, [this] {
    // The toolkit flips a checkable action's tick on its own; the state is ours.
    qaction_->setChecked(state_);
    performAction();
  });
}

std::string MenuItem::title() const {
  return qaction_->text().toStdString();
}

void MenuItem::setTitle(const std::string& title) {
  qaction_->setText(QString::fromStdString(title));
}

void MenuItem::setState(bool on) {
  state_ = on;
  // Only ticked items are checkable, so that the others show no empty box.
  qaction_->setCheckable(on);
  qaction_->setChecked(on);
}

bool MenuItem::isEnabled() const {
  return qaction_->isEnabled();
}

void MenuItem::setEnabled(bool enabled) {
  qaction_->setEnabled(enabled);
}

bool MenuItem::isSeparator() const {
  return qaction_->isSeparator();
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
  // The action holds a plain pointer, so it is switched to the new menu before the old submenu can
  // be released.
  qaction_->setMenu(submenu ? submenu->qmenu() : static_cast<QMenu*>(nullptr));
  submenu_ = std::move(submenu);
}

void MenuItem::setView(std::unique_ptr<QWidget> view) {
  auto replacement = std::make_unique<QWidgetAction>(nullptr);
  replacement->setText(qaction_->text());
  replacement->setEnabled(qaction_->isEnabled());
  view_ = view.get();
  replacement->setDefaultWidget(view.release());
  // Kept until the method ends, since a menu holding the item still lists this action until it is
  // swapped.
  std::unique_ptr<QAction> old = std::move(qaction_);
  qaction_ = std::move(replacement);
  connectAction();
  if (menu_ != nullptr) menu_->replaceAction(old.get(), qaction_.get());
}

void MenuItem::performAction() {
  if (action_) action_(*this);
}

Menu::Menu(const std::string& title) : qmenu_(std::make_unique<QMenu>()) {
  qmenu_->setTitle(QString::fromStdString(title));
  QObject::connect(qmenu_.get(), &QMenu::aboutToShow, [this] {
    if (willOpen_) willOpen_(*this);
  });
  QObject::connect(qmenu_.get(), &QMenu::aboutToHide, [this] {
    if (didClose_) didClose_(*this);
  });
}

Menu::~Menu() {
  for (auto& item : items_) {
    // Items can outlive the menu through other owners; with the pointer cleared they can be added
    // to another menu.
    item->menu_ = nullptr;
    qmenu_->removeAction(item->qaction());
  }
}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
  insertItemAtIndex(std::move(item), numberOfItems());
}

void Menu::insertItemAtIndex(std::shared_ptr<MenuItem> item, int index) {
  if (!item) return;
  if (item->menu_ != nullptr) return;  // an item lives in one menu at a time
  // With three items, index 10 becomes 3 and -2 becomes 0. At 3 there is no item to insert before,
  // and a null action makes the toolkit append.
  index = std::clamp(index, 0, numberOfItems());
  QAction* before = index < numberOfItems() ? items_[index]->qaction() : nullptr;
  qmenu_->insertAction(before, item->qaction());
  item->menu_ = this;
  items_.insert(items_.begin() + index, std::move(item));
}

void Menu::removeItem(const std::shared_ptr<MenuItem>& item) {
  removeItemAtIndex(indexOfItem(item));
}

void Menu::removeItemAtIndex(int index) {
  if (index < 0 || index >= numberOfItems()) return;
  // This copy keeps the item alive until the list has dropped it.
  auto item = items_[index];
  qmenu_->removeAction(item->qaction());
  item->menu_ = nullptr;
  items_.erase(items_.begin() + index);
}

void Menu::removeAllItems() {
  while (!items_.empty()) removeItemAtIndex(numberOfItems() - 1);
}

std::shared_ptr<MenuItem> Menu::itemAtIndex(int index) const {
  if (index < 0 || index >= numberOfItems()) return nullptr;
  return items_[index];
}

int Menu::indexOfItem(const std::shared_ptr<MenuItem>& item) const {
  const auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

std::shared_ptr<MenuItem> Menu::itemWithTitle(const std::string& title) const {
  for (const auto& item : items_)
    if (item->title() == title) return item;
  return nullptr;
}

void Menu::popUp(const QPoint& where) {
  qmenu_->popup(where);
}

void Menu::replaceAction(QAction* old, QAction* replacement) {
  // Inserted first, while the old action still marks the position. items_ needs no change, as the
  // item stays the same.
  qmenu_->insertAction(old, replacement);
  qmenu_->removeAction(old);
}

}  // namespace orvalis
