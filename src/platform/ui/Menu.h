#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QPoint;
class QWidget;

namespace orvalis {

class Menu;

// One entry of a menu: a title with an action, a separator, a submenu or a
// view. Main thread.
class MenuItem final {
 public:
  using Action = std::function<void(MenuItem& sender)>;

  static std::shared_ptr<MenuItem> make(const std::string& title, Action action = {});
  static std::shared_ptr<MenuItem> separator();
  ~MenuItem();
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  std::string title() const;
  void setTitle(const std::string& title);
  // On shows a tick.
  bool state() const { return state_; }
  void setState(bool on);
  bool isEnabled() const;
  void setEnabled(bool enabled);
  bool isSeparator() const;
  const std::any& representedObject() const { return representedObject_; }
  void setRepresentedObject(std::any object) { representedObject_ = std::move(object); }
  void setAction(Action action) { action_ = std::move(action); }
  const std::shared_ptr<Menu>& submenu() const { return submenu_; }
  void setSubmenu(std::shared_ptr<Menu> submenu);
  // The item shows `view` in place of its title, and owns it.
  void setView(std::unique_ptr<QWidget> view);
  QWidget* view() const { return view_; }
  // What choosing the item does (the action, with this item as sender).
  void performAction();
  // The menu holding the item; null when none does.
  Menu* menu() const { return menu_; }

  QAction* qaction() const { return qaction_.get(); }

 private:
  friend class Menu;
  MenuItem();
  void connectAction();

  bool state_ = false;
  std::any representedObject_;
  Action action_;
  // Declared before qaction_ so that the action, which points at it, goes first.
  std::shared_ptr<Menu> submenu_;
  std::unique_ptr<QAction> qaction_;
  QWidget* view_ = nullptr;  // owned by qaction_ when set
  Menu* menu_ = nullptr;
};

// An ordered list of items, shown as a popup or a submenu. Main thread.
class Menu final {
 public:
  explicit Menu(const std::string& title = {});
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  void addItem(std::shared_ptr<MenuItem> item);
  // index 0 is the top; an index past the end appends.
  void insertItemAtIndex(std::shared_ptr<MenuItem> item, int index);
  void removeItem(const std::shared_ptr<MenuItem>& item);
  void removeItemAtIndex(int index);
  void removeAllItems();
  int numberOfItems() const { return static_cast<int>(items_.size()); }
  // Null for an index out of range.
  std::shared_ptr<MenuItem> itemAtIndex(int index) const;
  // -1 when the item is not here.
  int indexOfItem(const std::shared_ptr<MenuItem>& item) const;
  // The first item of that title; null when none has it.
  std::shared_ptr<MenuItem> itemWithTitle(const std::string& title) const;
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

  // Called just before the menu shows (the items may still be changed), and
  // when it has closed.
  void setMenuWillOpen(std::function<void(Menu&)> handler) { willOpen_ = std::move(handler); }
  void setMenuDidClose(std::function<void(Menu&)> handler) { didClose_ = std::move(handler); }
  // Shows the menu at a screen position.
  void popUp(const QPoint& where);

  QMenu* qmenu() const { return qmenu_.get(); }

 private:
  friend class MenuItem;
  void replaceAction(QAction* old, QAction* replacement);

  std::unique_ptr<QMenu> qmenu_;
  std::vector<std::shared_ptr<MenuItem>> items_;
  std::function<void(Menu&)> willOpen_;
  std::function<void(Menu&)> didClose_;
};

}  // namespace orvalis
