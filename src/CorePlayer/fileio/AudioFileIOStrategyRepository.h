#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CorePlayer/fileio/AudioFileIOStrategy.h"

namespace orvalis {

// Finds the reader for a file by its extension. Plugins register reader
// classes on the main thread while they load; afterwards the registry is
// only read (the player asks on the main thread, the library-player side
// asks whether a track is playable). Extensions match without regard to case.
class AudioFileIOStrategyRepository final {
 public:
  // Any thread. The process-wide registry, created on first use.
  static AudioFileIOStrategyRepository& instance();

  // A registry of its own, for tests; the system uses instance().
  AudioFileIOStrategyRepository() = default;
  AudioFileIOStrategyRepository(const AudioFileIOStrategyRepository&) = delete;
  AudioFileIOStrategyRepository& operator=(const AudioFileIOStrategyRepository&) = delete;

  // Main thread. Stores the class under each extension's lower-case form, in
  // list order; the last registration of an extension wins. A null list (the
  // platform could not say what it reads) registers nothing.
  void registerStrategy(const AudioFileIOStrategyClass& strategyClass,
                        const std::optional<std::vector<std::string>>& extensions);

  // Any thread. Whether the URL's (or path's) extension has a reader; a
  // remote URL is judged by its extension alone.
  bool isSupported(std::string_view url) const;
  bool isSupportedPath(std::string_view path) const;

  // Main thread. A new, opened reader for the track, or null: for a context
  // whose URL names no local file (logged), for an extension nobody reads,
  // and when the reader cannot open the file (the reader logs why).
  std::shared_ptr<AudioFileIOStrategy> strategyForTrackContext(
      const std::shared_ptr<TrackContext>& trackContext,
      const std::shared_ptr<DSDCapability>& dsdCapability) const;

  // Main thread. A reader for a bare file URL from a class that offers
  // initWithURL; null otherwise (no reader of the system offers it).
  std::shared_ptr<AudioFileIOStrategy> strategyForURL(std::string_view url) const;

  // Any thread. The lower-case extension of a URL's or path's last component
  // (query and fragment of a URL left out), without the dot; empty when it
  // has none.
  static std::string pathExtensionOf(std::string_view urlOrPath);

 private:
  std::optional<AudioFileIOStrategyClass> strategyClassFor(std::string_view urlOrPath) const;

  // Written on the main thread during plugin loading, read afterwards from
  // any thread; the lock covers readers that come early.
  mutable std::shared_mutex lock_;
  // Despite its name the keys are file extensions.
  std::map<std::string, AudioFileIOStrategyClass, std::less<>> mimeToStrategy_;
};

}  // namespace orvalis
