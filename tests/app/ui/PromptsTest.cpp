/*
 * Drives real Qt dialogs as a user would and checks what they show and answer. Alerts and open
 * panels block in a modal loop, so whenOpen is armed before the call and acts from inside that
 * loop. The DoP sheet returns at once and reports through a callback, so those tests press its
 * buttons or close it directly. The fixture starts the UI application first and clears the shared
 * sheet builder afterwards.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "app/ui/DSDDevicePromptSheet.h"
#include "app/ui/WindowPrompter.h"
#include "platform/ui/UiTestEnvironment.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

// Acts on the dialog once it is open, from within its modal loop.
void whenOpen(const std::function<QDialog*()>& dialog, std::function<void(QDialog&)> act) {
  // The timer lives on the heap because it must outlast this function, which returns before the
  // dialog opens. The callables are copied into it, but locals they capture by reference must live
  // until the blocking call returns.
  auto* poll = new QTimer();
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, dialog, act] {
    QDialog* open = dialog();
    // Early ticks may find no dialog, or one not yet visible; the timer keeps running until there
    // is one to act on.
    if (open == nullptr || !open->isVisible()) return;
    // Stopped before acting, so a later tick cannot act a second time. Deletion is deferred
    // because this code runs inside the timer's own signal.
    poll->stop();
    poll->deleteLater();
    act(*open);
  });
  poll->start();
}

class PromptsTest : public ::testing::Test {
 protected:
  PromptsTest() { test::uiApplication(); }
  // The builder is static and would otherwise carry over into later tests.
  ~PromptsTest() override { DSDDevicePromptWindowController::setBuilder(nullptr); }
};

TEST_F(PromptsTest, AnAlertShowsItsTitleAndTextAndReturnsOnceDismissed) {
  WindowPrompter prompter;
  QString title, text;
  whenOpen([&] { return prompter.openDialog(); },
           [&](QDialog& dialog) {
             auto& box = static_cast<QMessageBox&>(dialog);
             title = box.windowTitle();
             text = box.text();
             // The click ends the modal loop, which lets showAlert return.
             box.button(QMessageBox::Ok)->click();
           });
  prompter.showAlert("Orvalis", "The music directory was not accepted.");
  EXPECT_EQ(title, "Orvalis");
  EXPECT_EQ(text, "The music directory was not accepted.");
  EXPECT_EQ(prompter.openDialog(), nullptr);
}

TEST_F(PromptsTest, AnOpenPanelAnswersTheChosenEntryOnlyWhenItIsEnabled) {
  test::TempDir dir;
  // Both files exist, so the refusal of Other.xml comes from the panel's filter and not from a
  // missing file.
  for (const char* name : {"Library.xml", "Other.xml"}) std::ofstream(dir.path() / name) << "<plist/>";
  struct Case {
    const char* choose;
    bool accept;
    std::optional<fs::path> answer;
  };
  const std::vector<Case> cases = {
      {"Library.xml", true, dir.path() / "Library.xml"},
      {"Other.xml", true, std::nullopt},  // typed past the greying
      {"Library.xml", false, std::nullopt},
  };
  for (const Case& c : cases) {
    WindowPrompter prompter;
    UserPrompter::OpenPanel panel{
        .title = "Open the current iTunes Library",
        .chooseFiles = true,
        .start = dir.path() / "Library.xml",
        .shouldEnable = [](const fs::path& p) { return p.filename() == "Library.xml"; }};
    QString title, directory;
    whenOpen([&] { return prompter.openDialog(); },
             [&](QDialog& dialog) {
               auto& files = static_cast<QFileDialog&>(dialog);
               title = files.windowTitle();
               directory = files.directory().absolutePath();
               // As the user types the name (the greyed list takes no click).
               auto* name = files.findChild<QLineEdit*>("fileNameEdit");
               ASSERT_NE(name, nullptr);
               name->setText(QString::fromUtf8(c.choose));
               // Accepting returns the path just if shouldEnable allows it; rejecting gives no
               // path even for Library.xml.
               QDialog& plain = files;  // the dialog's own buttons: public slots
               c.accept ? plain.accept() : plain.reject();
             });
    EXPECT_EQ(prompter.runOpenPanel(panel), c.answer) << c.choose << " " << c.accept;
    EXPECT_EQ(title, "Open the current iTunes Library");
    EXPECT_EQ(directory.toStdString(), fs::canonical(dir.path()).string());
  }
}

TEST_F(PromptsTest, TheDoPQuestionIsASheetOfItsParentsWindowAnsweringOneOrZero) {
  // Makes build() produce the sheet type that the cast below relies on.
  DSDDevicePromptSheet::install();
  QWidget window;
  window.show();
  // The sheet is asked for on a child widget, yet must attach to the top-level window around it.
  auto* inside = new QWidget(&window);
  for (const bool yes : {true, false}) {
    const auto prompt = DSDDevicePromptWindowController::build();
    ASSERT_NE(prompt, nullptr);
    auto& sheet = static_cast<DSDDevicePromptSheet&>(*prompt);
    std::vector<int64_t> answers;
    prompt->beginSheet(std::any(inside), "Orvalis Sim Reference DAC",
                       [&](int64_t code) { answers.push_back(code); });
    ASSERT_NE(sheet.dialog(), nullptr);
    EXPECT_TRUE(sheet.dialog()->isVisible());
    EXPECT_EQ(sheet.dialog()->parentWidget(), &window);
    EXPECT_EQ(sheet.dialog()->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet.dialog()->findChild<QLabel*>()->text().contains("Orvalis Sim Reference DAC"));
    // No is the default button, so pressing Enter would answer 0.
    EXPECT_TRUE(sheet.noButton()->isDefault());
    (yes ? sheet.yesButton() : sheet.noButton())->click();
    // Comparing the whole vector also catches a callback that runs twice.
    EXPECT_EQ(answers, std::vector<int64_t>{yes ? int64_t(1) : int64_t(0)});
    EXPECT_EQ(sheet.dialog(), nullptr);
  }
}

// An empty parent leaves the sheet without a window to block, so it blocks the whole application
// instead.
TEST_F(PromptsTest, AFreeSheetIsModalToTheApplicationAndClosingItAnswersNothing) {
  DSDDevicePromptSheet sheet;
  int answers = 0;
  sheet.beginSheet(std::any(), "DAC", [&](int64_t) { ++answers; });
  ASSERT_NE(sheet.dialog(), nullptr);
  EXPECT_EQ(sheet.dialog()->parentWidget(), nullptr);
  EXPECT_EQ(sheet.dialog()->windowModality(), Qt::ApplicationModal);
  sheet.close();
  // The condition is always false, so the event loop runs for the full time given and a late
  // answer would be counted.
  test::runUiUntil([] { return false; }, 0.05);
  EXPECT_EQ(sheet.dialog(), nullptr);
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace orvalis
