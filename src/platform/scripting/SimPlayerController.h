#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/scripting/ScriptingController.h"
#include "platform/scripting/SimPlayerClient.h"

namespace orvalis {

// The controller script of the simulated library player: each operation is
// one "controller" request, which the player answers with the list itself.
//
// Its poll answer also tells the player's fixed-indexing setting, which
// the monitor sets after every poll: when the same thread, soon after and
// with no command in between, sets it to that value, nothing is sent, the
// player has it already. A round trip fewer per poll.
class SimPlayerController final : public ScriptingController {
 public:
  // How long the setting a poll told stays good.
  static constexpr ProcessClock::duration kAheadFor = std::chrono::milliseconds(100);

  explicit SimPlayerController(std::shared_ptr<SimPlayerClient> client,
                               ProcessClock::duration aheadFor = kAheadFor);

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
  // What the last poll told, for the thread that asked.
  struct Ahead {
    std::thread::id thread;
    ProcessClock::time_point readAt;
    std::optional<bool> fixedIndexing;
    bool noCurrentTrack = false;
  };

  std::optional<ScriptingValue> call(const char* handler, const ScriptingValue* argument = nullptr);
  // A command: what the last poll told may no longer hold.
  void command(const char* handler, const ScriptingValue* argument = nullptr);
  // What the last poll told, when the calling thread may still use it.
  Ahead* aheadForThisThread();

  const std::shared_ptr<SimPlayerClient> client_;
  const ProcessClock::duration aheadFor_;
  std::mutex aheadLock_;
  std::optional<Ahead> ahead_;  // guarded by aheadLock_
};

}  // namespace orvalis
