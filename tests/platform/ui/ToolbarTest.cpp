/*
 * Checks a toolbar against a delegate that serves items from a map: which identifiers get in, how
 * clicks move the selection, and whether an item can be removed while its own action runs. The
 * fixture fills the delegate but leaves setDelegate to each test, so a test can change the lists
 * before the toolbar reads them. Clicks are simulated by triggering an item's QAction, which comes
 * back through the callback made in add().
 */
#include <gtest/gtest.h>

#include <QAction>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/Toolbar.h"
#include "platform/ui/UiTestEnvironment.h"

namespace orvalis {
namespace {

class TableDelegate final : public ToolbarDelegate {
 public:
  std::shared_ptr<ToolbarItem> toolbarItemForItemIdentifier(Toolbar&,
                                                            const std::string& identifier) override {
    const auto found = items.find(identifier);
    return found == items.end() ? nullptr : found->second;
  }
  std::vector<std::string> toolbarDefaultItemIdentifiers(Toolbar&) override { return defaults; }
  std::vector<std::string> toolbarAllowedItemIdentifiers(Toolbar&) override { return allowed; }
  std::vector<std::string> toolbarSelectableItemIdentifiers(Toolbar&) override { return selectable; }

  void add(const std::string& identifier) {
    // The callback captures this, so the delegate must outlive any click on its items. The
    // identifier is recorded before onClick runs, as that handler may remove the sender.
    items[identifier] = std::make_shared<ToolbarItem>(identifier, QIcon(), "Label " + identifier,
                                                      [this](ToolbarItem& sender) {
                                                        clicked.push_back(sender.itemIdentifier());
                                                        if (onClick) onClick(sender);
                                                      });
  }

  std::map<std::string, std::shared_ptr<ToolbarItem>> items;
  std::vector<std::string> defaults, allowed, selectable, clicked;
  std::function<void(ToolbarItem&)> onClick;
};

class ToolbarTest : public ::testing::Test {
 protected:
  ToolbarTest() {
    test::uiApplication();
    for (const char* id : {"a", "b", "c"}) delegate.add(id);
    // "missing" is both default and allowed but has no entry in the map, so only the null item
    // returned for it can keep it out.
    delegate.defaults = {"a", "missing", "b", "c"};
    delegate.allowed = {"a", "b", "c", "missing"};
    delegate.selectable = {"a", "b"};
  }
  // Declared before the toolbar, so it is destroyed after the toolbar that was given its address.
  TableDelegate delegate;
  Toolbar toolbar{"test"};
};

TEST_F(ToolbarTest, TheDelegateFillsItAndUnknownOrForbiddenIdentifiersAreLeftOut) {
  delegate.allowed = {"a", "c", "missing"};
  toolbar.setDelegate(&delegate);
  EXPECT_EQ(toolbar.itemIdentifiers(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(toolbar.qtoolbar()->actions().size(), 2);
  toolbar.insertItemWithItemIdentifier("b", 0);
  EXPECT_EQ(toolbar.itemIdentifiers(), (std::vector<std::string>{"a", "c"}));
  delegate.allowed.push_back("b");
  toolbar.insertItemWithItemIdentifier("b", 1);
  // "a" is already present, so inserting it again at the end changes nothing.
  toolbar.insertItemWithItemIdentifier("a", 3);
  EXPECT_EQ(toolbar.itemIdentifiers(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(toolbar.qtoolbar()->actions().at(1)->text(), "Label b");
  toolbar.removeItemAtIndex(0);
  // Two items are left by now, so index 7 is past the end and must be ignored.
  toolbar.removeItemAtIndex(7);
  EXPECT_EQ(toolbar.itemIdentifiers(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(toolbar.qtoolbar()->actions().size(), 2);
}

TEST_F(ToolbarTest, AClickSelectsOnlySelectableItemsAndRunsTheAction) {
  toolbar.setDelegate(&delegate);
  toolbar.setSelectedItemIdentifier("a");
  delegate.items["b"]->qaction()->trigger();
  EXPECT_EQ(delegate.clicked, (std::vector<std::string>{"b"}));
  EXPECT_EQ(toolbar.selectedItemIdentifier(), "b");
  EXPECT_FALSE(delegate.items["a"]->qaction()->isChecked());
  EXPECT_TRUE(delegate.items["b"]->qaction()->isChecked());
  // Clicking the selected item keeps it selected.
  delegate.items["b"]->qaction()->trigger();
  EXPECT_TRUE(delegate.items["b"]->qaction()->isChecked());
  delegate.items["c"]->qaction()->trigger();
  EXPECT_EQ(toolbar.selectedItemIdentifier(), "b");
  EXPECT_FALSE(delegate.items["c"]->qaction()->isCheckable());
}

TEST_F(ToolbarTest, AnItemMayTakeItselfOutFromItsOwnAction) {
  toolbar.setDelegate(&delegate);
  delegate.onClick = [this](ToolbarItem&) { toolbar.removeItemAtIndex(0); };
  std::weak_ptr<ToolbarItem> weak = delegate.items["a"];
  // With the map entry gone, the delegate no longer keeps the item alive. The temporary from
  // lock() below holds it until trigger() has returned, after which the weak pointer must be
  // expired.
  delegate.items.erase("a");
  weak.lock()->qaction()->trigger();
  EXPECT_EQ(toolbar.itemIdentifiers(), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace orvalis
