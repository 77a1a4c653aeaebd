#include "platform/ui/UiTestEnvironment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdlib>
#include <memory>

namespace orvalis::test {
namespace {

std::unique_ptr<Application> gApplication;

class UiEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // The registration sets the offscreen platform; a run by hand may not.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    gApplication = std::make_unique<Application>(argc, argv, "Orvalis");
  }
  void TearDown() override { gApplication.reset(); }
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

}  // namespace

Application& uiApplication() {
  return *gApplication;
}

bool runUiUntil(const std::function<bool()>& done, double seconds) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done() && elapsed.elapsed() < seconds * 1000) {
    // Blocks until an event arrives, at most 20 ms, so `done` is looked at.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return done();
}

}  // namespace orvalis::test
