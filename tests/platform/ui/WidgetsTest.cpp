/*
 * Checks alerts, sheets, folder panels, styled text, the light or dark appearance and window
 * controllers against real Qt widgets. Modal calls block the test, so the press or the accept is
 * queued on a zero timer beforehand and runs inside the dialog's own event loop. Sheets return at
 * once and report through a completion, which the tests trigger directly or wait for with
 * runUiUntil.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTimer>

#include "platform/ui/Appearance.h"
#include "platform/ui/AttributedString.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/UiTestEnvironment.h"
#include "platform/ui/WindowController.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

class WidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::uiApplication(); }

  // Presses the alert's button of that title once it is open.
  static void pressWhenShown(const QString& title) {
    // The title is captured by value because this function has returned by the time the timer
    // fires. Each firing looks through the visible message boxes and queues another try if no
    // button matched, so the title must equal the button's text exactly.
    QTimer::singleShot(0, [title] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible()) continue;
        for (QAbstractButton* button : box->buttons())
          if (button->text() == title) return button->click();
      }
      pressWhenShown(title);  // not shown yet
    });
  }
};

TEST_F(WidgetsTest, AnAlertAnswersTheIndexOfThePressedButton) {
  Alert alert;
  alert.messageText = "Use this device for DSD?";
  alert.addButtonWithTitle("Yes");
  alert.addButtonWithTitle("No");
  alert.addButtonWithTitle("Ask Later");
  // Must come before runModal, which does not return until a button is pressed.
  pressWhenShown("No");
  EXPECT_EQ(alert.runModal(), kAlertSecondButtonReturn);
  pressWhenShown("Ask Later");
  EXPECT_EQ(alert.runModal(), kAlertThirdButtonReturn);
}

TEST_F(WidgetsTest, ASheetIsModalToItsWindowAndHandsBackItsReturnCode) {
  QWidget window;
  window.show();
  QDialog sheet;
  int answered = -1;
  int calls = 0;
  beginSheet(&window, &sheet, [&](int code) {
    answered = code;
    ++calls;
  });
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet.parentWidget(), &window);
  // The completion runs before endSheet returns: the answer is checked with no event loop in
  // between.
  endSheet(&sheet, 7);
  EXPECT_EQ(answered, 7);
  // A second run of the same dialog does not call the first completion again.
  sheet.open();
  sheet.done(3);
  EXPECT_EQ(calls, 1);
  sheet.setParent(nullptr);
}

TEST_F(WidgetsTest, AnAlertAsASheetCallsItsCompletionWithTheButton) {
  QWidget window;
  window.show();
  Alert alert;
  alert.addButtonWithTitle("OK");
  alert.addButtonWithTitle("Cancel");
  // Zero stands for no answer yet, which works because the expected return code is not zero.
  int answered = 0;
  // Does not block, so the press can be queued afterwards; runUiUntil then turns the loop that
  // delivers it.
  alert.beginSheetModalForWindow(&window, [&](int code) { answered = code; });
  pressWhenShown("Cancel");
  EXPECT_TRUE(test::runUiUntil([&] { return answered != 0; }));
  EXPECT_EQ(answered, kAlertSecondButtonReturn);
}

TEST_F(WidgetsTest, AnOpenPanelForFoldersAnswersTheChosenFolder) {
  test::TempDir dir;
  OpenPanel panel;
  panel.canChooseFiles = false;
  panel.canChooseDirectories = true;
  panel.directory = dir.path().string();
  panel.prompt = "Choose";
  // Looks the dialog up when the timer fires, inside runModal. A failed ASSERT here leaves the
  // lambda, not the test.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(panel.dialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    // QFileDialog::accept is protected, while QDialog's is public; the call is virtual and still
    // reaches the file dialog's version.
    static_cast<QDialog*>(dialog)->accept();
  });
  ASSERT_EQ(panel.runModal(), kModalResponseOK);
  ASSERT_EQ(panel.paths().size(), 1u);
  // Canonical paths are compared because the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(QDir(QString::fromStdString(panel.paths()[0])).canonicalPath(),
            QDir(QString::fromStdString(dir.path().string())).canonicalPath());

  QTimer::singleShot(0, [&] { panel.dialog()->reject(); });
  EXPECT_EQ(panel.runModal(), kModalResponseCancel);
}

TEST_F(WidgetsTest, AHyperlinkCarriesItsLinkColourAndUnderlineOverTheWholeText) {
  const auto link = AttributedString::hyperlinkFromString("example.org", "http://example.org/");
  ASSERT_EQ(link.runs().size(), 1u);
  const auto& run = link.runs()[0];
  EXPECT_EQ(run.text, "example.org");
  EXPECT_EQ(run.link, "http://example.org/");
  EXPECT_EQ(run.foreground, QColor(Qt::blue));
  EXPECT_EQ(run.underlineStyle, 1);

  AttributedString text("Made by <A&B> (");
  // Quotes in both the text and the address: an unescaped one in the address would end the href
  // attribute early.
  text.append(AttributedString::hyperlinkFromString("x\"y", "http://x/?a=\"1\""));
  text.append(AttributedString(")"));
  EXPECT_EQ(text.string(), "Made by <A&B> (x\"y)");
  const QString html = text.toHtml();
  EXPECT_TRUE(html.contains("&lt;A&amp;B&gt;"));
  EXPECT_TRUE(html.contains("href=\"http://x/?a=&quot;1&quot;\""));
  EXPECT_FALSE(html.contains("<A&B>"));
}

TEST_F(WidgetsTest, TheAppearanceFollowsThePlatformPalette) {
  // The palette belongs to the whole application, so it is put back before the test ends, or later
  // tests would see the dark one.
  const QPalette original = QApplication::palette();
  int changes = 0;
  auto observation = Appearance::observe([&] { ++changes; });
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  QApplication::setPalette(dark);
  EXPECT_TRUE(Appearance::isDark());
  // At least one: the number of notifications for a single palette change is left open.
  EXPECT_GE(changes, 1);
  QApplication::setPalette(original);
  EXPECT_FALSE(Appearance::isDark());
  // Dropping the handle ends the observation, so the two palette changes that follow must leave
  // the count as it was.
  observation.reset();
  const int seen = changes;
  QApplication::setPalette(dark);
  QApplication::setPalette(original);
  EXPECT_EQ(changes, seen);
}

// Counts the calls of the two loading hooks, to show that the window is built on demand and kept
// for the second showWindow.
class CountingController final : public WindowController {
 public:
  CountingController() : WindowController("Counting") {}
  int loads = 0;
  int didLoads = 0;

 protected:
  std::unique_ptr<QWidget> loadWindow() override {
    ++loads;
    return std::make_unique<QWidget>();
  }
  void windowDidLoad() override { ++didLoads; }
};

TEST_F(WidgetsTest, AWindowControllerBuildsItsWindowOnceOnFirstUse) {
  CountingController controller;
  EXPECT_FALSE(controller.isWindowLoaded());
  controller.showWindow();
  controller.showWindow();
  EXPECT_TRUE(controller.window()->isVisible());
  EXPECT_EQ(controller.window()->objectName(), "Counting");
  EXPECT_EQ(controller.loads, 1);
  EXPECT_EQ(controller.didLoads, 1);
  // Closing hides the window, yet window() must still answer a widget afterwards.
  controller.close();
  EXPECT_FALSE(controller.window()->isVisible());
}

}  // namespace
}  // namespace orvalis
