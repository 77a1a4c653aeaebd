#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/scripting/ScriptingValue.h"

namespace orvalis {

// A controller script's class object: each operation is one call to the
// script, which asks the library player and answers with plain values.
// Lists have these shapes (nothing on failure):
//   poll      [0] player state (a descriptor with its code), [1] current
//             track's persistent ID, [2] position in seconds or the null
//             object, [3] volume 0-100
//   snapshot  [0] comment, [1] current playlist's persistent ID, [2] duration,
//             [3] start, [4] finish, [5] kind, [6] HFS-style file path (or the
//             null object for a track that is no file); nothing without a track
//   nextTrk   [0] persistent ID, [1] HFS-style path or the null object,
//             [2] comment, [3] start, [4] finish; nothing when no track is to
//             be queued
// Numbers and booleans pass as number objects. Any thread.
class ScriptingController {
 public:
  virtual ~ScriptingController() = default;

  virtual std::optional<ScriptingValue> poll() = 0;
  virtual std::optional<ScriptingValue> snapshot() = 0;
  virtual std::optional<ScriptingValue> nextTrk() = 0;
  virtual std::optional<ScriptingValue> iTunesVersion() = 0;
  virtual std::optional<ScriptingValue> isRunning() = 0;
  virtual std::optional<ScriptingValue> fixedIndexing() = 0;
  virtual void launchHidden() = 0;
  virtual void launchFrontmost() = 0;
  virtual void kill() = 0;
  virtual void stopPlayback() = 0;
  virtual void pausePlayback() = 0;
  virtual void switchToNextTrack() = 0;
  // A number object: play once (true) or plain play.
  virtual void play(const ScriptingValue& once) = 0;
  virtual void setMute(const ScriptingValue& mute) = 0;
  virtual void setFixedIndexing(const ScriptingValue& fixed) = 0;
  // Seconds, a number object.
  virtual void setTrackPosition(const ScriptingValue& seconds) = 0;
  // A POSIX path.
  virtual void importFile(const ScriptingValue& path) = 0;

 protected:
  ScriptingController() = default;
  ScriptingController(const ScriptingController&) = delete;
  ScriptingController& operator=(const ScriptingController&) = delete;
};

// The controller classes known to the run-time, by class name. Empty until
// the bundle's scripts are loaded. Any thread.
class ScriptingControllerRegistry final {
 public:
  // The class names the scripts define.
  static constexpr std::string_view kMusicControllerClass = "MusicController";
  static constexpr std::string_view kITunesControllerClass = "iTunesController";

  static ScriptingControllerRegistry& instance();

  // Loads the bundle's scripts: defines "MusicController" and
  // "iTunesController", both speaking to the library player the setting
  // "_LibraryPlayer" chooses (LibraryPlayerChoice.h): an MPRIS player on the
  // session bus, or the simulated one on its default socket.
  void loadBundleScripts();
  // Defines (or replaces) a class.
  void registerClass(std::string name, std::shared_ptr<ScriptingController> controller);
  // The class of that name, or null.
  std::shared_ptr<ScriptingController> classNamed(std::string_view name) const;
  // Forgets every class (tests).
  void clear();

  ScriptingControllerRegistry() = default;
  ScriptingControllerRegistry(const ScriptingControllerRegistry&) = delete;
  ScriptingControllerRegistry& operator=(const ScriptingControllerRegistry&) = delete;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<ScriptingController>, std::less<>> classes_;
};

}  // namespace orvalis
