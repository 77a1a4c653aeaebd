/*
 * Checks the window that hosts the preference pages: toolbar order, page switching with its
 * animated resize, hidden pages, the frame calculation and the repository of page names. Most
 * tests use TestPage classes, whose hooks write to the shared events() log. The order of calls
 * matters: configure() makes a page class known, registerPages() lists its name, and only then is
 * the window built. After a switch, settle() runs the loop until the new view has arrived. The
 * fixture empties the repository before each test and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QToolBar>
#include <string>
#include <vector>

#include "platform/info/PlatformInfo.h"
#include "platform/ui/UiTestEnvironment.h"
#include "preferences/PreferencePageNames.h"
#include "preferences/PreferencePages.h"
#include "preferences/PreferencesRepository.h"
#include "preferences/PreferencesWindowController.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

// One log for all TestPage classes, so hooks of different pages appear in their true order. It
// outlives a test; the fixture clears it, and tests clear it again to drop the hooks of the first
// page.
std::vector<std::string>& events() {
  static std::vector<std::string> all;
  return all;
}

// A page class of its own per tag, configured by the test.
template <int Tag>
class TestPage final : public PreferencesViewController {
 public:
  // Static members exist once per Tag, so TestPage<1> and TestPage<2> are configured separately.
  // The values outlast a test, so each test configures the pages it uses.
  static inline std::string id;
  static inline int64_t position = 0;
  static inline bool hidden = false;
  static inline QSize size{400, 200};
  // Counts build() calls since the last configure(), which shows whether a click made a new page.
  static inline int builds = 0;

  // The name has to differ by Tag, because classes and repository entries are matched by it.
  static std::string className() { return "TestPage" + std::to_string(Tag); }
  static std::unique_ptr<TestPage> build() {
    ++builds;
    std::unique_ptr<TestPage> page(new TestPage);
    auto view = std::make_unique<QWidget>();
    // The window sizes itself by this minimum: a page of 420 x 380 ends up with exactly that
    // geometry.
    view->setMinimumSize(size);
    page->setView(std::move(view));
    return page;
  }
  // These are static because the window needs position, title and visibility for its toolbar
  // before a page object exists.
  static int64_t preferredPos() { return position; }
  static std::string identifier() { return id; }
  static std::string toolbarTitle() { return "Title " + id; }
  static bool hiddenByDefault() { return hidden; }

  void viewWillAppear() override { record("willAppear"); }
  void viewDidAppear() override { record("didAppear"); }
  void viewWillDisappear() override { record("willDisappear"); }
  void viewDidDisappear() override { record("didDisappear"); }

  // Has to run before the window is built. Without the last two arguments the page is 400 x 200
  // and visible.
  static void configure(std::string identifier, int64_t pos, QSize viewSize = {400, 200}, bool hide = false) {
    id = std::move(identifier);
    position = pos;
    size = viewSize;
    hidden = hide;
    builds = 0;
    PreferencesPageClasses::add(PreferencesViewControllerClass::of<TestPage>(className()));
  }

 private:
  void record(const char* hook) {
    // What the window has done with the view when the hook runs.
    const bool shown = view()->parentWidget() != nullptr;
    events().push_back(id + ":" + hook + (shown ? "+view" : ""));
    // Checked in every hook, so a page must know its window controller from the first hook to the
    // last.
    EXPECT_NE(windowController(), nullptr);
  }
};

class PreferencesWindowTest : public ::testing::Test {
 protected:
  PreferencesWindowTest() {
    test::uiApplication();
    // Kept as a copy, since the next line empties the repository that the whole process shares.
    saved_ = PreferencesRepository::instance().allControllers();
    for (const auto& name : saved_) PreferencesRepository::instance().unregisterController(name);
    events().clear();
  }
  ~PreferencesWindowTest() override {
    auto& repository = PreferencesRepository::instance();
    // Walks a copy, so that unregistering cannot disturb the iteration.
    for (const auto& name : std::vector<std::string>(repository.allControllers()))
      repository.unregisterController(name);
    for (const auto& name : saved_) repository.registerController(name);
  }
  static void registerPages(const std::vector<std::string>& names) {
    for (const auto& name : names) PreferencesRepository::instance().registerController(name);
  }
  // animation() stays set until the new view has arrived, not just until the resize ends. False
  // means that this took longer than 10 seconds, so callers assert on the result.
  static bool settle(PreferencesWindowController& window) {
    return test::runUiUntil([&] { return window.animation() == nullptr; }, 10);
  }

  test::ScopedTestSettings settings{"PreferencesTest"};
  std::vector<std::string> saved_;
};

TEST_F(PreferencesWindowTest, TheToolbarFollowsThePositionsWhateverTheRegistrationOrder) {
  installPreferencePages();
  namespace pages = preference_pages;
  // Advanced is registered third but expected last, so the order must come from the positions.
  registerPages({pages::kGeneral, pages::kSound, pages::kAdvanced, pages::kiTunes, pages::kDSD});
  auto window = PreferencesWindowController::build();
  window->showWindow();
  const std::vector<std::string> order{"GeneralPreferences", "SoundPreferences", "iTunesPreferences",
                                       "DSDPreferencesController", "CoreAudioOutputAdvanced"};
  EXPECT_EQ(window->orderedIdentifiers(), order);
  EXPECT_EQ(window->toolbar()->itemIdentifiers(), order);
  std::vector<std::string> labels;
  for (const auto& item : window->toolbar()->items()) {
    labels.push_back(item->label());
    EXPECT_FALSE(item->image().isNull()) << item->label();
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"General", "Sound", "iTunes", "DSD", "Advanced"}));
  // The first page is shown and selected; every page can be visited.
  EXPECT_EQ(window->toolbar()->selectedItemIdentifier(), "GeneralPreferences");
  for (const auto& item : window->toolbar()->items()) {
    window->switchTabs(*item);
    ASSERT_TRUE(settle(*window));
    EXPECT_EQ(window->toolbar()->selectedItemIdentifier(), item->itemIdentifier());
    ASSERT_NE(window->currentVC(), nullptr);
    EXPECT_EQ(window->currentVC()->view()->parentWidget(), window->contentView());
    // isVisibleTo() asks about the view relative to the window.
    EXPECT_TRUE(window->currentVC()->view()->isVisibleTo(window->window()));
    // No text is cut off: every control has at least the room it asks for,
    // once the page is laid out at its size.
    test::uiApplication().runPending();
    // findChildren() searches the whole tree below the page, so controls in nested containers are
    // measured too.
    for (QWidget* control : window->currentVC()->view()->findChildren<QWidget*>()) {
      if (!control->isVisibleTo(window->window()) ||
          !(qobject_cast<QLabel*>(control) || qobject_cast<QAbstractButton*>(control) ||
            qobject_cast<QComboBox*>(control)))
        continue;
      // For labels, buttons and combo boxes the size hint follows the text, so a text too long for
      // its place makes the control narrower than the hint.
      const QSize wanted = control->sizeHint();
      EXPECT_GE(control->width(), wanted.width())
          << item->label() << " " << control->metaObject()->className();
      EXPECT_GE(control->height(), wanted.height())
          << item->label() << " " << control->metaObject()->className();
    }
  }
}

// Both pages claim position 5 and the one registered later gets it. The earlier one keeps its
// entry in the item map, which is why that has three entries, but it appears neither in the order
// nor in the toolbar.
TEST_F(PreferencesWindowTest, ALaterPageAtTheSamePositionTakesThePlaceInTheOrder) {
  TestPage<1>::configure("first", 5);
  TestPage<2>::configure("second", 5);
  TestPage<3>::configure("other", 7);
  registerPages({TestPage<3>::className(), TestPage<1>::className(), TestPage<2>::className()});
  auto window = PreferencesWindowController::build();
  EXPECT_EQ(window->orderedIdentifiers(), (std::vector<std::string>{"second", "other"}));
  EXPECT_EQ(window->identifierToToolbarItem().size(), 3u);
  EXPECT_TRUE(window->identifierToToolbarItem().contains("first"));
  EXPECT_EQ(window->toolbar()->itemIdentifiers(), (std::vector<std::string>{"second", "other"}));
  EXPECT_EQ(window->currentVC()->view()->minimumSize(), TestPage<2>::size);
}

// A page is built when it is first visited: building the window makes page one, and page two stays
// at zero builds until its click.
TEST_F(PreferencesWindowTest, AClickOnTheCurrentPageBuildsNothing) {
  TestPage<1>::configure("one", 1);
  TestPage<2>::configure("two", 2);
  registerPages({TestPage<1>::className(), TestPage<2>::className()});
  auto window = PreferencesWindowController::build();
  ASSERT_TRUE(settle(*window));
  // Comparing this pointer later shows that the same page object is still in use.
  PreferencesViewController* shown = window->currentVC();
  window->toolbar()->items()[0]->performAction();
  EXPECT_EQ(TestPage<1>::builds, 1);
  EXPECT_EQ(window->currentVC(), shown);
  // A click through the toolbar's own button does the same.
  window->toolbar()->items()[0]->qaction()->trigger();
  EXPECT_EQ(TestPage<1>::builds, 1);
  EXPECT_EQ(window->toolbar()->selectedItemIdentifier(), "one");
  window->toolbar()->items()[1]->qaction()->trigger();
  EXPECT_EQ(TestPage<2>::builds, 1);
  EXPECT_EQ(window->toolbar()->selectedItemIdentifier(), "two");
}

// Both pages are 420 wide, so the switch changes the height alone.
TEST_F(PreferencesWindowTest, TheHooksRunInOrderAndTheViewArrivesWhenTheResizeEnds) {
  TestPage<1>::configure("small", 1, {420, 150});
  TestPage<2>::configure("tall", 2, {420, 380});
  registerPages({TestPage<1>::className(), TestPage<2>::className()});
  auto window = PreferencesWindowController::build();
  window->showWindow();
  ASSERT_TRUE(settle(*window));
  // Taken after settling, so the first page's own resize is not part of the comparison.
  const QRect before = window->window()->geometry();
  events().clear();

  window->switchTabs(*window->toolbar()->items()[1]);
  ASSERT_NE(window->animation(), nullptr);
  EXPECT_EQ(window->animation()->duration(), 200);
  EXPECT_EQ(window->animation()->propertyName(), "geometry");
  // All three hooks run inside switchTabs(), before the loop gets a turn. The old view leaves
  // between the first and the second, and the new page has no parent until the resize is over.
  EXPECT_EQ(events(),
            (std::vector<std::string>{"small:willDisappear+view", "small:didDisappear", "tall:willAppear"}));
  EXPECT_EQ(window->currentVC()->view()->parentWidget(), nullptr);

  ASSERT_TRUE(settle(*window));
  EXPECT_EQ(events().back(), "tall:didAppear+view");
  EXPECT_EQ(window->window()->windowTitle(), QString::fromUtf8("Title tall \u2014 Orvalis Preferences"));
  EXPECT_EQ(events().size(), 4u);
  const QRect after = window->window()->geometry();
  // Grown downwards from the same top edge.
  EXPECT_EQ(after.top(), before.top());
  // The parts of the window outside the page are the same before and after, so the growth is just
  // the difference of the pages, 230.
  EXPECT_EQ(after.height() - before.height(), 380 - 150);
  EXPECT_EQ(window->currentVC()->view()->geometry(), QRect(0, 0, 420, 380));
}

// Page b is current when the second switch comes, so it gets its disappear hooks, but without
// "+view" and without a didAppear. The first resize must not deliver b's view later.
TEST_F(PreferencesWindowTest, ASwitchOvertakenBeforeItsResizeEndsNeverShowsItsPage) {
  TestPage<1>::configure("a", 1);
  TestPage<2>::configure("b", 2);
  TestPage<3>::configure("c", 3);
  registerPages({TestPage<1>::className(), TestPage<2>::className(), TestPage<3>::className()});
  auto window = PreferencesWindowController::build();
  ASSERT_TRUE(settle(*window));
  events().clear();
  window->switchTabs(*window->toolbar()->items()[1]);
  window->switchTabs(*window->toolbar()->items()[2]);
  ASSERT_TRUE(settle(*window));
  EXPECT_EQ(events(), (std::vector<std::string>{"a:willDisappear+view", "a:didDisappear", "b:willAppear",
                                                "b:willDisappear", "b:didDisappear", "c:willAppear",
                                                "c:didAppear+view"}));
  // Only c's view is left in the content view.
  EXPECT_EQ(window->contentView()->children().size(), 1u);
}

TEST_F(PreferencesWindowTest, WithoutACompletionCallbackTheViewArrivesAfterADelay) {
  // Only one field differs from the newest platform. It is set before the window is built, and
  // reset() at the end drops the override, which is global.
  PlatformInfo old = PlatformInfo::newest();
  old.coreFoundationVersionNumber = 635;
  PlatformInfo::override(old);
  TestPage<1>::configure("first", 1);
  TestPage<2>::configure("second", 2, {420, 300});
  registerPages({TestPage<1>::className(), TestPage<2>::className()});
  auto window = PreferencesWindowController::build();
  ASSERT_TRUE(settle(*window));
  events().clear();
  window->switchTabs(*window->toolbar()->items()[1]);
  // The animation's own state is watched below, because settle() would wait past the moment
  // between the end of the resize and the arrival of the view.
  QPropertyAnimation* animation = window->animation();
  ASSERT_NE(animation, nullptr);
  // The resize ends before the view comes.
  ASSERT_TRUE(test::runUiUntil([&] { return animation->state() == QAbstractAnimation::Stopped; }, 10));
  EXPECT_EQ(events().back(), "second:willAppear");
  ASSERT_TRUE(settle(*window));
  EXPECT_EQ(events().back(), "second:didAppear+view");
  PlatformInfo::reset();
}

// A page hidden by default gets no toolbar item at first.
TEST_F(PreferencesWindowTest, HiddenPagesAreShownAndHiddenByIdentifier) {
  TestPage<1>::configure("main", 1);
  TestPage<2>::configure("extra", 2, {400, 200}, true);
  TestPage<3>::configure("last", 3);
  registerPages({TestPage<1>::className(), TestPage<2>::className(), TestPage<3>::className()});
  auto window = PreferencesWindowController::build();
  EXPECT_EQ(window->toolbar()->itemIdentifiers(), (std::vector<std::string>{"main", "last"}));
  EXPECT_FALSE(window->identifierToToolbarItem().contains("extra"));

  window->showPageWithIdentifier("extra");
  // A page shown later goes to the end: "extra" has position 2 but follows "last" at 3.
  EXPECT_EQ(window->toolbar()->itemIdentifiers(), (std::vector<std::string>{"main", "last", "extra"}));
  // Showing a page that is already there, or one nobody knows, changes nothing.
  window->showPageWithIdentifier("extra");
  EXPECT_EQ(window->toolbar()->items().size(), 3u);
  window->showPageWithIdentifier("unknown");
  EXPECT_EQ(window->toolbar()->items().size(), 3u);

  window->hidePageWithIdentifier("last");
  EXPECT_EQ(window->toolbar()->itemIdentifiers(), (std::vector<std::string>{"main", "extra"}));
  // Coming back, the page is appended and does not return to its old place.
  window->showPageWithIdentifier("last");
  EXPECT_EQ(window->toolbar()->itemIdentifiers(), (std::vector<std::string>{"main", "extra", "last"}));
}

// A registered name without a class is skipped and does not stop the build. Page two has a class,
// but its name is registered too late for this window.
TEST_F(PreferencesWindowTest, PagesRegisteredAfterTheBuildChangeNothingAndUnknownClassesAreSkipped) {
  TestPage<1>::configure("one", 1);
  TestPage<2>::configure("two", 2);
  registerPages({"NoSuchPageClass", TestPage<1>::className()});
  auto window = PreferencesWindowController::build();
  registerPages({TestPage<2>::className()});
  EXPECT_EQ(window->orderedIdentifiers(), (std::vector<std::string>{"one"}));
  EXPECT_FALSE(window->identifierToVC().contains("two"));
}

// The height is the page's plus the chrome, the top stays, and x moves by half the change in
// width. Going from 600 to 400 wide moves x from 100 to 200; going from 400 to 500 moves it from
// 300 to 250.
TEST(PreferencesWindowFrame, TheNewFrameKeepsTheTopEdgeAndTheCentre) {
  struct Case {
    const char* label;
    QRect frame;
    // The height the window needs beyond its page.
    int chrome;
    QSize page;
    QRect expected;
  };
  const Case cases[] = {
      {.label = "taller grows down",
       .frame = {100, 50, 400, 260},
       .chrome = 60,
       .page = {400, 500},
       .expected = {100, 50, 400, 560}},
      {.label = "shorter shrinks up",
       .frame = {100, 50, 400, 560},
       .chrome = 60,
       .page = {400, 200},
       .expected = {100, 50, 400, 260}},
      {.label = "narrower stays centred",
       .frame = {100, 50, 600, 260},
       .chrome = 60,
       .page = {400, 200},
       .expected = {200, 50, 400, 260}},
      {.label = "wider spreads both ways",
       .frame = {300, 0, 400, 100},
       .chrome = 40,
       .page = {500, 60},
       .expected = {250, 0, 500, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PreferencesWindowController::newFrame(c.frame, c.chrome, c.page), c.expected) << c.label;
    // A pure function: the same answer every time.
    EXPECT_EQ(PreferencesWindowController::newFrame(c.frame, c.chrome, c.page),
              PreferencesWindowController::newFrame(c.frame, c.chrome, c.page));
  }
}

// Names may repeat and are kept in order. One unregisterController("X") has to remove both
// entries, or the list would not equal `before` at the end.
TEST(PreferencesRepositoryTest, KeepsRegistrationOrderAndUnregistersEveryEntry) {
  auto& repository = PreferencesRepository::instance();
  // The repository is shared and may already hold names, so the test compares with this copy and
  // not with an empty list.
  const auto before = repository.allControllers();
  repository.registerController("X");
  repository.registerController("Y");
  repository.registerController("X");
  std::vector<std::string> expected = before;
  expected.insert(expected.end(), {"X", "Y", "X"});
  EXPECT_EQ(repository.allControllers(), expected);
  repository.unregisterController("X");
  repository.unregisterController("Y");
  EXPECT_EQ(repository.allControllers(), before);
}

}  // namespace
}  // namespace orvalis
