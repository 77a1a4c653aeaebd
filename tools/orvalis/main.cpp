// orvalis: the application. Without the status-bar interface in this build it
// runs headless: the launch sequence, then waits for SIGINT, SIGTERM or SIGHUP, then
// the shut-down sequence.
#include <pthread.h>
#include <unistd.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "CaptureCheck.h"
#include "CaptureSink.h"
#include "CoreAudioSupport/AudioDevice.h"
#include "FollowDemo.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/AppDelegate.h"
#include "app/services/OrvalisLogger.h"
#include "app/services/OrvalisSettings.h"
#include "iTunesControl/AbstractiTunesMonitor.h"
#include "orvalis/Features.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sandbox/Sandbox.h"
#include "platform/hal/HalDriver.h"
#include "platform/hal/simulated/AudioSink.h"
#include "platform/hal/simulated/SimulatedDriver.h"
#if ORVALIS_HAVE_QT
#include "app/ui/TrayApplication.h"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: orvalis [--headless] [--device UID] [--capture OUT.wav] [--fast | --speed K]\n"
    "               [--set KEY=VALUE]...\n"
    "       orvalis --demo [--fast] [--capture OUT.wav] [--demo-album DIR]\n"
    "\n"
    "Runs Orvalis: follows the library player and plays its tracks bit-perfectly\n"
    "on the output device.\n"
    "\n"
    "  --headless       run without the status-bar interface; stop with SIGINT, SIGTERM or SIGHUP;\n"
    "                   prints one line per thing it makes the player do\n"
    "  --device UID     play on this device\n"
    "  --capture FILE   write what the simulated device received to a WAV file at quit,\n"
    "                   and print its sound digest\n"
    "  --speed K        run the process clock K times faster (simulated devices; start\n"
    "                   orvalis-sim-player with the same --speed)\n"
    "  --fast           the same with K = 8\n"
    "  --set KEY=VALUE  a setting for this run only; VALUE is JSON when it parses, else a string\n"
    "  --demo           start the simulated library player on a generated album, play it there\n"
    "                   from its first track (a seek and a pause on the way) while Orvalis\n"
    "                   follows it on the simulated device, and say whether the device\n"
    "                   received exactly the frames followed\n"
    "  --demo-album DIR write the demo's album and library into DIR and keep them\n"
    "  --answer-panel PATH|cancel\n"
    "                   headless, the answer to the next open panel (the music folder, the\n"
    "                   library file); repeat for more panels; panels beyond them are\n"
    "                   cancelled. Alerts and panels are written to stderr\n"
    "  --help           show this text\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/orvalis/defaults.json (default ~/.config/orvalis).\n"
    "Log: Orvalis.log in the Documents folder ($XDG_DOCUMENTS_DIR, default ~/Documents).\n"
    "ORVALIS_CLOCK_SPEED=K runs the process clock K times faster (simulated devices).\n"
    "\n"
    "Exit status: 0 done (with --demo: bit-perfect), 1 a failure, 2 bad arguments; with --demo,\n"
    "3 the device did not receive exactly the frames followed, 4 every frame arrived but\n"
    "with dropouts; 128+N stopped by signal N before the demo's end.\n";

// The clock speed --fast picks, as orvalis-play's.
constexpr double kFastSpeed = 8.0;

using orvalis::play::CaptureSink;

// After the shut-down: the capture written, its digest printed.
int finishCapture(const std::shared_ptr<orvalis::SimulatedDriver>& simulated,
                  std::optional<orvalis::AudioObjectID> captured, std::shared_ptr<CaptureSink>& capture) {
  // A null capture means none was asked for or no device was found to attach it to. Neither counts
  // as a failure here, so the status stays 0.
  if (!capture) return 0;
  // The sink is detached first so that the driver gives up its reference. The wait below then
  // watches use_count fall to 1, the caller's own pointer. That works because capture comes in by
  // reference: a copy would hold the count at 2 or more and the loop would run its full 500 x 10
  // ms, about 5 seconds.
  if (simulated && captured) simulated->setSink(*captured, nullptr);
  // The I/O thread hands its last cycle over after the callback: wait until it let go.
  for (int i = 0; capture.use_count() > 1 && i < 500; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The file is ended before ok() is asked, so a failure while finishing it is reported too. A
  // failed write returns 1 before the digest is reached.
  if (auto* file = capture->file()) {
    file->end();
    for (const auto& f : file->files()) std::printf("capture written to %s\n", f.string().c_str());
    if (!file->ok()) {
      std::fprintf(stderr, "orvalis: the capture could not be written: %s\n", file->error().c_str());
      return 1;
    }
  }
  // The digest is computed from the segments held in memory, not from the WAV file. If any bytes
  // were dropped there, it would cover only part of the sound and could not be compared with
  // another run, so nothing is printed; the status is still 0.
  if (capture->memory().droppedBytes() == 0)
    std::printf("sound digest: %016llx (equal whenever the device received the same sound)\n",
                static_cast<unsigned long long>(orvalis::play::soundDigest(capture->memory().segments())));
  return 0;
}

}  // namespace

// The order of the stages matters: options are parsed, stop signals blocked, the demo prepared,
// settings overridden, and only then is the delegate built and the loop run. Failures before the
// loop leave with 1 or 2; after it the status comes from the capture, or from the demo when there
// is one.
int main(int argc, char** argv) {
  using nlohmann::json;
  bool headless = false;
  bool demoRun = false;
  bool runOptions = false;
  double speed = 1.0;
  std::optional<std::string> device, capturePath, demoAlbum;
  std::vector<std::pair<std::string, json>> sets;
  std::vector<std::filesystem::path> panelAnswers;
  // Ends the process with status 2 and does not return. Callers rely on that: they carry on with
  // the next statement as if the argument were good.
  const auto usageError = [](const std::string& problem) {
    std::fprintf(stderr, "orvalis: %s (see orvalis --help)\n", problem.c_str());
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the following argument and moves the loop index past it, so it must be called once per
    // option. The next word is taken whatever it looks like: "--device --fast" names a device
    // "--fast".
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--demo") {
      demoRun = true;
    } else if (arg == "--answer-panel") {
      const std::string answer = value();
      panelAnswers.emplace_back(answer == "cancel" ? std::string() : answer);
    } else if (arg == "--demo-album") {
      demoAlbum = value();
    } else if (arg == "--device") {
      device = value();
    } else if (arg == "--capture") {
      capturePath = value();
    } else if (arg == "--fast") {
      // Shares one variable with --speed, so the last of the two wins: "--fast --speed 2" runs at
      // 2.
      speed = kFastSpeed;
    } else if (arg == "--speed") {
      const std::string text = value();
      char* end = nullptr;
      speed = std::strtod(text.c_str(), &end);
      // The end pointer rejects empty text and trailing characters such as "2x". Writing !(speed >
      // 0) rather than speed <= 0 also rejects NaN, which fails every comparison; infinity fails
      // the upper bound.
      if (end == text.c_str() || *end != '\0' || !(speed > 0) || speed > 4096)
        usageError("--speed takes a number above 0 and at most 4096, not '" + text + "'");
    } else if (arg == "--set") {
      const std::string text = value();
      const auto eq = text.find('=');
      // Only the first '=' splits, so "a=b=c" sets a to "b=c". An empty value is allowed, an empty
      // key is not.
      if (eq == std::string::npos || eq == 0) usageError("--set takes KEY=VALUE, not '" + text + "'");
      const std::string raw = text.substr(eq + 1);
      // With exceptions turned off, a parse failure gives a discarded value instead of throwing.
      // So "n=5" stores the number 5, "n=true" a boolean, and "n=abc" falls back to the string
      // "abc". To force the string 5, the value must carry its own JSON quotes.
      json parsed = json::parse(raw, nullptr, false);
      sets.emplace_back(text.substr(0, eq), parsed.is_discarded() ? json(raw) : parsed);
    } else {
      usageError("unknown option '" + std::string(arg) + "'");
    }
    runOptions = runOptions || arg != "--headless";
  }
  // Every option accepted by the loop implies a headless run, so the status-bar interface is tried
  // only when the program is started without arguments.
  if (runOptions && !headless) headless = true;
  if (demoAlbum && !demoRun) usageError("--demo-album goes with --demo");
  orvalis::HeadlessPrompter::setStartupAnswers(panelAnswers);

  // Signals are taken by one thread with sigwait, so none interrupts the
  // audio threads, and the shut-down runs on the main thread as usual.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // A new thread inherits the mask of the one that creates it, so this must stay ahead of anything
  // that may start threads. While blocked, a stop signal stays pending until sigwait collects it,
  // so one that arrives during start-up is not lost.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::optional<orvalis::demo::FollowDemo> demo;
  if (demoRun) {
    demo.emplace();
    if (!demo->prepare(argv[0], speed, demoAlbum)) return 1;
    // The demo fills in only what the command line left open; an explicit --device or --capture is
    // kept.
    if (!device) device = "orvalis-sim-dac";
    if (!capturePath) capturePath = demo->captureFile().string();
  }

  if (const auto problem = orvalis::HardwareServer::defaultDriverProblem(); !problem.empty())
    std::fprintf(stderr, "orvalis: %s\n", problem.c_str());

  if (!headless) {
#if ORVALIS_HAVE_QT
    // A returned code ends the program here. An empty result falls through to the headless run
    // below.
    if (const auto code = orvalis::runInTray(argc, argv, stopSignals)) return *code;
#else
    std::fputs("orvalis: this build has no status-bar interface; running headless\n", stderr);
#endif
  }

  auto& store = orvalis::UserDefaults::standard();
  const std::string prefix = orvalis::OrvalisSettings::kApplicationName;
  // These overrides go in before the delegate is built on the same store. --device is written
  // after them, so it wins over a --set of the same key.
  for (const auto& [key, value] : sets) store.setVolatileObject(value, prefix + key);
  if (device)
    store.setVolatileObject(*device,
                            prefix + std::string(orvalis::CorePlayerPreferences::kOutputDeviceUIDKey));
  // Null when the driver in use is not the simulated one; the checks below and the capture depend
  // on this.
  const auto simulated =
      std::dynamic_pointer_cast<orvalis::SimulatedDriver>(orvalis::HardwareServer::driver());
  if (speed != 1.0 && !simulated) usageError("--speed and --fast need the simulated devices");
  if (capturePath && !simulated) usageError("--capture needs the simulated devices");
  orvalis::ProcessClock::setSpeed(speed);

  orvalis::AbstractiTunesMonitor::setEventListener([&demo](const std::string& line) {
    if (demo) demo->noteEvent(line);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });

  auto& mainLoop = orvalis::RunLoop::main();
  orvalis::AppDelegate delegate(store, orvalis::PluginManager::instance(),
                                orvalis::OrvalisSettings::kApplicationName);
  std::shared_ptr<CaptureSink> capture;
  std::optional<orvalis::AudioObjectID> captured;
  // Queued before the signal thread exists, so the launch is posted ahead of the shut-down even
  // when a signal is already pending.
  mainLoop.post([&] {
    delegate.applicationDidFinishLaunching();
    if (simulated && capturePath) {
      auto& repository = orvalis::OutputDeviceRepository::instance();
      const auto audio = std::dynamic_pointer_cast<orvalis::AudioDevice>(
          device ? repository.configuredDevice() : repository.currentDevice());
      // The cast gives null both for no device and for one of another type. The run goes on
      // without a capture.
      if (!audio) {
        std::fprintf(stderr, "orvalis: --capture: no simulated output device to capture\n");
      } else {
        capture = std::make_shared<CaptureSink>(*capturePath);
        simulated->setSink(audio->deviceId(), capture);
        captured = audio->deviceId();
      }
    }
    // A log file that stops taking lines is said here too, once.
    if (const auto& logger = delegate.logger()) {
      // Lines lost before the reporter is installed would otherwise go unmentioned, so the count
      // is checked first.
      if (logger->droppedLines() > 0)
        std::fprintf(stderr, "orvalis: the log file %s cannot be written: log lines are dropped from it\n",
                     logger->path().c_str());
      logger->setFailureReporter(
          [](const std::string& text) { std::fprintf(stderr, "orvalis: %s\n", text.c_str()); });
    }
    std::puts("orvalis: running; stop with SIGINT or SIGTERM");
    std::fflush(stdout);
    // At the album's end the demo stops the run as a signal would.
    if (demo) demo->start(captured, [] { ::kill(::getpid(), SIGTERM); });
  });

  int received = 0;
  std::thread signalWaiter([&] {
    sigwait(&stopSignals, &received);
    // The shut-down is posted rather than called here, which keeps the delegate on the main
    // thread. The loop is stopped only after the delegate has terminated.
    mainLoop.post([&] {
      delegate.applicationWillTerminate();
      mainLoop.stop();
    });
  });
  mainLoop.run();
  // The join makes the signal number safe to read below, and a thread still joinable when
  // destroyed would end the process.
  signalWaiter.join();
  const int status = finishCapture(simulated, captured, capture);
  // The demo gets the capture, which may be null, the capture's status and the signal number, and
  // decides the exit status from them.
  return demo ? demo->finish(capture.get(), status, received) : status;
}
