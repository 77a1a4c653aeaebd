#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// The library player's object model, as a scripting bridge offers it: an
// application object with tracks and playlists. Objects are references:
// reading a property sends one request to the player and waits for its
// answer (at most the backend's budget); get() resolves a reference to the
// object it designates now, or to nothing when there is none. Reads that get
// no answer (no such object, the player gone, slow or garbled) give nothing:
// nullopt, "", 0 or false. Any thread; a reference may move between threads.

class ScriptingTrack {
 public:
  // The run-time class name of a track that is a local file.
  static constexpr std::string_view kFileTrackClassName = "ITunesFileTrack";

  virtual ~ScriptingTrack() = default;
  // The designated track as a stable reference, or null when there is none.
  virtual std::shared_ptr<ScriptingTrack> get() = 0;
  // Hexadecimal text ("0A1B2C3D4E5F6071").
  virtual std::optional<std::string> persistentID() = 0;
  virtual std::optional<std::string> comment() = 0;
  // Seconds.
  virtual double duration() = 0;
  virtual double start() = 0;
  virtual double finish() = 0;
  virtual std::optional<std::string> kind() = 0;
  // The file URL ("file:///..."); nullopt for a track that is no local file.
  virtual std::optional<std::string> location() = 0;
  // 1-based position in its playlist, as the player's fixed-indexing setting
  // numbers it; 0 when unknown.
  virtual int64_t index() = 0;
  virtual std::optional<std::string> album() = 0;
  virtual int64_t trackNumber() = 0;
  virtual bool enabled() = 0;
  // "ITunesFileTrack" for a local file, another name otherwise; "" unknown.
  virtual std::string className() = 0;

 protected:
  ScriptingTrack() = default;
  ScriptingTrack(const ScriptingTrack&) = delete;
  ScriptingTrack& operator=(const ScriptingTrack&) = delete;
};

class ScriptingPlaylist {
 public:
  virtual ~ScriptingPlaylist() = default;
  virtual std::shared_ptr<ScriptingPlaylist> get() = 0;
  virtual std::optional<std::string> persistentID() = 0;
  // Its tracks resolved into a list, in `index` order; empty when none.
  virtual std::vector<std::shared_ptr<ScriptingTrack>> tracks() = 0;

 protected:
  ScriptingPlaylist() = default;
  ScriptingPlaylist(const ScriptingPlaylist&) = delete;
  ScriptingPlaylist& operator=(const ScriptingPlaylist&) = delete;
};

class ScriptingApplication {
 public:
  // Launch flags: launch-default and launch-and-hide.
  static constexpr uint32_t kLaunchDefaults = 0x00000001;
  static constexpr uint32_t kLaunchAndHide = 0x00100000;

  // The application for a bundle identifier ("com.apple.Music",
  // "com.apple.iTunes"): an object of the backend that stands for it, or
  // null for an identifier no backend serves. A new object each call.
  static std::shared_ptr<ScriptingApplication> applicationWithBundleIdentifier(
      std::string_view bundleIdentifier);

  virtual ~ScriptingApplication() = default;

  virtual bool isRunning() = 0;
  virtual std::optional<std::string> version() = 0;
  // Flags for the next run().
  virtual void setLaunchFlags(uint32_t flags) = 0;
  virtual void run() = 0;
  virtual void quit() = 0;
  // A four-character code (kPSS, kPSP, kPSp, or another passed through);
  // 0 without an answer.
  virtual uint32_t playerState() = 0;
  virtual double playerPosition() = 0;
  virtual void setPlayerPosition(double seconds) = 0;
  // 0 to 100.
  virtual int64_t soundVolume() = 0;
  virtual void setMute(bool mute) = 0;
  virtual bool fixedIndexing() = 0;
  virtual void setFixedIndexing(bool fixed) = 0;
  virtual void stop() = 0;
  virtual void pause() = 0;
  virtual void playOnce(bool once) = 0;
  virtual void nextTrack() = 0;
  // Imports the files (file URLs); `to` null is the library itself.
  virtual void add(const std::vector<std::string>& fileURLs, std::shared_ptr<ScriptingPlaylist> to) = 0;
  // References to what is current when a property is read; never null.
  virtual std::shared_ptr<ScriptingTrack> currentTrack() = 0;
  virtual std::shared_ptr<ScriptingPlaylist> currentPlaylist() = 0;

 protected:
  ScriptingApplication() = default;
  ScriptingApplication(const ScriptingApplication&) = delete;
  ScriptingApplication& operator=(const ScriptingApplication&) = delete;
};

}  // namespace orvalis
