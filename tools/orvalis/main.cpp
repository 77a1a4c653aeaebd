// orvalis: the application. Without the status-bar interface in this build it
// runs headless: the launch sequence, then waits for SIGINT, SIGTERM or SIGHUP, then
// the shut-down sequence.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "app/AppDelegate.h"
#include "app/services/OrvalisLogger.h"
#include "app/services/OrvalisSettings.h"
#include "orvalis/Features.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/hal/HalDriver.h"
#if ORVALIS_HAVE_QT
#include "app/ui/TrayApplication.h"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: orvalis [--headless]\n"
    "\n"
    "Runs Orvalis: follows the library player and plays its tracks bit-perfectly\n"
    "on the output device.\n"
    "\n"
    "  --headless   run without the status-bar interface; stop with SIGINT, SIGTERM or SIGHUP\n"
    "  --help       show this text\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/orvalis/defaults.json (default ~/.config/orvalis).\n"
    "Log: Orvalis.log in the Documents folder ($XDG_DOCUMENTS_DIR, default ~/Documents).\n"
    "ORVALIS_CLOCK_SPEED=K runs the process clock K times faster (simulated devices).\n";

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--headless") {
      headless = true;
      continue;
    }
    std::fprintf(stderr, "orvalis: unknown option '%s' (see orvalis --help)\n", argv[i]);
    return 2;
  }

  // Signals are taken by one thread with sigwait, so none interrupts the
  // audio threads, and the shut-down runs on the main thread as usual.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (const auto problem = orvalis::HardwareServer::defaultDriverProblem(); !problem.empty())
    std::fprintf(stderr, "orvalis: %s\n", problem.c_str());

  if (!headless) {
#if ORVALIS_HAVE_QT
    if (const auto code = orvalis::runInTray(argc, argv, stopSignals)) return *code;
#else
    std::fputs("orvalis: this build has no status-bar interface; running headless\n", stderr);
#endif
  }

  auto& mainLoop = orvalis::RunLoop::main();
  orvalis::AppDelegate delegate(orvalis::UserDefaults::standard(), orvalis::PluginManager::instance(),
                                orvalis::OrvalisSettings::kApplicationName);
  mainLoop.post([&] {
    delegate.applicationDidFinishLaunching();
    // A log file that stops taking lines is said here too, once.
    if (const auto& logger = delegate.logger()) {
      if (logger->droppedLines() > 0)
        std::fprintf(stderr, "orvalis: the log file %s cannot be written: log lines are dropped from it\n",
                     logger->path().c_str());
      logger->setFailureReporter(
          [](const std::string& text) { std::fprintf(stderr, "orvalis: %s\n", text.c_str()); });
    }
    std::puts("orvalis: running; stop with SIGINT or SIGTERM");
    std::fflush(stdout);
  });

  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    mainLoop.post([&] {
      delegate.applicationWillTerminate();
      mainLoop.stop();
    });
  });
  mainLoop.run();
  signalWaiter.join();
  return 0;
}
