#pragma once

#include <memory>

#include "iTunesControl/iTunesFacade.h"
#include "platform/scripting/ScriptingController.h"

namespace orvalis {

// The facade over the bundle's controller script: one or two calls per poll.
class ASOCiTunesFacade final : public iTunesFacade {
 public:
  // The process's one, over the class "MusicController" (or
  // "iTunesController" on older systems) as the run-time knows it when the
  // singleton is made; created once, safely under concurrent first calls.
  static std::shared_ptr<ASOCiTunesFacade> instance();

  // Over another controller (tests); null does nothing and answers nothing.
  explicit ASOCiTunesFacade(std::shared_ptr<ScriptingController> controller, Now now = ProcessClock::now);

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
  const std::shared_ptr<ScriptingController> controller_;
  const Now now_;
};

}  // namespace orvalis
