#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QSystemTrayIcon>

#include "app/AppDelegate.h"
#include "app/FakePlayerStatus.h"
#include "app/services/SingletonRepository.h"
#include "app/ui/StatusGlyph.h"
#include "app/ui/StatusItemController.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/StatusItem.h"
#include "platform/ui/UiTestEnvironment.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

constexpr int kSize = 22;

class StatusItemControllerTest : public ::testing::Test {
 protected:
  StatusItemControllerTest()
      : store_(dir_ / "defaults.json"), plugins_({}), app_(store_, plugins_, "Orvalis") {
    test::uiApplication();
    SingletonRepository::instance().registerInstanceForProtocol<PlayerStatus>(player_);
    controller_ = std::make_shared<StatusItemController>(item_);
    app_.setFace(controller_);
  }
  ~StatusItemControllerTest() override {
    SingletonRepository::instance().clear();
    QApplication::setPalette(original_);
  }

  // Plays at `rate` as the library-player side reports it.
  void play(int64_t rate) {
    player_->playing = true;
    player_->rate = rate;
    app_.setIsPlaying(true);
    app_.setSampleRate(rate);
  }
  QImage shown() { return item_.tray().icon().pixmap(kSize, kSize).toImage(); }
  static QColor at(const QImage& image, double x, double y) {
    return image.pixelColor(static_cast<int>(x * image.width()), static_cast<int>(y * image.height()));
  }
  // The centre is filled in both glyphs; this point only in the disabled one.
  static QColor centre(const QImage& image) { return at(image, 0.5, 0.5); }
  static QColor onTheBar(const QImage& image) { return at(image, 0.7, 0.7); }

  test::TempDir dir_;
  UserDefaults store_;
  PluginManager plugins_;
  AppDelegate app_;
  StatusItem item_;
  std::shared_ptr<test::FakePlayerStatus> player_ = std::make_shared<test::FakePlayerStatus>();
  std::shared_ptr<StatusItemController> controller_;
  const QPalette original_ = QApplication::palette();
};

TEST_F(StatusItemControllerTest, PlayingShowsTheEnabledGlyphInTheRatesColour) {
  app_.setEnabled(true);
  play(44100);
  EXPECT_EQ(centre(shown()), QColor(42, 75, 215));
  EXPECT_EQ(onTheBar(shown()).alpha(), 0);
  play(96000);
  EXPECT_EQ(centre(shown()), QColor(255, 205, 243));
  // Above full scale in the table, full intensity on the screen.
  play(384000);
  EXPECT_EQ(centre(shown()), QColor(255, 255, 51));
  // No colour for this rate: the plain one of the light appearance.
  play(705600);
  EXPECT_EQ(centre(shown()), QColor(0, 0, 0));
}

TEST_F(StatusItemControllerTest, DisablingShowsTheDisabledGlyphInThePlainColourWhilePlaying) {
  app_.setEnabled(true);
  play(44100);
  app_.setEnabled(false);
  const QImage image = shown();
  EXPECT_EQ(centre(image), QColor(0, 0, 0));
  EXPECT_EQ(onTheBar(image), QColor(0, 0, 0));
  EXPECT_FALSE(controller_->shownLook()->enabledGlyph);
}

TEST_F(StatusItemControllerTest, TheItemIsRedrawnOnlyWhenWhatItShowsChanges) {
  app_.setEnabled(true);
  play(44100);
  const uint64_t redraws = controller_->redraws();
  const uint64_t handed = item_.imageChanges();
  app_.setSampleRate(44100);
  app_.configureStatusItem();  // asked again with nothing changed
  EXPECT_EQ(controller_->redraws(), redraws);
  EXPECT_EQ(item_.imageChanges(), handed);
  // Disabled: a playing change is not even asked for.
  app_.setEnabled(false);
  const uint64_t disabledRedraws = controller_->redraws();
  app_.setIsPlaying(false);
  app_.setIsPlaying(true);
  EXPECT_EQ(controller_->redraws(), disabledRedraws);
  // A new rate while disabled is asked for, but the disabled glyph stays.
  player_->rate = 96000;
  app_.setSampleRate(96000);
  EXPECT_EQ(controller_->redraws(), disabledRedraws);
}

TEST_F(StatusItemControllerTest, TheDarkAppearanceDrawsWhiteWithAnOutlineAndFollowsAChange) {
  app_.setEnabled(true);
  EXPECT_EQ(centre(shown()), QColor(0, 0, 0));
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  QApplication::setPalette(dark);  // the theme changes: redrawn at once
  EXPECT_EQ(centre(shown()), QColor(255, 255, 255));
  EXPECT_TRUE(controller_->shownLook()->stroke);
  // The outline darkens the glyph's edge against the plain white fill.
  const QImage outlined = renderStatusGlyph(
      {.enabledGlyph = true, .foreground = {255, 255, 255}, .stroke = true}, QSize(200, 200));
  const QImage plain = renderStatusGlyph(
      {.enabledGlyph = true, .foreground = {255, 255, 255}, .stroke = false}, QSize(200, 200));
  const QPoint edge(100 + 91, 100);  // just inside the ring's outer edge
  EXPECT_LT(outlined.pixelColor(edge).lightness(), plain.pixelColor(edge).lightness());
}

TEST_F(StatusItemControllerTest, TheOpenMenuShowsTheHighlightedLook) {
  app_.setEnabled(true);  // not playing: plain black, outlined when highlighted
  const QImage image = item_.image().pixmap(kSize, kSize).toImage();
  const QImage highlighted = item_.alternateImage().pixmap(kSize, kSize).toImage();
  EXPECT_EQ(centre(highlighted), QColor(0, 0, 0));
  EXPECT_NE(image, highlighted);
}

}  // namespace
}  // namespace orvalis
