#include "CorePlayer/ThreadSafePlayerStatus.h"

#include "CorePlayer/AudioOutput.h"
#include "CorePlayer/ThreadSafePlayerControl.h"

namespace orvalis {

// Never deleted, so late callers at process exit still find a live facade.
std::shared_ptr<ThreadSafePlayerStatus> ThreadSafePlayerStatus::instance() {
  // Looks the player up at each call, so that the player's own creation may
  // register this facade.
  static auto* const facade =
      new std::shared_ptr<ThreadSafePlayerStatus>(std::make_shared<ThreadSafePlayerStatus>(nullptr));
  return *facade;
}

ThreadSafePlayerStatus::ThreadSafePlayerStatus(std::shared_ptr<AudioOutput> player)
    : player_(std::move(player)) {}

// Belongs inside the posted lambda, which keeps the lookup of the process's player on the main
// thread too.
AudioOutput& ThreadSafePlayerStatus::player() const {
  return player_ ? *player_ : AudioOutput::instance();
}

template <class Call>
auto ThreadSafePlayerStatus::onPlayer(Call&& call) const -> std::invoke_result_t<Call&> {
  return runOnMainThread([&] {
    // On the way out, so that the next questions of an idle player need
    // not come here.
    struct Note {
      AudioOutput& player;
      ~Note() { player.noteIdleState(); }
    } note{player()};
    return call();
  });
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
  if (player().knownIdle()) return false;
  return onPlayer([&] { return player().isPlaying(); });
}

bool ThreadSafePlayerStatus::isPaused() const {
  if (player().knownIdle()) return false;
  return onPlayer([&] { return player().isPaused(); });
}

std::string ThreadSafePlayerStatus::volumeAdjustmentStr() const {
  return runOnMainThread([&] { return player().volumeAdjustmentStr(); });
}

std::string ThreadSafePlayerStatus::audioFormat() const {
  return runOnMainThread([&] { return player().audioFormat(); });
}

int64_t ThreadSafePlayerStatus::sampleRate() const {
  if (player().knownIdle()) return player().idleSampleRate();
  return onPlayer([&] { return player().sampleRate(); });
}

PlayerStatus::Playback ThreadSafePlayerStatus::playback() const {
  if (player().knownIdle()) return Playback{};
  return onPlayer([&] { return player().playback(); });
}

void ThreadSafePlayerStatus::answerTogether(const std::function<void()>& questions) const {
  // An idle player's answers are known here; the questions that are not
  // still go to the main thread one by one.
  if (player().knownIdle()) return questions();
  onPlayer([&] { questions(); });
}

}  // namespace orvalis
