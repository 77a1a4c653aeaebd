#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scripting/ScriptingController.h"

namespace orvalis {

class UserDefaults;
class MprisController;

namespace mpris {
class Bus;
}

// Which library player is followed, by the setting "_LibraryPlayer":
//   "auto" (the default)  the first MPRIS player on the session bus that is
//                         not our own, else the simulated player
//   "sim"                 the simulated player
//   a bus-name suffix     that MPRIS player ("vlc" is org.mpris.MediaPlayer2.vlc
//                         and its ".instance..." names)
struct LibraryPlayerChoice {
  static constexpr std::string_view kSettingKey = "_LibraryPlayer";
  static constexpr std::string_view kAuto = "auto";
  static constexpr std::string_view kSimulated = "sim";

  enum class Kind { simulated, mpris, absent };
  Kind kind = Kind::simulated;
  std::string busName;  // for mpris

  // The setting's value as stored (under the application's prefix), "auto"
  // when unset or empty.
  static std::string setting(const UserDefaults& store);
  // The choice among the players on the bus (in name order): the one
  // followed so far while it is there, else the rule above. `isOwn` tells
  // names we must not follow (our own process's).
  static LibraryPlayerChoice choose(std::string_view setting, const std::vector<std::string>& names,
                                    std::string_view followed, bool (*isOwn)(const std::string&, void*),
                                    void* context);
  // The choice now, on the user's session bus.
  static LibraryPlayerChoice current(const UserDefaults& store);

  // The bus name followed; empty for the simulated player (or none).
  std::string followedName() const { return kind == Kind::mpris ? busName : std::string(); }
  // Of the simulated player's and the MPRIS player's, the one chosen; null
  // when the chosen player is absent.
  template <class T>
  std::shared_ptr<T> pick(std::shared_ptr<T> simulated, std::shared_ptr<T> mpris) const {
    switch (kind) {
      case Kind::simulated:
        return simulated;
      case Kind::mpris:
        return mpris;
      case Kind::absent:
        return nullptr;
    }
    return nullptr;
  }
};

// The player followed under that rule, chosen again on request: the one
// followed so far is kept while it stays on the bus; when it leaves, or the
// setting changes, the rule picks again. Both scripting layers follow
// through one of these. Any thread.
class LibraryPlayerFollower final {
 public:
  LibraryPlayerFollower(std::shared_ptr<mpris::Bus> bus, UserDefaults& store);

  // The new choice when it differs from the last one; nothing when it stays.
  std::optional<LibraryPlayerChoice> chooseAgain();
  LibraryPlayerChoice choice() const;
  const std::shared_ptr<mpris::Bus>& bus() const { return bus_; }
  UserDefaults& store() const { return store_; }

  LibraryPlayerFollower(const LibraryPlayerFollower&) = delete;
  LibraryPlayerFollower& operator=(const LibraryPlayerFollower&) = delete;

 private:
  const std::shared_ptr<mpris::Bus> bus_;
  UserDefaults& store_;
  mutable std::mutex lock_;
  LibraryPlayerChoice choice_;  // guarded by lock_
};

// The controller script behind "MusicController" and "iTunesController":
// it speaks to the player the setting chooses, and chooses again whenever
// the monitor asks whether the player runs, so a player that leaves the bus
// is let go and one that appears later is followed. Any thread.
class LibraryPlayerController final : public ScriptingController {
 public:
  LibraryPlayerController(std::shared_ptr<ScriptingController> simulated, std::shared_ptr<mpris::Bus> bus,
                          UserDefaults& store);
  ~LibraryPlayerController() override;

  std::optional<ScriptingValue> poll() override;
  std::optional<ScriptingValue> snapshot() override;
  std::optional<ScriptingValue> nextTrk() override;
  std::optional<ScriptingValue> iTunesVersion() override;
  std::optional<ScriptingValue> isRunning() override;
  std::optional<ScriptingValue> fixedIndexing() override;
  void launchHidden() override;
  void launchFrontmost() override;
  void kill() override;
  void stopPlayback() override;
  void pausePlayback() override;
  void switchToNextTrack() override;
  void play(const ScriptingValue& once) override;
  void setMute(const ScriptingValue& mute) override;
  void setFixedIndexing(const ScriptingValue& fixed) override;
  void setTrackPosition(const ScriptingValue& seconds) override;
  void importFile(const ScriptingValue& path) override;

  // The bus name followed; empty for the simulated player (or none).
  std::string followed() const;

 private:
  // The controller of the player followed now (null when the chosen player
  // is absent).
  std::shared_ptr<ScriptingController> current() const;
  void chooseAgain();

  const std::shared_ptr<ScriptingController> simulated_;
  LibraryPlayerFollower follower_;
  mutable std::mutex lock_;
  LibraryPlayerChoice choice_;              // guarded by lock_
  std::shared_ptr<MprisController> mpris_;  // guarded by lock_
};

}  // namespace orvalis
