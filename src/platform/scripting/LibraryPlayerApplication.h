#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/scripting/LibraryPlayerChoice.h"
#include "platform/scripting/ScriptingBridge.h"

namespace orvalis {

// The application object of the library player the setting "_LibraryPlayer"
// chooses, by the rule of the controller scripts (LibraryPlayerChoice.h):
// the simulated player's, or an MPRIS player's object model. It chooses
// again whenever it is asked whether the player runs, so a player that
// leaves the bus is let go and one that appears later is followed; while
// the chosen player is absent every read answers nothing. Any thread.
class LibraryPlayerApplication final : public ScriptingApplication {
 public:
  LibraryPlayerApplication(std::shared_ptr<ScriptingApplication> simulated, std::shared_ptr<mpris::Bus> bus,
                           UserDefaults& store);
  ~LibraryPlayerApplication() override;

  bool isRunning() override;
  std::optional<std::string> version() override;
  void setLaunchFlags(uint32_t flags) override;
  void run() override;
  void quit() override;
  uint32_t playerState() override;
  double playerPosition() override;
  void setPlayerPosition(double seconds) override;
  int64_t soundVolume() override;
  void setMute(bool mute) override;
  bool fixedIndexing() override;
  void setFixedIndexing(bool fixed) override;
  void stop() override;
  void pause() override;
  void playOnce(bool once) override;
  void nextTrack() override;
  void add(const std::vector<std::string>& fileURLs, std::shared_ptr<ScriptingPlaylist> to) override;
  std::shared_ptr<ScriptingTrack> currentTrack() override;
  std::shared_ptr<ScriptingPlaylist> currentPlaylist() override;

  // The bus name followed; empty for the simulated player (or none).
  std::string followed() const;

 private:
  // The application of the player followed now (null when the chosen
  // player is absent).
  std::shared_ptr<ScriptingApplication> current() const;

  const std::shared_ptr<ScriptingApplication> simulated_;
  LibraryPlayerFollower follower_;
  mutable std::mutex lock_;
  LibraryPlayerChoice choice_;                   // guarded by lock_
  std::shared_ptr<ScriptingApplication> mpris_;  // guarded by lock_
  uint32_t launchFlags_ = 0;                     // guarded by lock_
};

}  // namespace orvalis
