/*
 * Reads the media library on a background queue into a map keyed by persistent ID, then turns a
 * track's stored energy into a decibel adjustment. Each queued load carries a stop token; one that
 * succeeds unstopped fills the map and only then sets loaded_, which the sound-check lookup tests
 * before touching the map. Stopping takes the queue out of the object and waits for it, so a later
 * load gets a new queue and token. The song folder is found separately, from a library opened for
 * that call, by shrinking a common path prefix.
 */
#include "iTunesControl/ITMediaProvider.h"

#include <sched.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <set>

#include "CorePlayer/records/FileURL.h"
#include "app/services/OVLogger.h"
#include "platform/library/PersistentID.h"

namespace orvalis {

namespace {

// Reading the library must never compete with playback.
void lowerThisThreadToIdle() {
  sched_param param{};
  if (::sched_setscheduler(0, SCHED_IDLE, &param) != 0) ::setpriority(PRIO_PROCESS, 0, 19);
}

// Repeated and trailing slashes leave no empty components: "/music//a/" gives {"/", "music", "a"}.
std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> components;
  if (path.empty()) return components;
  size_t i = 0;
  if (path[0] == '/') {
    components.push_back("/");
    i = 1;
  }
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > i) components.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return components;
}

// Components of an absolute path (the first being "/") back into the path.
std::string pathOfComponents(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& component : components) {
    if (component == "/") continue;
    path += '/';
    path += component;
  }
  if (path.empty()) path.push_back('/');
  return path;
}

}  // namespace

std::shared_ptr<ITMediaProvider> ITMediaProvider::instance() {
  // The initializer runs once, so a null result is kept as well and the framework is not looked
  // for again.
  static const std::shared_ptr<ITMediaProvider> provider = []() -> std::shared_ptr<ITMediaProvider> {
    if (!ITLibrary::classAvailable()) return nullptr;
    return std::make_shared<ITMediaProvider>(
        [](std::string_view version, std::string* error, std::stop_token stop) {
          return ITLibrary::libraryWithAPIVersion(version, error, std::move(stop));
        });
  }();
  return provider;
}

ITMediaProvider::ITMediaProvider(LibraryOpener opener) : opener_(std::move(opener)) {}

ITMediaProvider::~ITMediaProvider() {
  // Queued loads capture this, so they must have ended before the members go.
  stopLoading();
}

void ITMediaProvider::loadITLibrary() {
  std::lock_guard<std::mutex> hold(queueLock_);
  if (!queue_) {
    queue_ = std::make_unique<DispatchQueue>("ITLibrary Loading");
    queue_->async(lowerThisThreadToIdle);
  }
  // The token is taken now, under the lock, so a stop requested before the block runs still
  // reaches it.
  queue_->async([this, stop = stop_.get_token()] { load(stop); });
}

void ITMediaProvider::stopLoading() {
  std::unique_ptr<DispatchQueue> queue;
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    stop_.request_stop();
    // A stop request cannot be withdrawn; without a new source, later loads would return at once.
    stop_ = std::stop_source();
    // Moved out so that the wait happens without queueLock_ held.
    queue = std::move(queue_);
  }
  // Its destruction waits for the load in progress; the stopped ones queued
  // after it return at once.
  queue.reset();
}

void ITMediaProvider::waitUntilLoaded() {
  DispatchQueue* queue;
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    queue = queue_.get();
  }
  if (queue != nullptr) queue->sync([] {});
}

void ITMediaProvider::load(const std::stop_token& stop) {
  // Loaded once: the map is never changed after readers may see it.
  if (loaded() || stop.stop_requested()) return;
  std::string error;
  const auto library = opener_ ? opener_(ITLibrary::kAPIVersion, &error, stop) : nullptr;
  // A stop during the read discards its result; loaded_ stays false, so a later load can read
  // again.
  if (stop.stop_requested()) return;
  if (!library) {
    OV_LOG("Could not load ITLibrary, sound check will not work: %s", error.c_str());
    return;
  }
  MediaItems items;
  for (const auto& item : library->allMediaItems()) {
    if (item && item->persistentID) items[keyForPersistentID(*item->persistentID)] = item;
  }
  mediaItems_ = std::move(items);
  // Set after the map is in place: the release pairs with the acquire in loaded(), so a reader
  // that sees true also sees the whole map.
  loaded_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> hold(versionLock_);
    iTunesVersion_ = library->applicationVersion();
  }
  OV_LOG("ITLibrary loaded with %lu items", static_cast<unsigned long>(mediaItems_.size()));
}

std::optional<std::string> ITMediaProvider::iTunesVersion() const {
  std::lock_guard<std::mutex> hold(versionLock_);
  return iTunesVersion_;
}

std::string ITMediaProvider::keyForPersistentID(uint64_t persistentID) {
  char key[32];
  // Pads with spaces to 16 characters: 0xAB becomes 14 spaces and "ab".
  std::snprintf(key, sizeof key, "%16llx", static_cast<unsigned long long>(persistentID));
  return key;
}

double ITMediaProvider::soundCheckForPersistentID(std::string_view persistentID) const {
  if (!loaded()) {
    OV_LOG("Could not get sound check, ITLibrary not loaded");
    return 0;
  }
  // The scripting side writes IDs zero-padded, the keys are space-padded:
  // the number itself is what is looked up.
  const auto number = parsePersistentID(persistentID);
  // Text that does not parse as an ID is treated like an unknown track.
  const auto it = number ? mediaItems_.find(keyForPersistentID(*number)) : mediaItems_.end();
  uint64_t energy = 0;
  if (it == mediaItems_.end()) {
    const std::string id(persistentID);
    OV_LOG("Could not find ITLibMediaItem for database ID, sound check will not work: %s", id.c_str());
  } else {
    energy = it->second->volumeNormalizationEnergy;
  }
  // Zero energy means no adjustment here; its logarithm would make the result infinite.
  if (energy == 0) return 0;
  // An energy of 1000 gives 0 dB, 2000 about -3 dB and 500 about +3 dB.
  return -10.0 * std::log10(double(energy) / 1000.0);
}

std::vector<std::string> ITMediaProvider::computeBasePathComponentsFromPath(
    const std::optional<std::string>& fileURL, const std::optional<std::vector<std::string>>& components) {
  if (!fileURL) return {"/"};
  if (components && components->empty()) return {};
  const std::vector<std::string> own = pathComponents(filePathFromURL(*fileURL));
  if (!components) return own;
  // {"/", "m", "a"} against "/m/b/x" agrees in two places and leaves {"/", "m"}.
  const size_t limit = std::min(own.size(), components->size());
  size_t equal = 0;
  while (equal < limit && (*components)[equal] == own[equal]) ++equal;
  return std::vector<std::string>(components->begin(), components->begin() + long(equal));
}

std::string ITMediaProvider::libraryLocation() const {
  std::string error;
  const auto library = opener_ ? opener_(ITLibrary::kAPIVersion, &error, {}) : nullptr;
  std::optional<std::vector<std::string>> components;
  std::set<uint64_t> albums;
  if (library) {
    for (const auto& item : library->allMediaItems()) {
      if (item->mediaKind != kITLibMediaItemMediaKindSong ||
          item->locationType != kITLibMediaItemLocationTypeFile) {
        continue;
      }
      // One song stands for its whole album; songs without an album share the key 0.
      const uint64_t album = item->album ? item->album->persistentID : 0;
      if (albums.count(album) != 0) continue;
      components = computeBasePathComponentsFromPath(item->location, components);
      albums.insert(album);
      // With at most the root left, further songs cannot make the prefix longer.
      if (components->size() < 2) break;
    }
  }
  // No library, no matching song or no shared component all end at the root.
  if (!components || components->empty()) components = std::vector<std::string>{"/"};
  return fileURLFromPath(pathOfComponents(*components));
}

}  // namespace orvalis
