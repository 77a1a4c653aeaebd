#include "app/ui/TrayApplication.h"

#include <pthread.h>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>
#include <thread>

#include "app/AppDelegate.h"
#include "app/ApplicationInfo.h"
#include "app/MediaKeys.h"
#include "app/services/OVLogger.h"
#include "app/services/OrvalisLogger.h"
#include "app/services/OrvalisSettings.h"
#include "app/ui/DSDDevicePromptSheet.h"
#include "app/ui/StatusGlyph.h"
#include "app/ui/StatusMenu.h"
#include "app/ui/WindowPrompter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/MediaKeyGrabber.h"
#include "preferences/PreferencePages.h"

namespace orvalis {
namespace {

static_assert(MediaKeyGrabber::kVolumeUpCode == MediaKeys::kVolumeUp &&
              MediaKeyGrabber::kVolumeDownCode == MediaKeys::kVolumeDown &&
              MediaKeyGrabber::kMuteCode == MediaKeys::kMute &&
              MediaKeyGrabber::kShiftFlag == MediaKeys::kShiftFlag &&
              MediaKeyGrabber::kOptionFlag == MediaKeys::kOptionFlag);

// A log file that stops taking lines is said on stderr too, once, as the
// headless run does.
void reportLogFailures(const AppDelegate& delegate) {
  const auto& logger = delegate.logger();
  if (!logger) return;
  if (logger->droppedLines() > 0)
    std::fprintf(stderr, "orvalis: the log file %s cannot be written: log lines are dropped from it\n",
                 logger->path().c_str());
  logger->setFailureReporter(
      [](const std::string& text) { std::fprintf(stderr, "orvalis: %s\n", text.c_str()); });
}

}  // namespace

std::optional<int> runInTray(int& argc, char** argv, const sigset_t& stopSignals) {
  if (!Application::hasDisplay()) {
    std::fputs("orvalis: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); running headless\n",
               stderr);
    return std::nullopt;
  }
  auto app = std::make_unique<Application>(argc, argv, ApplicationInfo::kName);
  if (!app->hasStatusBar()) {
    std::fputs("orvalis: no tray on this desktop to show the status item in; running headless\n", stderr);
    return std::nullopt;
  }

  // The application's icon, as About shows it: every window and the
  // preferences' Sound page carry it.
  const StatusItemLook look{.enabledGlyph = true, .foreground = *rateColour(44100), .stroke = false};
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(renderStatusGlyph(look, QSize(64, 64)))));
  installPreferencePages();
  auto& store = UserDefaults::standard();
  AppDelegate delegate(store, PluginManager::instance(), OrvalisSettings::kApplicationName);
  auto face = std::make_shared<StatusMenu>(delegate, store, OrvalisSettings::kApplicationName);
  delegate.setFace(face);
  std::unique_ptr<MediaKeyGrabber> mediaKeys;
  // Questions to the user are windows here: alerts, open panels, the DoP sheet.
  UserPrompter::install(std::make_shared<WindowPrompter>());
  DSDDevicePromptSheet::install();
  app->setWillTerminate([&] {
    mediaKeys.reset();
    delegate.applicationWillTerminate();
  });
  RunLoop::main().post([&] {
    delegate.applicationDidFinishLaunching();
    reportLogFailures(delegate);
    face->show();
    mediaKeys = std::make_unique<MediaKeyGrabber>(
        [](int code, bool keyDown, uint64_t flags) { MediaKeys::mediaKeyEvent(code, keyDown, flags); });
    if (!mediaKeys->active()) {
      // Said once; the application goes on without them.
      OV_LOG("Media keys: %s", mediaKeys->problem().c_str());
      std::fprintf(stderr, "orvalis: %s\n", mediaKeys->problem().c_str());
    }
    std::puts("orvalis: running in the tray; quit from its menu, or with SIGINT or SIGTERM");
    std::fflush(stdout);
  });

  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    RunLoop::main().post([&] { app->terminate(); });
  });
  const int code = app->run();
  // After a quit from the menu the waiter still waits: wake it.
  app->terminate();
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  // Whatever the waiter posted meets a terminated application.
  RunLoop::main().runPending();
  mediaKeys.reset();
  DSDDevicePromptWindowController::setBuilder(nullptr);
  UserPrompter::install(nullptr);
  delegate.setFace(nullptr);
  face.reset();
  app.reset();
  return code;
}

}  // namespace orvalis
