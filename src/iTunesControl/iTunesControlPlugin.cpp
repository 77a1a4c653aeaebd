/*
 * Starts and stops the monitor that follows the library player, and obtains read access to the
 * user's music folder. Loading tries to restore a stored grant; starting creates one of two
 * monitors, which stopping cancels and waits for. Access runs from acquireAccessToMusic, which
 * finds the folder, through finish, which tests whether it is readable, to
 * acquireBookmarkForLibrary when the user must be asked. The outcome comes back through a
 * ResultBlock, and the flag and bookmark are kept in iTunesPreferences.
 */
#include "iTunesControl/iTunesControlPlugin.h"

#include <unistd.h>

#include "CorePlayer/AudioOutput.h"
#include "CorePlayer/records/FileURL.h"
#include "app/services/OVLogger.h"
#include "app/services/OrvalisDelegate.h"
#include "app/services/SingletonRepository.h"
#include "iTunesControl/ITMediaProvider.h"
#include "iTunesControl/iTunesMinimalMonitor.h"
#include "iTunesControl/iTunesPreferences.h"
#include "iTunesControl/iTunesStandardMonitor.h"
#include "platform/info/PlatformInfo.h"
#include "platform/scripting/ScriptingController.h"
#include "preferences/PreferencePageNames.h"
#include "preferences/PreferencesRepository.h"

namespace orvalis {

namespace {

constexpr std::chrono::seconds kMonitorExitWait{30};

bool readable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

// Accepts a file URL or a plain path: text from which filePathFromURL gets no path is returned
// unchanged.
std::string pathOf(const std::string& folderURL) {
  const auto path = filePathFromURL(folderURL);
  return path.empty() ? folderURL : path;
}

}  // namespace

iTunesControlPlugin::iTunesControlPlugin(std::shared_ptr<UserPrompter> prompter,
                                         std::shared_ptr<ITMediaProvider> provider)
    : prompter_(prompter ? std::move(prompter) : UserPrompter::installed()),
      provider_(provider ? std::move(provider) : ITMediaProvider::instance()) {}

iTunesControlPlugin::~iTunesControlPlugin() = default;

void iTunesControlPlugin::onLoad() {
  ScriptingControllerRegistry::instance().loadBundleScripts();
  // The plugin outlives its registration: the manager owns it, the registry
  // only points at it.
  SingletonRepository::instance().registerInstanceForProtocol<iTunesAccessManager>(
      std::shared_ptr<iTunesAccessManager>(static_cast<iTunesAccessManager*>(this), [](auto*) {}));
  PreferencesRepository::instance().registerController(preference_pages::kiTunes);
  if (provider_) provider_->loadITLibrary();
  if (PlatformInfo::current().systemVersion.atLeast(10, 7)) restoreGrant();
}

void iTunesControlPlugin::onStart() {
  // The player registers its facades when first made; the monitor finds them there.
  AudioOutput::instance();
  // The setting is read once here, so a change to it takes effect at the next onStart. The
  // standard monitor starts its thread in its constructor, so whatever that thread needs must be
  // ready before this point.
  std::shared_ptr<AbstractiTunesMonitor> monitor;
  if (iTunesPreferences::instance().minimizeiTunesInteraction())
    monitor = std::make_shared<iTunesMinimalMonitor>();
  else
    monitor = std::make_shared<iTunesStandardMonitor>();
  auto& registry = SingletonRepository::instance();
  registry.registerInstanceForProtocol<iTunesMonitor>(monitor);
  registry.registerInstance<AbstractiTunesMonitor>(monitor, "AbstractiTunesMonitor");
}

void iTunesControlPlugin::onStop() {
  auto& registry = SingletonRepository::instance();
  if (const auto monitor = registry.instanceForProtocol<iTunesMonitor>()) {
    // Cancelling comes first, since the wait below ends early only when the thread has finished.
    // After the time limit the monitor is unregistered either way.
    monitor->cancel();
    // The monitor thread calls into the main thread: wait while running its loop.
    RunLoop::main().runUntil([&] { return !monitor->isExecuting(); }, kMonitorExitWait);
  }
  registry.unregisterInstanceForProtocol<iTunesMonitor>();
  registry.unregisterInstance("AbstractiTunesMonitor");
}

void iTunesControlPlugin::onUnload() {
  if (provider_) provider_->stopLoading();
}

bool iTunesControlPlugin::hasMusicDir() const {
  return iTunesPreferences::instance().hasMusicDir();
}
void iTunesControlPlugin::setHasMusicDir(bool value) {
  iTunesPreferences::instance().setHasMusicDir(value);
}
std::optional<std::vector<uint8_t>> iTunesControlPlugin::fileAccessBookmark() const {
  return iTunesPreferences::instance().fileAccessBookmark();
}
void iTunesControlPlugin::setFileAccessBookmark(std::optional<std::vector<uint8_t>> bookmark) {
  iTunesPreferences::instance().setFileAccessBookmark(std::move(bookmark));
}

void iTunesControlPlugin::updateMusicDir() {
  updateMusicDirSilently(false);
}

// Reopens the folder granted in an earlier run. A bookmark that fails to resolve or is stale
// clears the flag, which makes the last line ask for access again when sandboxed. A set flag
// without a bookmark is left alone: finish sets it that way when the folder was readable without
// asking.
void iTunesControlPlugin::restoreGrant() {
  const auto bookmark = fileAccessBookmark();
  if (hasMusicDir() && bookmark) {
    std::string error;
    const auto resolved = resolveBookmark(*bookmark, &error);
    if (!resolved) {
      OV_LOG("Error resolving scoped bookmark: %s", error.c_str());
      setHasMusicDir(false);
    } else if (resolved->stale) {
      OV_LOG("Scoped bookmark is stale.");
      setHasMusicDir(false);
    } else {
      accessedFolder_ = resolved->path;
    }
  }
  bool sandboxed = isSandboxed();
  if (const auto delegate = SingletonRepository::instance().instanceForProtocol<OrvalisDelegate>())
    sandboxed = delegate->isSandboxed();
  if (!hasMusicDir() && sandboxed) updateMusicDirSilently(true);
}

void iTunesControlPlugin::updateMusicDirSilently(bool silent) {
  acquireAccessToMusic([this, silent](bool obtained, bool asked) {
    // Silent mode hides only a success that needed no folder dialog. A refusal, or a success after
    // that dialog, is still reported.
    if (obtained && !asked && silent) return;
    const std::string text =
        obtained ? std::string(
                       "Your music directory has been updated. Orvalis should work correctly. If you "
                       "experience problems please contact support at ") +
                       kSupportAddress
                 : "The music directory was not accepted. The configured directory has not been updated.";
    prompter_->showAlert(std::string(kApplicationName), text);
  });
}

// Last step of both ways of locating the folder. A readable folder needs no bookmark, so only the
// flag is set; otherwise the user is asked and the result comes from acquireBookmarkForLibrary.
void iTunesControlPlugin::finish(const std::string& folderURL, ResultBlock result) {
  if (readable(pathOf(folderURL))) {
    setHasMusicDir(true);
    if (result) result(true, false);
  } else {
    acquireBookmarkForLibrary(folderURL, std::move(result));
  }
}

// From system 10.15 on, the media provider names the folder; before that, it is worked out from
// the track locations in the library XML. The result may arrive before this returns or, when the
// XML is parsed, later from the main loop.
void iTunesControlPlugin::acquireAccessToMusic(ResultBlock result) {
  if (PlatformInfo::current().systemVersion.atLeast(10, 15)) {
    const auto& provider = provider_;
    finish(provider ? provider->libraryLocation() : std::string(), std::move(result));
    return;
  }
  const auto recent = iAppsDefaultsList("iTunesRecentDatabases");
  if (recent.empty()) {
    acquireBookmarkForLibrary(std::nullopt, std::move(result));
    return;
  }
  // Only the first entry is used. It is stored before the panel opens because panelShouldEnableURL
  // compares file names with it.
  libraryXML_ = pathOf(recent.front());
  const auto then = [this, result](const std::string& folderURL) { finish(folderURL, result); };
  if (readable(libraryXML_->string())) {
    parseLibraryXML(then);
    return;
  }
  prompter_->showAlert(std::string(kApplicationName),
                       "Orvalis needs to read your iTunes library to determine where your music is located. "
                       "Please select the iTunes Library.xml file in the next dialog.");
  OV_LOG("Trying to open library xml: %s", libraryXML_->c_str());
  UserPrompter::OpenPanel panel{.title = "Open the current iTunes Library",
                                .chooseFiles = true,
                                .chooseDirectories = false,
                                .start = libraryXML_,
                                .shouldEnable = [this](const auto& p) { return panelShouldEnableURL(p); }};
  const auto chosen = prompter_->runOpenPanel(panel);
  if (!chosen) return;
  // parseLibraryXML reads this member, so the user's choice must replace the unreadable path
  // first.
  libraryXML_ = *chosen;
  parseLibraryXML(then);
}

// Narrows a common base path track by track, then joins its components into a file URL: "/" and
// "Music" become the path "/Music".
std::string iTunesControlPlugin::folderOfTracks(const std::vector<PlistTrack>& tracks) {
  std::optional<std::vector<std::string>> components;
  for (const auto& track : tracks) {
    // With fewer than two components only the root can be left, so further tracks could not narrow
    // it.
    if (components && components->size() < 2) break;
    const auto type = track.find("Track Type");
    const auto location = track.find("Location");
    if (type == track.end() || type->second != "File" || location == track.end()) continue;
    if (filePathFromURL(location->second).empty()) continue;
    components = ITMediaProvider::computeBasePathComponentsFromPath(location->second, components);
  }
  // Reached with no usable track, which includes a library that could not be read, since
  // parseLibraryXML then passes an empty list.
  if (!components || components->empty()) components = std::vector<std::string>{"/"};
  std::filesystem::path folder;
  for (const auto& c : *components) folder /= c;
  return fileURLFromPath(folder.string());
}

void iTunesControlPlugin::parseLibraryXML(std::function<void(const std::string&)> done) {
  if (!parseQueue_) parseQueue_ = std::make_unique<DispatchQueue>("Library XML");
  // The file path is copied into the task, so the worker never touches libraryXML_, which the main
  // thread may change meanwhile.
  parseQueue_->async([this, file = libraryXML_.value_or(""), done = std::move(done)] {
    std::string error;
    const auto tracks = readLibraryTracks(file, &error);
    if (!tracks) OV_LOG("%s", error.c_str());
    const std::string folder = folderOfTracks(tracks.value_or(std::vector<PlistTrack>{}));
    RunLoop::main().post([done, folder] { done(folder); });
  });
}

void iTunesControlPlugin::waitForParse() {
  // The empty synchronous task returns once the parse queued before it is done. The callback may
  // still be pending, as it is posted to the main loop.
  if (parseQueue_) parseQueue_->sync([] {});
}

void iTunesControlPlugin::acquireBookmarkForLibrary(const std::optional<std::string>& folderURL,
                                                    ResultBlock result) {
  prompter_->showAlert(std::string(kApplicationName),
                       folderURL
                           ? "Orvalis has located your music folder but needs your permission to access it. "
                             "Simply press \"Open\" on the next window."
                           : "Orvalis was unable to locate your music folder. Please select the root folder "
                             "containing all of your music in the next window and press \"Open\".");
  UserPrompter::OpenPanel panel{
      .title = "Allow Orvalis access to your music.",
      .chooseFiles = false,
      .chooseDirectories = true,
      .start = folderURL ? std::optional<std::filesystem::path>(pathOf(*folderURL)) : std::nullopt,
      .shouldEnable = {}};
  bool success = false;
  if (const auto chosen = prompter_->runOpenPanel(panel)) {
    std::string error;
    const auto bookmark = bookmarkForFolder(*chosen, &error);
    if (!bookmark.empty()) {
      // The new bookmark is resolved at once, and flag and bookmark are stored only if that yields
      // a fresh result, so a grant that cannot be restored is not recorded.
      const auto resolved = resolveBookmark(bookmark, &error);
      if (resolved && !resolved->stale) {
        accessedFolder_ = resolved->path;
        setHasMusicDir(true);
        setFileAccessBookmark(bookmark);
        success = true;
      }
    }
    if (!success) OV_LOG("%s", error.c_str());
  }
  // The second argument is true even after a cancel, because the dialogs were shown; a success
  // here is therefore reported even in silent mode.
  if (result) result(success, true);
}

// Compares the file name only, so a library of the same name in another folder is accepted;
// nothing is while libraryXML_ is unset.
bool iTunesControlPlugin::panelShouldEnableURL(const std::filesystem::path& path) const {
  return libraryXML_ && path.filename() == libraryXML_->filename();
}

bool iTunesControlPlugin::panelValidateURL(const std::filesystem::path& path, std::string* error) const {
  if (panelShouldEnableURL(path)) return true;
  if (error) *error = "Choose a valid iTunes Library.";
  return false;
}

}  // namespace orvalis
