#include <gtest/gtest.h>

#include <QByteArray>

#include "orvalis/Features.h"
#include "platform/ui/MediaKeyGrabber.h"
#include "platform/ui/UiTestEnvironment.h"

namespace orvalis {
namespace {

TEST(MediaKeyGrabberTest, TheXModifierStateBecomesShiftAndOptionOnly) {
  struct Case {
    uint16_t state;
    uint64_t flags;
  };
  // Shift 0x1, Lock 0x2, Control 0x4, Mod1 (Alt) 0x8, Mod2 (Num Lock) 0x10.
  const Case cases[] = {
      {0x00, 0},
      {0x01, MediaKeyGrabber::kShiftFlag},
      {0x08, MediaKeyGrabber::kOptionFlag},
      {0x09, MediaKeyGrabber::kShiftFlag | MediaKeyGrabber::kOptionFlag},
      {0x12, 0},  // the locks change nothing
      {0x1B, MediaKeyGrabber::kShiftFlag | MediaKeyGrabber::kOptionFlag},
      {0x04, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MediaKeyGrabber::modifierFlagsForState(c.state), c.flags) << "state " << c.state;
}

TEST(MediaKeyGrabberTest, WithoutX11NothingIsGrabbedAndTheReasonNamesThePlatform) {
  test::uiApplication();
  int calls = 0;
  MediaKeyGrabber grabber([&](int, bool, uint64_t) { ++calls; });
  EXPECT_FALSE(grabber.active());
  EXPECT_NE(grabber.problem().find(ORVALIS_HAVE_XCB ? "offscreen" : "xcb"), std::string::npos)
      << grabber.problem();
  // Events of the platform go past it untouched.
  int unused = 0;
  EXPECT_FALSE(grabber.nativeEventFilter(QByteArray("xcb_generic_event_t"), &unused, nullptr));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvalis
