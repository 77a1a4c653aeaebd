#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scripting/ScriptingController.h"
#include "platform/scripting/mpris/MprisBus.h"
#include "platform/scripting/mpris/MprisNextTrack.h"
#include "platform/scripting/mpris/MprisPlayerMute.h"

namespace orvalis {

class UserDefaults;

// The controller script of one MPRIS player on the session bus: each
// operation is one or two bus calls with the bus's budget, answered with the
// lists of ScriptingController.h.
//   poll      one GetAll of the Player interface: PlaybackStatus, the current
//             track's persistent ID (the file's, by the library's rule; a
//             non-file track's from its URL or track id), Position, Volume x 100
//   snapshot  the Metadata of that same poll: comment, a playlist ID for the
//             player, mpris:length, start 0, finish = length, a kind, and the
//             HFS path of xesam:url when it is a file:// URL naming a
//             readable regular file (else the null object: a track left to
//             the player)
//   nextTrk   the next entry of the TrackList interface where the player has
//             one, else the file after it on its album on disk
// Muting is mpris::PlayerMute's: the user's slider stays where it is.
//
// Any thread; calls are serialised.
class MprisController final : public ScriptingController {
 public:
  // The setting that records a mute of ours until it is undone:
  // {"player": bus name, "method": "stream" | "volume", "volume": level}.
  static constexpr std::string_view kMuteRecordKey = mpris::PlayerMute::kRecordKey;

  using MuteMethod = mpris::PlayerMute::Method;

  // `store` keeps the mute record under the application's prefix.
  // useSoundServer false keeps to the Volume method (tests).
  MprisController(std::shared_ptr<mpris::Bus> bus, std::string busName, UserDefaults& store,
                  bool useSoundServer = true);
  ~MprisController() override;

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

  const std::string& busName() const { return busName_; }
  MuteMethod muteMethod() const;

 private:
  // Fresh player properties, kept for the snapshot that follows a poll.
  std::optional<mpris::PlayerProperties> readLocked();
  std::optional<mpris::RootProperties> rootLocked();

  const std::shared_ptr<mpris::Bus> bus_;
  const std::string busName_;

  mutable std::mutex lock_;
  std::optional<mpris::PlayerProperties> last_;  // guarded by lock_
  std::optional<mpris::RootProperties> root_;    // guarded by lock_
  mpris::PlayerMute mute_;                       // guarded by lock_
  bool fixedIndexing_ = false;                   // guarded by lock_
  mpris::NextTrackFinder next_;                  // guarded by lock_
};

}  // namespace orvalis
