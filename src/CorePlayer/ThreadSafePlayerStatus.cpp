#include "CorePlayer/ThreadSafePlayerStatus.h"

#include "CorePlayer/AudioOutput.h"
#include "CorePlayer/ThreadSafePlayerControl.h"

namespace orvalis {

std::shared_ptr<ThreadSafePlayerStatus> ThreadSafePlayerStatus::instance() {
  // Looks the player up at each call, so that the player's own creation may
  // register this facade.
  static auto* const facade =
      new std::shared_ptr<ThreadSafePlayerStatus>(std::make_shared<ThreadSafePlayerStatus>(nullptr));
  return *facade;
}

ThreadSafePlayerStatus::ThreadSafePlayerStatus(std::shared_ptr<AudioOutput> player)
    : player_(std::move(player)) {}

AudioOutput& ThreadSafePlayerStatus::player() const {
  return player_ ? *player_ : AudioOutput::instance();
}

bool ThreadSafePlayerStatus::canQueueNextTrack() const {
  return runOnMainThread([&] { return player().canQueueNextTrack(); });
}

std::optional<std::string> ThreadSafePlayerStatus::currentTrack() const {
  return runOnMainThread([&] { return player().currentTrack(); });
}

std::optional<std::string> ThreadSafePlayerStatus::nextTrack() const {
  return runOnMainThread([&] { return player().nextTrack(); });
}

double ThreadSafePlayerStatus::trackPosition() const {
  return runOnMainThread([&] { return player().trackPosition(); });
}

double ThreadSafePlayerStatus::remainingTime() const {
  return runOnMainThread([&] { return player().remainingTime(); });
}

bool ThreadSafePlayerStatus::isPlaying() const {
  return runOnMainThread([&] { return player().isPlaying(); });
}

bool ThreadSafePlayerStatus::isPaused() const {
  return runOnMainThread([&] { return player().isPaused(); });
}

std::string ThreadSafePlayerStatus::volumeAdjustmentStr() const {
  return runOnMainThread([&] { return player().volumeAdjustmentStr(); });
}

std::string ThreadSafePlayerStatus::audioFormat() const {
  return runOnMainThread([&] { return player().audioFormat(); });
}

int64_t ThreadSafePlayerStatus::sampleRate() const {
  return runOnMainThread([&] { return player().sampleRate(); });
}

PlayerStatus::Playback ThreadSafePlayerStatus::playback() const {
  return runOnMainThread([&] { return player().playback(); });
}

void ThreadSafePlayerStatus::answerTogether(const std::function<void()>& questions) const {
  runOnMainThread(questions);
}

}  // namespace orvalis
