#pragma once

#include <QIcon>
#include <QPointer>
#include <QToolBar>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QAction;

namespace orvalis {

class Toolbar;

// One entry of a toolbar: an identifier, an image, a label and what a click
// does. Main thread.
class ToolbarItem final {
 public:
  using Action = std::function<void(ToolbarItem& sender)>;

  ToolbarItem(std::string identifier, const QIcon& image, const std::string& label, Action action);
  ~ToolbarItem();
  ToolbarItem(const ToolbarItem&) = delete;
  ToolbarItem& operator=(const ToolbarItem&) = delete;

  const std::string& itemIdentifier() const { return identifier_; }
  std::string label() const;
  QIcon image() const;
  // What a click does: the action, with this item as sender.
  void performAction();

  QAction* qaction() const { return qaction_.get(); }

 private:
  const std::string identifier_;
  Action action_;
  std::unique_ptr<QAction> qaction_;
};

// Where a toolbar finds its items. Main thread.
class ToolbarDelegate {
 public:
  virtual ~ToolbarDelegate() = default;
  // The item for an identifier; null leaves the identifier out.
  virtual std::shared_ptr<ToolbarItem> toolbarItemForItemIdentifier(Toolbar& toolbar,
                                                                    const std::string& identifier) = 0;
  virtual std::vector<std::string> toolbarDefaultItemIdentifiers(Toolbar& toolbar) = 0;
  virtual std::vector<std::string> toolbarAllowedItemIdentifiers(Toolbar& toolbar) = 0;
  // Items of these identifiers stay selected after a click, one at a time.
  virtual std::vector<std::string> toolbarSelectableItemIdentifiers(Toolbar& toolbar) = 0;
};

// A row of items with text under the image across the top of a window. The
// items come from the delegate: its default identifiers fill the toolbar
// when the delegate is set, and insertItemWithItemIdentifier asks it again.
// Main thread.
class Toolbar final {
 public:
  explicit Toolbar(const std::string& identifier);
  ~Toolbar();
  Toolbar(const Toolbar&) = delete;
  Toolbar& operator=(const Toolbar&) = delete;

  // Not owned; the toolbar is filled from it at once.
  void setDelegate(ToolbarDelegate* delegate);
  // Identifiers not allowed, without an item or already shown are left out.
  void insertItemWithItemIdentifier(const std::string& identifier, int index);
  void removeItemAtIndex(int index);
  // The items now in the toolbar, left to right.
  const std::vector<std::shared_ptr<ToolbarItem>>& items() const { return items_; }
  std::vector<std::string> itemIdentifiers() const;
  // Empty: none selected.
  void setSelectedItemIdentifier(const std::string& identifier);
  const std::string& selectedItemIdentifier() const { return selected_; }

  // The toolbar's widget; the window it is placed in owns it.
  QToolBar* qtoolbar() const { return qtoolbar_; }

 private:
  void clicked(ToolbarItem& item);
  void showSelection();

  ToolbarDelegate* delegate_ = nullptr;
  // Deleted with the toolbar unless a window has taken it.
  QPointer<QToolBar> qtoolbar_;
  std::vector<std::shared_ptr<ToolbarItem>> items_;
  std::vector<std::string> selectable_;
  std::string selected_;
};

}  // namespace orvalis
