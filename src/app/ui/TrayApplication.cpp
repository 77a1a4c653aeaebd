#include "app/ui/TrayApplication.h"

#include <pthread.h>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>
#include <thread>

#include "app/AppDelegate.h"
#include "app/ApplicationInfo.h"
#include "app/services/OrvalisSettings.h"
#include "app/ui/StatusGlyph.h"
#include "app/ui/StatusMenu.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "preferences/PreferencePages.h"

namespace orvalis {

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
  app->setWillTerminate([&] { delegate.applicationWillTerminate(); });
  RunLoop::main().post([&] {
    delegate.applicationDidFinishLaunching();
    face->show();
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
  delegate.setFace(nullptr);
  face.reset();
  app.reset();
  return code;
}

}  // namespace orvalis
