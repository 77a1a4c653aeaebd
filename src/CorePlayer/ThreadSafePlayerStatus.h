#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "CorePlayer/PlayerStatus.h"

namespace orvalis {

class AudioOutput;

// PlayerStatus from any thread: each question is answered on the main
// thread, inline when asked there, otherwise posted there while the caller
// waits, so the answer is the player's state at the moment it ran.
class ThreadSafePlayerStatus final : public PlayerStatus {
 public:
  // Any thread. The process's facade, over AudioOutput::instance().
  static std::shared_ptr<ThreadSafePlayerStatus> instance();
  // Any thread. A facade over `player`; null: the process's player, looked
  // up at each call.
  explicit ThreadSafePlayerStatus(std::shared_ptr<AudioOutput> player);

  // PlayerStatus; any thread.
  bool canQueueNextTrack() const override;
  std::optional<std::string> currentTrack() const override;
  std::optional<std::string> nextTrack() const override;
  double trackPosition() const override;
  double remainingTime() const override;
  bool isPlaying() const override;
  bool isPaused() const override;
  std::string volumeAdjustmentStr() const override;
  std::string audioFormat() const override;
  int64_t sampleRate() const override;
  // One visit to the main thread for all of them.
  Playback playback() const override;

  // In one pass: on the main thread, in one post-and-wait, where every
  // question asked inside, of this facade or of ThreadSafePlayerControl,
  // runs directly; on the calling thread when the player is known idle
  // (AudioOutput::knownIdle), whose answers need no visit.
  void answerTogether(const std::function<void()>& questions) const override;

 private:
  AudioOutput& player() const;
  // runOnMainThread, noting there afterwards whether the player is idle.
  template <class Call>
  auto onPlayer(Call&& call) const -> std::invoke_result_t<Call&>;

  // Fixed at construction.
  const std::shared_ptr<AudioOutput> player_;
};

}  // namespace orvalis
