/*
 * Declares a scripting controller that keeps no player state of its own: everything is asked of
 * the player again through one shared, fixed client. Queries answer nullopt when no usable answer
 * came, while actions return void and so cannot report a failure. Both kinds hold the calling
 * thread until the answer arrives or the request gives up.
 */
#pragma once

#include <memory>

#include "platform/scripting/ScriptingController.h"
#include "platform/scripting/SimPlayerClient.h"

namespace orvalis {

// The controller script of the simulated library player: each operation is
// one "controller" request, which the player answers with the list itself.
class SimPlayerController final : public ScriptingController {
 public:
  explicit SimPlayerController(std::shared_ptr<SimPlayerClient> client);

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

  const std::shared_ptr<SimPlayerClient>& client() const { return client_; }

 private:
  // The handler text goes to the player as it stands and selects the operation there. A null
  // argument means that the handler takes none.
  std::optional<ScriptingValue> call(const char* handler, const ScriptingValue* argument = nullptr);

  const std::shared_ptr<SimPlayerClient> client_;
};

}  // namespace orvalis
