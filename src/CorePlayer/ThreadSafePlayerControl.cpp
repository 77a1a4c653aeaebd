/*
 * Commands wrap one call on the player in a lambda and pass it to runOnMainThread, which returns
 * after the lambda has run there. The lambdas capture arguments by reference, which holds only
 * because the caller's frame stays blocked until then; a post that did not wait would leave them
 * dangling. The player pointer is the only state here and is const, so the facade itself needs no
 * lock.
 */
#include "CorePlayer/ThreadSafePlayerControl.h"

#include "CorePlayer/AudioOutput.h"
#include "CorePlayer/records/TrackContext.h"

namespace orvalis {

// The shared_ptr is allocated once and never deleted, so no static destructor takes the facade
// from callers that are still running at process exit.
std::shared_ptr<ThreadSafePlayerControl> ThreadSafePlayerControl::instance() {
  // Looks the player up at each call, so that the player's own creation may
  // register this facade.
  static auto* const facade =
      new std::shared_ptr<ThreadSafePlayerControl>(std::make_shared<ThreadSafePlayerControl>(nullptr));
  return *facade;
}

ThreadSafePlayerControl::ThreadSafePlayerControl(std::shared_ptr<AudioOutput> player)
    : player_(std::move(player)) {}

AudioOutput& ThreadSafePlayerControl::player() const {
  return player_ ? *player_ : AudioOutput::instance();
}

bool ThreadSafePlayerControl::isSupported(const std::string& url) {
  return runOnMainThread([&] { return player().isSupported(url); });
}

void ThreadSafePlayerControl::playFile(std::shared_ptr<TrackContext> track) {
  runOnMainThread([&] { player().playFile(track); });
}

void ThreadSafePlayerControl::queueFile(std::shared_ptr<TrackContext> track) {
  runOnMainThread([&] { player().queueFile(track); });
}

void ThreadSafePlayerControl::cancelQueuedFile() {
  runOnMainThread([&] { player().cancelQueuedFile(); });
}

void ThreadSafePlayerControl::seekFile(std::shared_ptr<TrackContext> track, double seconds) {
  runOnMainThread([&] { player().seekFile(track, seconds); });
}

void ThreadSafePlayerControl::pause() {
  runOnMainThread([&] { player().pause(); });
}

void ThreadSafePlayerControl::resume() {
  runOnMainThread([&] { player().resume(); });
}

// The idle check runs on the calling thread, so a repeated poll can return without waiting for the
// main thread.
void ThreadSafePlayerControl::shutdown() {
  // Each poll shuts down while the library player is not running.
  if (player().knownIdleWithoutDevice()) return;
  // One post holds both calls in this order, so the idle state is noted as the shutdown left it.
  runOnMainThread([&] {
    player().shutdown();
    player().noteIdleState();
  });
}

void ThreadSafePlayerControl::changeOutputDevice(std::shared_ptr<OutputDevice> device, std::any window) {
  runOnMainThread([&] { player().changeOutputDevice(device, window); });
}

void ThreadSafePlayerControl::setSoftwareVolumePercent(double percent) {
  runOnMainThread([&] { player().setSoftwareVolumePercent(percent); });
}

std::shared_ptr<PlayerControlDelegate> ThreadSafePlayerControl::delegate() {
  return runOnMainThread([&] { return player().delegate(); });
}

void ThreadSafePlayerControl::setDelegate(std::weak_ptr<PlayerControlDelegate> delegate) {
  runOnMainThread([&] { player().setDelegate(delegate); });
}

}  // namespace orvalis
