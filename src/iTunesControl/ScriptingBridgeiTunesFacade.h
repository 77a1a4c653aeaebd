#pragma once

#include <memory>

#include "iTunesControl/iTunesFacade.h"
#include "platform/scripting/ScriptingBridge.h"

namespace orvalis {

// The facade over the library player's object model, object by object.
class ScriptingBridgeiTunesFacade final : public iTunesFacade {
 public:
  // The process's one, for "com.apple.Music" (or "com.apple.iTunes" on
  // older systems); created once, safely under concurrent first calls.
  static std::shared_ptr<ScriptingBridgeiTunesFacade> instance();

  // Over another application object (tests); `now` measures the requests.
  explicit ScriptingBridgeiTunesFacade(std::shared_ptr<ScriptingApplication> app,
                                       Now now = ProcessClock::now);

  std::optional<std::string> iTunesVersion() override;
  bool isRunning() override;
  void quit() override;
  void launchHidden(bool hide) override;
  std::optional<iTunesSnapshot> loadSnapshotWithOldSnapshot(const iTunesSnapshot* old) override;
  void setTrackPosition(double seconds) override;
  void stop() override;
  void pause() override;
  void playOnce(bool once) override;
  void nextTrack() override;
  void setMute(bool mute) override;
  bool fixedIndexing() override;
  void setFixedIndexing(bool fixed) override;
  std::shared_ptr<SimpleTrackContext> ctxForNextTrack() override;
  void importFile(const std::optional<std::string>& fileURL) override;

 private:
  const std::shared_ptr<ScriptingApplication> app_;
  const Now now_;
};

}  // namespace orvalis
