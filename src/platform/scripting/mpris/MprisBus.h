#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Clock.h"

namespace sdbus {
class IConnection;
}

namespace orvalis::mpris {

// One track as a player describes it in its Metadata. Every text is bounded
// and valid UTF-8 (MprisText.h); fields the player leaves out stay absent.
struct Metadata {
  std::optional<std::string> trackId;  // mpris:trackid, an object path
  std::optional<std::string> url;      // xesam:url, as given (bounded)
  std::optional<std::string> title;
  std::optional<std::string> album;
  std::optional<std::string> comment;  // xesam:comment, its lines joined
  std::optional<int64_t> trackNumber;
  std::optional<int64_t> lengthMicroseconds;  // mpris:length

  // No track at all: players that have none still send a track id (mpv's
  // "/noplaylist", a fixed "current track" path), and nothing else.
  bool empty() const { return !url && !title && !lengthMicroseconds; }
};

// The org.mpris.MediaPlayer2.Player properties one GetAll answers.
struct PlayerProperties {
  std::string playbackStatus;  // "Playing", "Paused", "Stopped" or what was given
  int64_t positionMicroseconds = 0;
  std::optional<double> volume;  // 0 to 1 (players may go beyond 1)
  Metadata metadata;
  bool canControl = true;
  bool canSeek = false;
};

// The org.mpris.MediaPlayer2 properties the follower needs.
struct RootProperties {
  std::string identity;
  bool canQuit = false;
  bool canRaise = false;
  bool hasTrackList = false;
};

// Calls to MPRIS players on one session bus, each with its budget (2.0 s
// of process time by default): a call that gets no answer in time, an error
// answer, a player gone or an answer of the wrong shape gives nothing
// (nullopt / false). No exception leaves this class. The connection is made
// on first use and made again after the bus went away; without a session bus
// every call answers nothing at once.
//
// Any thread: calls are serialised on the one connection.
class Bus final {
 public:
  static constexpr std::string_view kNamePrefix = "org.mpris.MediaPlayer2.";
  static constexpr std::string_view kObjectPath = "/org/mpris/MediaPlayer2";
  static constexpr ProcessClock::duration kDefaultBudget = std::chrono::milliseconds(2000);

  // An empty address is the user's session bus.
  explicit Bus(std::string address = {}, ProcessClock::duration budget = kDefaultBudget);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Whether a connection is there (making one when none is).
  bool connected();
  // Our own unique name on the bus; empty without a connection.
  std::string uniqueName();

  // Bus names of the players on the bus, in name order.
  std::vector<std::string> playerNames();
  bool hasOwner(const std::string& name);
  // The process that owns the name.
  std::optional<pid_t> processID(const std::string& name);

  std::optional<PlayerProperties> playerProperties(const std::string& name);
  std::optional<RootProperties> rootProperties(const std::string& name);
  // A method of the Player interface without arguments: Play, Pause, Stop, Next.
  bool playerCommand(const std::string& name, std::string_view method);
  bool setPosition(const std::string& name, const std::string& trackId, int64_t microseconds);
  bool setVolume(const std::string& name, double volume);
  // Methods of the root interface: Quit, Raise.
  bool rootCommand(const std::string& name, std::string_view method);
  // The TrackList interface: its track ids, and the metadata of some.
  std::optional<std::vector<std::string>> trackListTracks(const std::string& name);
  std::optional<std::vector<Metadata>> tracksMetadata(const std::string& name,
                                                      const std::vector<std::string>& trackIds);
  bool addTrack(const std::string& name, const std::string& uri);
  // D-Bus activation of a player that is not running.
  bool startService(const std::string& name);

  ProcessClock::duration budget() const { return budget_; }

 private:
  // With the lock held: the connection, made when missing.
  sdbus::IConnection* connectionLocked();
  // With the lock held, after a failed call: drops a connection the bus has
  // closed, so the next call makes a new one.
  void noteFailureLocked(const std::string& errorName);
  uint64_t budgetMicroseconds() const;

  const std::string address_;
  const ProcessClock::duration budget_;
  std::mutex lock_;
  std::unique_ptr<sdbus::IConnection> connection_;       // guarded by lock_
  std::chrono::steady_clock::time_point nextAttempt_{};  // guarded by lock_
};

}  // namespace orvalis::mpris
