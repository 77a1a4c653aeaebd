#pragma once

#include <memory>
#include <string>

#include "platform/scripting/ScriptingBridge.h"
#include "platform/scripting/mpris/MprisBus.h"
#include "platform/scripting/mpris/MprisPlayerMute.h"

namespace orvalis {

class UserDefaults;

// The object model of one MPRIS player on the session bus.
//   application  playerState from PlaybackStatus, playerPosition from
//                Position, soundVolume from Volume x 100; stop, pause,
//                playOnce and nextTrack call Stop, Pause, Play and Next;
//                setPlayerPosition calls SetPosition with the current track
//                id; quit calls Quit where CanQuit; run starts the player by
//                D-Bus activation and raises it unless launched hidden;
//                setMute is mpris::PlayerMute's, as the controller script's
//   track        from Metadata: persistentID by the library's rule (the
//                file's, so the same file has the same ID in every backend),
//                comment, album and trackNumber from the xesam: fields (the
//                file's tags where the player leaves them out), duration
//                from mpris:length, start and finish 0 (to the file's end),
//                location only for a file:// URL naming a readable regular
//                file (the class is then "ITunesFileTrack"; any other track
//                is left to the player)
//   playlist     the player's own: its current track (index 1) and the one
//                after it (index 2), from the TrackList interface where the
//                player has one, else the next file of the album on disk
// One GetAll of the Player interface answers every player property: reading
// playerState asks afresh, and reads that follow within a moment take the
// same answer, so a poll of state, track, volume and position is one call.
//
// Any thread; calls are serialised.
class MprisScriptingApplication final : public ScriptingApplication {
 public:
  // `store` keeps the mute record; useSoundServer false keeps to the
  // Volume method of muting (tests).
  MprisScriptingApplication(std::shared_ptr<mpris::Bus> bus, std::string busName, UserDefaults& store,
                            bool useSoundServer = true);
  ~MprisScriptingApplication() override;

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

  const std::string& busName() const;
  mpris::PlayerMute::Method muteMethod() const;

  // What the application and its references share.
  struct Link;

 private:
  const std::shared_ptr<Link> link_;
};

}  // namespace orvalis
