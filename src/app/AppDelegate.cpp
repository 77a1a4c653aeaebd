#include "app/AppDelegate.h"

#include <cstdlib>
#include <filesystem>

#include "CoreAudioSupport/CoreAudioOutputAdvancedPreferences.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/services/Analytics.h"
#include "app/services/OrvalisLogger.h"
#include "app/services/OrvalisSettings.h"
#include "app/services/SingletonRepository.h"
#include "iTunesControl/iTunesAccessManager.h"
#include "orvalis/Features.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/info/PlatformInfo.h"
#if ORVALIS_HAVE_CURL
#include "app/AnalyticsFacade.h"
#endif

namespace orvalis {

AppDelegate::AppDelegate(UserDefaults& store, PluginManager& plugins, std::string processName)
    : store_(store), plugins_(plugins), processName_(std::move(processName)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::setUpLogFile() {
  std::error_code ec;
  const auto documents = documentsDirectory(/*create=*/true);
  if (documents) {
    const auto path = *documents / OrvalisLogger::kLogFileName;
    // A clean exit last time means its log is of no further use; after a
    // crash it is kept for the report.
    if (settings_->cleanExit() && std::filesystem::exists(path, ec)) std::filesystem::remove(path, ec);
    logger_->setPath(path.string());
  }
  // The flag describes the run that just ended; this run has not exited yet.
  settings_->setCleanExit(false);
  if (!logger_->hasFile()) systemLog(kNoLogPathMessage);
}

void AppDelegate::applicationDidFinishLaunching() {
  auto& registry = SingletonRepository::instance();
  settings_ = std::make_shared<OrvalisSettings>(store_, processName_);
  logger_ = std::make_shared<OrvalisLogger>();
  setUpLogFile();

  registry.registerInstanceForProtocol<Settings>(settings_);
  registry.registerInstanceForProtocol<OVLogger>(logger_);
#if ORVALIS_HAVE_CURL
  // Without the transport in the build there is no analytics service.
  registry.registerInstanceForProtocol<Analytics>(std::make_shared<AnalyticsFacade>(settings_));
#endif
  registry.registerInstanceForProtocol<OrvalisDelegate>(std::shared_ptr<OrvalisDelegate>(this, [](auto*) {}));

  OV_LOG("Orvalis started on %s", PlatformInfo::current().operatingSystemVersionString.c_str());
  if (const auto problem = store_.loadProblem(); !problem.empty()) OV_LOG("%s", problem.c_str());

  // Preferences objects register their defaults when first created, and
  // defaults registered after commitDefaults never take effect. The explicit
  // registration covers a second launch in one process (tests).
  const auto advanced = CoreAudioOutputAdvancedPreferences::instance();
  advanced->registerDefaults();
  advanced->registerService();
  CorePlayerPreferences::instance().registerDefaults();

  plugins_.loadPlugins();
  settings_->commitDefaults();
  plugins_.startPlugins();

  setEnabled(true);
  launched_ = true;

  if (const auto analytics = registry.instanceForProtocol<Analytics>())
    launchEventTimer_ =
        RunLoop::main().postAfter(kLaunchEventDelay, [analytics] { analytics->sendLaunchData(); });
}

void AppDelegate::applicationWillTerminate() {
  if (!launched_) return;
  launched_ = false;
  if (auto settings = SingletonRepository::instance().instanceForProtocol<Settings>()) {
    settings->setCleanExit(true);
    settings->synchronize();
  }
  plugins_.stopPlugins();
  plugins_.unloadPlugins();
  OV_LOG("Orvalis stopped");
  auto& registry = SingletonRepository::instance();
  registry.unregisterInstanceForProtocol<OrvalisDelegate>();
  if (launchEventTimer_) RunLoop::main().cancelTimer(*launchEventTimer_);
  // Its queue waits for a request in flight; that belongs before exit.
  registry.unregisterInstanceForProtocol<Analytics>();
}

void AppDelegate::setIsPlaying(bool playing) {
  if (playing == isPlaying_) return;
  isPlaying_ = playing;
  // While disabled the item shows the disabled glyph whatever plays.
  if (enabled_) configureStatusItem();
}

void AppDelegate::setSampleRate(int64_t rate) {
  if (rate == sampleRate_) return;
  sampleRate_ = rate;
  configureStatusItem();
}

void AppDelegate::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  configureStatusItem();
}

void AppDelegate::enableDisableAction() {
  if (enabled_) {
    setEnabled(false);
    plugins_.stopPlugins();
  } else {
    setEnabled(true);
    plugins_.startPlugins();
  }
  configureStatusItem();
}

void AppDelegate::configureStatusItem() {
  if (face_) face_->configureStatusItem(*this);
}

void AppDelegate::showDirectorySelector() {
  if (PlatformInfo::current().appKitVersionNumber < 1038) return;
  if (const auto access = SingletonRepository::instance().instanceForProtocol<iTunesAccessManager>())
    access->updateMusicDir();
}

bool AppDelegate::isSandboxed() const {
  return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr;
}

}  // namespace orvalis
