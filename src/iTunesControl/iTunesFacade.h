#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorePlayer/records/TrackContext.h"
#include "iTunesControl/iTunesSnapshot.h"
#include "platform/foundation/Clock.h"

namespace orvalis {

// Every conversation with the library player. The monitor thread calls it;
// importFile also a background queue, iTunesVersion any thread. No lock: each
// call is a synchronous request to the player.
class iTunesFacade {
 public:
  // What a facade measures its requests with (the process clock; tests pass
  // their own).
  using Now = std::function<ProcessClock::time_point()>;
  static constexpr double kTimeLimitSeconds = 2.0;

  virtual ~iTunesFacade() = default;

  // The facade to use now: the scripting-bridge one while the
  // "_UseScriptingBridge" setting is on, else the controller-script one. The
  // choice is made again on every call. Any thread.
  static std::shared_ptr<iTunesFacade> instance();

  virtual std::optional<std::string> iTunesVersion() { return std::nullopt; }
  virtual bool isRunning() { return false; }
  virtual void quit() {}
  virtual void launchHidden(bool hide) { (void)hide; }
  // A new snapshot read from the player; nullopt when the poll failed. The
  // base applies the completion step to a copy of the snapshot it is given.
  virtual std::optional<iTunesSnapshot> loadSnapshotWithOldSnapshot(const iTunesSnapshot* old);
  virtual void setTrackPosition(double seconds) { (void)seconds; }
  virtual void stop() {}
  virtual void pause() {}
  virtual void playOnce(bool once) { (void)once; }
  virtual void nextTrack() {}
  virtual void setMute(bool mute) { (void)mute; }
  virtual bool fixedIndexing() { return false; }
  virtual void setFixedIndexing(bool fixed) { (void)fixed; }
  // The track to queue behind the current one; null when none is.
  virtual std::shared_ptr<SimpleTrackContext> ctxForNextTrack() { return nullptr; }
  virtual void importFile(const std::optional<std::string>& fileURL) { (void)fileURL; }

  // The step both implementations apply to a track read afresh: its sound
  // check by persistent ID, and the "fixedindexing" keyword (case-sensitive)
  // negating the fixed-indexing value.
  static void completeSnapshot(iTunesSnapshot& snapshot);
  // The sound check of a persistent ID; 0 without a library.
  static double soundCheckFor(const std::optional<std::string>& persistentID);

 protected:
  iTunesFacade() = default;
  iTunesFacade(const iTunesFacade&) = delete;
  iTunesFacade& operator=(const iTunesFacade&) = delete;
};

}  // namespace orvalis
