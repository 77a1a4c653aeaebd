#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/services/Settings.h"

namespace orvalis {

// The library-player subsystem's settings. Holds nothing itself: every
// getter and setter goes at once to the Settings store found in the service
// registry. While no store is registered, getters answer the defaults and
// setters do nothing. Any thread.
class iTunesPreferences final {
 public:
  static constexpr std::string_view kStartiTunesOnStartupKey = "_StartiTunesOnStartup";
  static constexpr std::string_view kPollingFrequencyKey = "_iTunesPollingFrequency";
  static constexpr std::string_view kMinimizeiTunesInteractionKey = "_MinimizeiTunesInteraction";
  static constexpr std::string_view kDefaultToFixedIndexingKey = "_DefaultToFixedIndexing";
  static constexpr std::string_view kHogAirplayDevicesKey = "_HogAirplayDevices";
  static constexpr std::string_view kHasMusicDirKey = "_HasMusicDir";
  static constexpr std::string_view kEnableSoundCheckKey = "_EnableSoundCheck";
  static constexpr std::string_view kFileAccessBookmarkKey = "_FileAccessBookmark";
  // Set while the library player is muted by us, so that a run that ended
  // without unmuting it (a crash) is mended at the next launch. No default.
  static constexpr std::string_view kLibraryPlayerMutedKey = "_LibraryPlayerMuted";

  static constexpr double kDefaultPollingFrequency = 0.2;

  // Any thread; the first call (the launch sequence, on the main thread,
  // before the defaults are committed) creates it and registers the defaults.
  static iTunesPreferences& instance();

  // The seven registered defaults ("_FileAccessBookmark" has none).
  static SettingsValue defaults();
  // Main thread, before the store commits its defaults. instance() does this
  // once; a test that registers a fresh store calls it again.
  void registerDefaults() const;

  bool startiTunesOnStartup() const;
  void setStartiTunesOnStartup(bool value);
  // Seconds between polls.
  double pollingFrequency() const;
  void setPollingFrequency(double seconds);
  bool minimizeiTunesInteraction() const;
  void setMinimizeiTunesInteraction(bool value);
  bool defaultToFixedIndexing() const;
  void setDefaultToFixedIndexing(bool value);
  bool hogAirplayDevices() const;
  void setHogAirplayDevices(bool value);
  bool hasMusicDir() const;
  void setHasMusicDir(bool value);
  bool enableSoundCheck() const;
  void setEnableSoundCheck(bool value);
  // Written through to disk at once.
  bool libraryPlayerMuted() const;
  void setLibraryPlayerMuted(bool value);
  // nullopt: none stored.
  std::optional<std::vector<uint8_t>> fileAccessBookmark() const;
  void setFileAccessBookmark(std::optional<std::vector<uint8_t>> value);

  iTunesPreferences(const iTunesPreferences&) = delete;
  iTunesPreferences& operator=(const iTunesPreferences&) = delete;

 private:
  iTunesPreferences();
};

}  // namespace orvalis
