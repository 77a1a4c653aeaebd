#pragma once

#include <atomic>
#include <memory>

#include "platform/scripting/ScriptingBridge.h"
#include "platform/scripting/SimPlayerClient.h"

namespace orvalis {

// The object model over the simulated library player. References travel as
// specifiers ({"type": "currentTrack"}, {"type": "track", "id": "..."}); every
// property read is one "get" request naming the specifier and the property.
class SimScriptingApplication final : public ScriptingApplication {
 public:
  explicit SimScriptingApplication(std::shared_ptr<SimPlayerClient> client);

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

  const std::shared_ptr<SimPlayerClient>& client() const { return client_; }

 private:
  std::optional<nlohmann::json> property(const char* name);
  void setProperty(const char* name, nlohmann::json value);
  void command(const char* name, nlohmann::json arguments = nlohmann::json::object());

  const std::shared_ptr<SimPlayerClient> client_;
  std::atomic<uint32_t> launchFlags_{0};
};

}  // namespace orvalis
