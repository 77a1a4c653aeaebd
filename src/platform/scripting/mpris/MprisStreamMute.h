#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

#include "platform/foundation/Clock.h"

namespace orvalis::mpris {

// Mutes a player's own playback streams on the sound server (PulseAudio, or
// PipeWire's pulse server), leaving its volume slider alone. The streams
// are those whose "application.process.id" is the player's process; while a
// process is muted, a stream it opens later is muted too, as soon as pump()
// runs. Built without libpulse, connect() answers null.
//
// One thread at a time (the follower's); every wait is bounded by the budget.
class StreamMute final {
 public:
  // Null when there is no sound server to speak to (none is ever started).
  static std::unique_ptr<StreamMute> connect(ProcessClock::duration budget);
  ~StreamMute();
  StreamMute(const StreamMute&) = delete;
  StreamMute& operator=(const StreamMute&) = delete;

  // Mutes or unmutes every stream of the process and remembers the wish for
  // its later streams. The number of streams found; nullopt when the server
  // did not answer (then the connection is given up: connected() is false).
  std::optional<int> setMuted(pid_t pid, bool muted);
  // Handles what the server told since the last call (new streams) without
  // waiting.
  void pump();
  bool connected() const;

  struct State;

 private:
  explicit StreamMute(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvalis::mpris
