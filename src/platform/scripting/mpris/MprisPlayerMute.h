#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/scripting/mpris/MprisBus.h"

namespace orvalis {

class UserDefaults;

namespace mpris {

class StreamMute;

// Mutes one MPRIS player without moving the user's slider where the sound
// server can mute the player's own streams; otherwise Volume goes to 0 while
// the level it had is remembered (also in the settings, so that a run that
// dies muted is mended by the next one's unmute) and reported as the volume.
// Both scripting layers mute through it, so a record one left is mended by
// the other.
//
// One caller at a time (its owner serialises the calls).
class PlayerMute final {
 public:
  // The setting that records a mute of ours until it is undone:
  // {"player": bus name, "method": "stream" | "volume", "volume": level}.
  static constexpr std::string_view kRecordKey = "_LibraryPlayerMuteRecord";

  enum class Method { none, stream, volume };

  // `store` keeps the record under the application's prefix.
  // useSoundServer false keeps to the Volume method (tests).
  PlayerMute(std::shared_ptr<Bus> bus, std::string busName, UserDefaults& store, bool useSoundServer);
  ~PlayerMute();
  PlayerMute(const PlayerMute&) = delete;
  PlayerMute& operator=(const PlayerMute&) = delete;

  void setMuted(bool muted);
  Method method() const { return method_; }

  // Handles what the sound server told since the last call (streams the
  // player opened while muted). Call once per poll.
  void pump();
  // The level (0 to 1) to report for a fresh read of the player: the one
  // remembered while the player is held at 0, which takes the user's new
  // level when they move the slider meanwhile (the player stays silent).
  double levelAfterRead(const PlayerProperties& p);

 private:
  void mute();
  void unmute();
  void writeRecord();
  void clearRecord();
  StreamMute* streamMute();

  const std::shared_ptr<Bus> bus_;
  const std::string busName_;
  UserDefaults& store_;
  const bool useSoundServer_;

  Method method_ = Method::none;
  double rememberedVolume_ = 1.0;
  pid_t mutedProcess_ = 0;
  std::unique_ptr<StreamMute> streamMute_;
  bool soundServerTried_ = false;
};

}  // namespace mpris
}  // namespace orvalis
