#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "CorePlayer/PlayerControl.h"
#include "platform/foundation/RunLoop.h"

namespace orvalis {

class AudioOutput;

// Any thread. Runs `call` on the main thread and answers its result: at once
// on the main thread, otherwise posted there while the caller waits.
template <class Call>
auto runOnMainThread(Call&& call) -> std::invoke_result_t<Call&> {
  using Result = std::invoke_result_t<Call&>;
  RunLoop& main = RunLoop::main();
  if constexpr (std::is_void_v<Result>) {
    main.postAndWait([&] { call(); });
  } else {
    std::optional<Result> result;
    main.postAndWait([&] { result.emplace(call()); });
    return std::move(*result);
  }
}

// PlayerControl from any thread: each call runs on the main thread, inline
// when made there, otherwise posted there while the caller waits, so every
// call returns only once the player has acted on it, and calls from one
// thread reach the player in the order they were made. The main thread must
// never wait for a thread that may be blocked in one of these calls.
class ThreadSafePlayerControl final : public PlayerControl {
 public:
  // Any thread. The process's facade, over AudioOutput::instance().
  static std::shared_ptr<ThreadSafePlayerControl> instance();
  // Any thread. A facade over `player`; null: the process's player, looked
  // up at each call.
  explicit ThreadSafePlayerControl(std::shared_ptr<AudioOutput> player);

  // PlayerControl; any thread.
  bool isSupported(const std::string& url) override;
  void playFile(std::shared_ptr<TrackContext> track) override;
  void queueFile(std::shared_ptr<TrackContext> track) override;
  void cancelQueuedFile() override;
  void seekFile(std::shared_ptr<TrackContext> track, double seconds) override;
  void pause() override;
  void resume() override;
  void shutdown() override;
  void changeOutputDevice(std::shared_ptr<OutputDevice> device, std::any window) override;
  void setSoftwareVolumePercent(double percent) override;
  std::shared_ptr<PlayerControlDelegate> delegate() override;
  void setDelegate(std::weak_ptr<PlayerControlDelegate> delegate) override;

 private:
  AudioOutput& player() const;

  // Fixed at construction.
  const std::shared_ptr<AudioOutput> player_;
};

}  // namespace orvalis
