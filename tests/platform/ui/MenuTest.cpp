/*
 * Checks that the menu classes and the Qt objects beneath them stay in agreement. The tests change
 * things through Menu, MenuItem, SliderMenuView and StatusItem, then look at the QMenu, QAction or
 * tray icon, or go the other way by triggering the Qt object and watching the callback. Menus are
 * opened with popUp and closed by hiding the QMenu, which lets the test code run on while a menu
 * is open.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSlider>
#include <QSystemTrayIcon>
#include <QWidgetAction>
#include <string>
#include <vector>

#include "platform/ui/Menu.h"
#include "platform/ui/SliderMenuView.h"
#include "platform/ui/StatusItem.h"
#include "platform/ui/UiTestEnvironment.h"

namespace orvalis {
namespace {

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override { test::uiApplication(); }

  // Reads the titles from the QMenu, not from Menu's own items, so a comparison fails if the
  // toolkit side was left behind.
  static std::vector<std::string> titles(const Menu& menu) {
    std::vector<std::string> seen;
    for (QAction* action : menu.qmenu()->actions()) seen.push_back(action->text().toStdString());
    return seen;
  }
};

TEST_F(MenuTest, InsertAtAnIndexAndRemoveKeepTheToolkitMenuInStep) {
  Menu menu;
  menu.addItem(MenuItem::make("About"));
  menu.addItem(MenuItem::make("Quit"));
  menu.insertItemAtIndex(MenuItem::make("Check"), 1);
  menu.insertItemAtIndex(MenuItem::make("Hybrid"), 1);
  // An index past the end appends. The second insertion at 1 pushes "Check" to 2, which gives
  // About, Hybrid, Check, Quit, Last.
  menu.insertItemAtIndex(MenuItem::make("Last"), 99);
  EXPECT_EQ(titles(menu), (std::vector<std::string>{"About", "Hybrid", "Check", "Quit", "Last"}));
  EXPECT_EQ(menu.numberOfItems(), 5);

  menu.removeItem(menu.itemWithTitle("Check"));
  menu.removeItemAtIndex(0);
  menu.removeItemAtIndex(7);  // out of range: nothing
  EXPECT_EQ(titles(menu), (std::vector<std::string>{"Hybrid", "Quit", "Last"}));
  EXPECT_EQ(menu.indexOfItem(menu.itemWithTitle("Last")), 2);
  EXPECT_EQ(menu.itemAtIndex(3), nullptr);

  menu.removeAllItems();
  EXPECT_EQ(menu.numberOfItems(), 0);
  EXPECT_TRUE(menu.qmenu()->actions().isEmpty());
}

TEST_F(MenuTest, ChoosingAnItemCallsItsActionWithItAsSenderAndKeepsItsState) {
  Menu menu;
  MenuItem* sender = nullptr;
  auto ticked = MenuItem::make("Device", [&](MenuItem& item) { sender = &item; });
  ticked->setState(true);
  // Stored as a std::string, not a literal, because the any_cast below must name the exact stored
  // type or it throws.
  ticked->setRepresentedObject(std::string("uid-1"));
  auto plain = MenuItem::make("Other");
  menu.addItem(ticked);
  menu.addItem(plain);
  // An item whose state was never set stays uncheckable, so the toolkit has no tick to toggle on
  // it.
  EXPECT_FALSE(plain->qaction()->isCheckable());

  ticked->qaction()->trigger();
  EXPECT_EQ(sender, ticked.get());
  // The toolkit would untick a checkable action on its own.
  EXPECT_TRUE(ticked->state());
  EXPECT_TRUE(ticked->qaction()->isChecked());
  EXPECT_EQ(std::any_cast<std::string>(ticked->representedObject()), "uid-1");

  ticked->setState(false);
  EXPECT_FALSE(ticked->qaction()->isChecked());
}

TEST_F(MenuTest, MenuWillOpenRunsBeforeTheMenuShowsAndMayChangeItsItems) {
  Menu menu;
  auto devices = std::make_shared<Menu>();
  auto deviceItem = MenuItem::make("Output Device");
  deviceItem->setSubmenu(devices);
  menu.addItem(deviceItem);
  int opened = 0;
  int closed = 0;
  // Empties the submenu before filling it, so that the second opening leaves two items and not
  // four.
  menu.setMenuWillOpen([&](Menu& opening) {
    ++opened;
    EXPECT_EQ(&opening, &menu);
    devices->removeAllItems();
    devices->addItem(MenuItem::make("Speakers"));
    devices->addItem(MenuItem::make("DAC"));
  });
  menu.setMenuDidClose([&](Menu&) { ++closed; });
  EXPECT_EQ(deviceItem->qaction()->menu(), devices->qmenu());

  menu.popUp(QPoint(10, 10));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(titles(*devices), (std::vector<std::string>{"Speakers", "DAC"}));
  menu.qmenu()->hide();
  EXPECT_EQ(closed, 1);
  menu.popUp(QPoint(10, 10));
  menu.qmenu()->hide();
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(devices->numberOfItems(), 2);
}

TEST_F(MenuTest, AViewTakesTheItemsPlaceInItsMenu) {
  Menu menu;
  menu.addItem(MenuItem::make("Status"));
  auto volume = MenuItem::make("Volume");
  menu.addItem(volume);
  menu.addItem(MenuItem::make("Quit"));
  auto view = std::make_unique<SliderMenuView>();
  // Taken before the move, which leaves `view` null; the item owns the widget from then on.
  SliderMenuView* row = view.get();
  volume->setView(std::move(view));

  // Still three actions: the widget's action replaces the plain one at index 1 and is not added
  // beside it.
  ASSERT_EQ(menu.qmenu()->actions().size(), 3);
  auto* action = qobject_cast<QWidgetAction*>(menu.qmenu()->actions()[1]);
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->defaultWidget(), row);
  EXPECT_EQ(volume->view(), row);

  // A value the slider cannot report, so an unwanted callback would show.
  double moved = -1;
  row->setChanged([&](double value) { moved = value; });
  row->setValue(0.25);  // set by the code: no change reported
  EXPECT_EQ(moved, -1);
  EXPECT_DOUBLE_EQ(row->value(), 0.25);
  // The slider counts in thousandths: 750 is reported as 0.75.
  row->slider()->setValue(750);  // as the user drags it
  EXPECT_DOUBLE_EQ(moved, 0.75);
  row->setText("-12.0 dB");
  row->setSecondaryText("-3.0 dB");
  EXPECT_EQ(row->text(), "-12.0 dB");
  EXPECT_EQ(row->secondaryText(), "-3.0 dB");
}

TEST_F(MenuTest, TheStatusItemShowsItsAlternateImageWhileTheMenuIsOpen) {
  Menu menu;
  menu.addItem(MenuItem::make("Quit"));
  StatusItem item;
  item.setMenu(&menu);
  QPixmap plain(22, 22);
  plain.fill(Qt::black);
  QPixmap highlighted(22, 22);
  highlighted.fill(Qt::white);
  item.setImage(QIcon(plain));
  item.setAlternateImage(QIcon(highlighted));
  // Samples the centre pixel, since QIcon has no equality operator to compare the images with.
  const auto shownKey = [&] { return item.tray().icon().pixmap(22, 22).toImage().pixel(11, 11); };
  EXPECT_EQ(shownKey(), QColor(Qt::black).rgb());

  menu.popUp(QPoint(0, 0));
  EXPECT_EQ(shownKey(), QColor(Qt::white).rgb());
  menu.qmenu()->hide();
  EXPECT_EQ(shownKey(), QColor(Qt::black).rgb());
  EXPECT_EQ(item.size(), QSize(22, 22));
}

}  // namespace
}  // namespace orvalis
