#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/library/ITLibrary.h"

namespace orvalis {

// Sound check from the library: reads the whole library once in the
// background, then answers a track's sound-check adjustment by its
// persistent ID. Also the library's application version and the folder
// that holds the library's songs.
class ITMediaProvider final {
 public:
  // Opens a library with an API version; null with *error on failure. A long
  // read gives up once `stop` is requested.
  using LibraryOpener = std::function<std::shared_ptr<ITLibrary>(std::string_view version, std::string* error,
                                                                 std::stop_token stop)>;
  using MediaItems = std::map<std::string, std::shared_ptr<const ITLibMediaItem>>;

  // Any thread. The process's provider, created on the first call, safely
  // under concurrent first calls; null for the rest of the run when the
  // library framework is not there.
  static std::shared_ptr<ITMediaProvider> instance();

  // A provider over another library (tests, other backends).
  explicit ITMediaProvider(LibraryOpener opener);
  ~ITMediaProvider();
  ITMediaProvider(const ITMediaProvider&) = delete;
  ITMediaProvider& operator=(const ITMediaProvider&) = delete;

  // Any thread: starts reading the library on a background queue of the
  // lowest priority and returns at once.
  void loadITLibrary();
  // Any thread but the loading queue's: returns once the loads started so
  // far have ended (tests, shut-down).
  void waitUntilLoaded();
  // Any thread but the loading queue's: asks a load in progress to give up
  // and returns once it has ended; loads not yet begun are dropped. What the
  // opener uses may go afterwards. A later loadITLibrary reads again.
  void stopLoading();

  // Any thread. Decibels for a persistent ID in hexadecimal; 0 (and a log
  // line) before loading has finished or for an unknown track.
  double soundCheckForPersistentID(std::string_view persistentID) const;

  // Main thread: the file URL of the folder holding the library's songs
  // (opens a library of its own each call).
  std::string libraryLocation() const;

  // The leading components that a file URL's path shares with a list of
  // path components. Without a URL: {"/"}. An empty list stays empty;
  // without a list: all of the URL's components (the first being "/").
  static std::vector<std::string> computeBasePathComponentsFromPath(
      const std::optional<std::string>& fileURL, const std::optional<std::vector<std::string>>& components);

  // The key of a persistent ID in mediaItems: "%16llx", lower case.
  static std::string keyForPersistentID(uint64_t persistentID);

  // Any thread.
  bool loaded() const { return loaded_.load(std::memory_order_acquire); }
  // Absent until the library has been read.
  std::optional<std::string> iTunesVersion() const;
  // Empty until loaded; never changed afterwards.
  const MediaItems& mediaItems() const { return mediaItems_; }

 private:
  void load(const std::stop_token& stop);

  const LibraryOpener opener_;
  // Written once by the loading queue before loaded_ is set; read only after.
  MediaItems mediaItems_;
  std::atomic<bool> loaded_{false};
  mutable std::mutex versionLock_;
  std::optional<std::string> iTunesVersion_;  // guarded by versionLock_
  std::unique_ptr<DispatchQueue> queue_;      // made by the first loadITLibrary
  std::stop_source stop_;                     // of the loads queued since the last stop
  std::mutex queueLock_;                      // guards queue_ and stop_
};

}  // namespace orvalis
