/*
 * Plays one track at a time and joins the next one to it without a gap. A start builds a reader
 * and a chain for the track, lets the chain fill buffers on its own queue and starts the worker on
 * the output device. The chain's posted events append each announced buffer to a list whose front
 * is the buffer being played, and dispose takes that front off once it has run dry. The chain that
 * reads now and the finished chain of the track still playing are kept apart, so a queued track
 * can read while its predecessor is heard. Control runs on the main thread; a lock around the list
 * and atomic flags make the state readable from elsewhere.
 */
#include "CorePlayer/AudioOutput.h"

#include <cassert>
#include <chrono>
#include <utility>

#include "CoreAudioSupport/AbstractCoreAudioLocator.h"
#include "CoreAudioSupport/OutputDeviceProxy.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/AudioChain.h"
#include "CorePlayer/AudioChainDelegate.h"
#include "CorePlayer/PreoutWorker.h"
#include "CorePlayer/ThreadSafePlayerControl.h"
#include "CorePlayer/ThreadSafePlayerStatus.h"
#include "CorePlayer/fileio/AudioFileIOStrategy.h"
#include "CorePlayer/fileio/AudioFileIOStrategyRepository.h"
#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "CorePlayer/records/PlaybackContext.h"
#include "CorePlayer/records/TrackContext.h"
#include "app/services/Analytics.h"
#include "app/services/OVLogger.h"
#include "app/services/SingletonRepository.h"
#include "dsd/DSDCapabilityProvider.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"

namespace orvalis {

namespace {

// DoP carries 16 DSD bits per channel in each PCM frame, so a device rate of 176400 stands for
// 176400 × 16 = 2822400 DSD bits per second.
constexpr int64_t kDoPBitsPerFrame = 16;
constexpr int64_t kDSDBaseRate = 44100;

// Called from assertions alone, hence the attribute: a build with NDEBUG leaves it without a
// caller.
[[maybe_unused]] bool onMainThread() {
  return RunLoop::main().isCurrent();
}

// The value of one hexadecimal digit in either case, or -1 for any other character, which
// decodedURL takes as the sign of a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL for log lines: its escapes decoded, so that names read as the user
// wrote them (the bytes are UTF-8). A malformed escape is kept as it stands.
std::string decodedURL(const std::string& url) {
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    // Two more characters must exist after the percent sign: "%41" passes with i = 0 and size 3,
    // while a "%4" at the end of the text is copied as it stands.
    if (url[i] == '%' && i + 2 < url.size()) {
      const int high = hexValue(url[i + 1]);
      const int low = hexValue(url[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%C3" gives 12 × 16 + 3 = 195, one byte of a UTF-8 sequence; the following escape
        // supplies the next byte.
        out.push_back(static_cast<char>(high * 16 + low));
        // Together with the loop's own step this passes over all three characters of the escape.
        i += 2;
        continue;
      }
    }
    out.push_back(url[i]);
  }
  return out;
}

std::string urlOfChain(const AudioChain& chain) {
  return chain.strategy()->fileUrl();
}

}  // namespace

// The delegate of one chain: hands its events to the player only while that
// chain is the player's current one, so that a chain that has been replaced
// (by a seek, a new start or a queued track) cannot add its buffers to the
// new playback or restart itself. Main thread.
class AudioOutput::ChainEvents final : public AudioChainDelegate {
 public:
  // A call to the player can destroy this object while it runs: chainDone may lead to stopI, whose
  // dropChainI erases the events of the dropped chain. The overrides therefore touch no member
  // once the player's method has been called.
  ChainEvents(AudioOutput& owner, const AudioChain* source) : owner_(owner), source_(source) {}
  ChainEvents(const ChainEvents&) = delete;
  ChainEvents& operator=(const ChainEvents&) = delete;

  const AudioChain* source() const { return source_; }

  void bufferReady(std::shared_ptr<AudioChainBufferProxy> buffer) override {
    if (isCurrent()) owner_.bufferReady(std::move(buffer));
  }
  void bufferFull(std::shared_ptr<AudioChainBufferProxy> buffer) override {
    if (isCurrent()) owner_.bufferFull(std::move(buffer));
  }
  void chainDone(std::shared_ptr<AudioChain> chain) override {
    if (isCurrent()) owner_.chainDone(chain);
  }
  void chainError() override {
    if (isCurrent()) owner_.chainError();
  }

 private:
  // Compares addresses and never follows source_. It fails as well while the player has no chain,
  // and for a chain moved to playingChain_ when a track is queued.
  bool isCurrent() const { return owner_.chain_.get() == source_; }

  AudioOutput& owner_;
  const AudioChain* const source_;
};

// ---------------------------------------------------------------- creation

AudioOutput& AudioOutput::instance() {
  // Never destroyed: facades and posted tasks may reach it until the end.
  static const std::shared_ptr<AudioOutput>* const player = new std::shared_ptr<AudioOutput>(
      create(PreoutWorker::instance(), AudioChainBufferRepository::instance().shared_from_this()));
  static std::once_flag registered;
  // The registration follows the creation of the player and happens once, however many threads ask
  // for the instance.
  std::call_once(registered, [] { registerServices(); });
  return **player;
}

// Puts the thread-safe facades, not the player itself, behind the two protocols. A device loss is
// posted as a task of its own, so that tearing down playback does not happen inside the locator's
// call.
void AudioOutput::registerServices() {
  SingletonRepository& registry = SingletonRepository::instance();
  registry.registerInstanceForProtocol<PlayerControl>(ThreadSafePlayerControl::instance());
  registry.registerInstanceForProtocol<PlayerStatus>(ThreadSafePlayerStatus::instance());
  AbstractCoreAudioLocator::setPlayerShutdown([] {
    // The locator calls on the main thread, where the player lives.
    RunLoop::main().post([] { AudioOutput::instance().outputDeviceLost(); });
  });
}

// The player has to live in a shared_ptr, because startPreoutI passes shared_from_this to the
// worker.
std::shared_ptr<AudioOutput> AudioOutput::create(PreoutWorker& worker,
                                                 std::shared_ptr<AudioChainBufferRepository> pool) {
  return std::make_shared<AudioOutput>(Passkey{}, worker, std::move(pool));
}

AudioOutput::AudioOutput(Passkey, PreoutWorker& worker, std::shared_ptr<AudioChainBufferRepository> pool)
    : worker_(worker), pool_(std::move(pool)) {}

// The worker is cancelled before the chains go. Dropping a chain also clears its delegate pointer,
// which leads to an object that refers back to this player.
AudioOutput::~AudioOutput() {
  worker_.cancel();
  dropChainI(chain_);
  dropChainI(playingChain_);
}

// ---------------------------------------------------------------- control

bool AudioOutput::isSupported(const std::string& url) {
  return AudioFileIOStrategyRepository::instance().isSupported(url);
}

// Asking for the file at the front of the list only lifts a pause and does not restart it from the
// beginning; any other file replaces what is playing.
void AudioOutput::playFile(std::shared_ptr<TrackContext> track) {
  assert(onMainThread());
  mayLeaveIdleI();
  if (!track) return;
  // Zero stands for "no offset", so that doPlayFileI falls back to the track's own start time.
  initialOffset_ = 0;
  const auto current = currentBuffer();
  if (current && current->buffer().url() == track->url()) {
    resume();
    return;
  }
  doPlayFileI(track);
}

// Rebuilds reader, chain and buffers even within the same track, since the buffered frames belong
// to the old position. An offset of exactly 0 leads to the track's start time, not to frame 0 of
// the file.
void AudioOutput::seekFile(std::shared_ptr<TrackContext> track, double seconds) {
  assert(onMainThread());
  mayLeaveIdleI();
  if (!track) return;
  initialOffset_ = seconds;
  doPlayFileI(track);
}

// The order matters: the old playback is stopped, then come device, reader, chain, device
// configuration, reading and at last the worker. A failure at any step goes through failI, which
// stops again whatever was already set up.
void AudioOutput::doPlayFileI(const std::shared_ptr<TrackContext>& track) {
  assert(onMainThread());
  mayLeaveIdleI();
  // Comes first so that the old playback gives its buffers back before the new chain takes one
  // from the same pool.
  stopI();
  if (!selectOutputDeviceI()) {
    failI("there is no output device");
    return;
  }
  const auto reader =
      AudioFileIOStrategyRepository::instance().strategyForTrackContext(track, dsdCapabilityI());
  if (!reader) {
    failI("no reader could open the file");
    return;
  }
  const PlaybackContext context(track, reader);
  // The reader is positioned before the chain is built and reading starts. After seekFile with
  // 30.0 it goes to 30 seconds; after playFile the offset is 0 and startTime decides.
  reader->seek(initialOffset_ != 0.0 ? initialOffset_ : track->startTime());
  auto chain = AudioChain::buildWithPlaybackContext(context, device_, pool_);
  isPaused_.store(false, std::memory_order_release);
  // Used up here, ahead of the check for a chain, so that a failed start leaves no offset behind
  // for a later one.
  initialOffset_ = 0;
  if (!chain) {
    // The chain has logged why (no free buffer, a reader without a rate).
    failI("the audio chain could not be set up");
    return;
  }
  // Adoption sets the chain's delegate, which must be in place before reading begins to post
  // events.
  adoptChainI(std::move(chain));
  // Blocks while the device confirms its changes. It must precede the start, because the reading
  // operation uses the filters and rates fixed here.
  chain_->configureDevice();
  startChainI();
  std::string reason;
  if (!startPreoutI(&reason)) {
    failI(reason);
    return;
  }
  const std::string url = decodedURL(track->url());
  if (reader->dsd()) {
    OV_LOG("Starting file - DSD - %s", url.c_str());
  } else {
    OV_LOG("Starting file %s", url.c_str());
  }
  logVolumeI(reader->volumeAdjustment());
  if (const auto analytics = SingletonRepository::instance().instanceForProtocol<Analytics>())
    analytics->sendPlaybackSampleRate(sampleRate(), device_->name());
}

// Each check gives up without touching the current playback: until queueChainI the new chain
// exists only in this method and is simply let go when refused.
void AudioOutput::queueFile(std::shared_ptr<TrackContext> track) {
  assert(onMainThread());
  mayLeaveIdleI();
  if (!track) return;
  if (CorePlayerPreferences::instance().disableGaplessPlayback()) {
    OV_LOG("Not queueing track, gapless playback disabled");
    return;
  }
  const auto current = currentBuffer();
  // Tracks are told apart by URL throughout the player, so the same file queued behind itself
  // could not be recognised as a following track.
  if (!current || current->buffer().url() == track->url()) {
    OV_LOG("Not queueing track, no current track or URLs are equal.");
    return;
  }
  if (!canQueueNextTrack()) {
    OV_LOG("Not queueing track, canQueueNextTrack check failed.");
    return;
  }
  const auto reader =
      AudioFileIOStrategyRepository::instance().strategyForTrackContext(track, dsdCapabilityI());
  if (!reader) {
    OV_LOG("Not queueing track, could not build output strategy.");
    return;
  }
  auto chain = AudioChain::buildWithPlaybackContext(PlaybackContext(track, reader), device_, pool_);
  // The free buffer seen by canQueueNextTrack is no promise that the build succeeds; it also
  // answers null for a reader whose rate is 0.
  if (!chain) {
    OV_LOG("Not queueing track, could not build audio chain.");
    return;
  }
  OV_LOG("Remaining time: %f", remainingTime());
  // The worker converts every buffer with the converters it was configured
  // with: DoP words must not meet a dither, nor PCM a DoP set-up.
  if (chain->deviceRequiresReconfiguration() ||
      !worker_.acceptsChainFormat({chain->trueBitDepth(), chain->outputRate(), reader->dsd()})) {
    OV_LOG("Not queueing track, device requires reconfiguration.");
    return;
  }
  // This is the moment for it: the new chain was configured when deviceRequiresReconfiguration
  // answered false, and it has not started yet. The answer is ignored because a track that cannot
  // continue the signal is queued all the same.
  if (chain_) chain->continueResamplingFrom(*chain_);
  queueChainI(std::move(chain));
}

// Moves the chains one place on: the finished chain becomes playingChain_ and the new one becomes
// chain_. From then on the events of the finished chain are no longer passed to the player.
void AudioOutput::queueChainI(std::shared_ptr<AudioChain> chain) {
  assert(onMainThread());
  mayLeaveIdleI();
  // The finished chain of the playing track stays at hand behind the queued one.
  dropChainI(playingChain_);
  playingChain_ = std::exchange(chain_, nullptr);
  adoptChainI(std::move(chain));
  startChainI();
  const AudioFileIOStrategy& reader = *chain_->strategy();
  const std::string url = decodedURL(reader.fileUrl());
  if (reader.dsd()) {
    OV_LOG("Queueing file for gapless playback - DSD: %s", url.c_str());
  } else {
    OV_LOG("Queueing file for gapless playback: %s", url.c_str());
  }
  logVolumeI(reader.volumeAdjustment());
}

// Works also when the queued chain has not announced a buffer yet: nextTrack is then empty, but
// the chain is recognised by its URL.
void AudioOutput::cancelQueuedFile() {
  assert(onMainThread());
  mayLeaveIdleI();
  const auto current = currentTrack();
  const auto next = nextTrack();
  // When another track could be queued, none is queued now and nothing has to be cancelled.
  if (canQueueNextTrack() || !current || current == next) return;
  // Only what belongs to another track goes: the current track keeps its
  // later buffers, and its own chain, still reading, is left alone.
  if (chain_ && urlOfChain(*chain_) != *current) {
    // Done while the playing chain still exists: if the queued chain had taken over its resampled
    // end, stopping the queued one makes the playing one write that end itself.
    dropChainI(chain_);
    if (playingChain_ && urlOfChain(*playingChain_) == *current) {
      // The playing track's chain becomes the current one again, so its events count once more. It
      // had been read to the end before a track could be queued behind it, hence the finished
      // mark.
      chain_ = std::exchange(playingChain_, nullptr);
      chainFinished_ = true;
    }
    noteFollowingI();
  }
  std::vector<std::shared_ptr<AudioChainBufferProxy>> removed;
  {
    std::lock_guard guard(buffersLock_);
    std::vector<std::shared_ptr<AudioChainBufferProxy>> kept;
    // Sorts without changing the order: with the current track A and the list A, A, B, both A
    // buffers are kept and B is removed.
    for (auto& buffer : buffers_)
      (buffer->buffer().url() == *current ? kept : removed).push_back(std::move(buffer));
    buffers_ = std::move(kept);
  }
  // The removed buffers go back to the pool here, outside the list's lock.
}

// Raises a flag and nothing else; chains go on reading and the buffers stay in the list.
void AudioOutput::pause() {
  assert(onMainThread());
  mayLeaveIdleI();
  if (!isPaused()) OV_LOG("Pausing playback");
  isPaused_.store(true, std::memory_order_release);
}

void AudioOutput::resume() {
  assert(onMainThread());
  mayLeaveIdleI();
  if (!isPaused()) return;
  OV_LOG("Resumsing playback");
  isPaused_.store(false, std::memory_order_release);
}

// Returns to the state before any start but keeps the device, so the next start can reuse it. The
// worker is cancelled before the chains and buffers are taken away.
void AudioOutput::stopI() {
  assert(onMainThread());
  if (isPlaying()) OV_LOG("Stopping Playback");
  isPlaying_.store(false, std::memory_order_release);
  isPaused_.store(false, std::memory_order_release);
  worker_.cancel();
  dropChainI(chain_);
  dropChainI(playingChain_);
  chainFinished_ = false;
  awaitedAfter_.reset();
  readingStalled_ = false;
  noteFollowingI();
  std::vector<std::shared_ptr<AudioChainBufferProxy>> removed;
  {
    std::lock_guard guard(buffersLock_);
    // Swapped out under the lock and released when the method ends, so that giving buffers back to
    // the pool does not happen while the list is locked.
    removed.swap(buffers_);
  }
}

// Unlike stopI this also lets go of the device, which makes the next start choose one afresh.
void AudioOutput::shutdown() {
  assert(onMainThread());
  stopI();
  if (device_) device_->shutdown();
  device_.reset();
}

// `reason` may be null when the caller has no use for the text. It is written only on failure.
bool AudioOutput::startPreoutI(std::string* reason) {
  assert(onMainThread());
  const std::string name = device_ ? device_->name() : std::string();
  if (!worker_.configureWithAudioOutput(shared_from_this())) {
    if (reason) *reason = "the output device \"" + name + "\" could not be set up for playback";
    return false;
  }
  if (!worker_.start()) {
    if (reason) *reason = "the output device \"" + name + "\" did not start";
    return false;
  }
  return true;
}

void AudioOutput::failI(const std::string& reason) {
  assert(onMainThread());
  OV_LOG("Could not play: %s", reason.c_str());
  // Everything is stopped before the listener hears of it, so a listener that starts another track
  // from its callback does not have that start undone here.
  stopI();
  if (const auto listener = delegate_.lock()) listener->playerControlDidFailPlaying(*this, reason);
}

void AudioOutput::outputDeviceLost() {
  assert(onMainThread());
  mayLeaveIdleI();
  // Has to be taken before shutdown, which clears both. A chain without a buffer counts too: that
  // is a start whose first frames are still on their way.
  const bool underway = chain_ != nullptr || currentBuffer() != nullptr;
  shutdown();
  if (!underway) return;
  if (const auto listener = delegate_.lock())
    listener->playerControlDidFailPlaying(*this, "the output device was removed");
}

// Publishes whether more frames are to come behind the buffers in the list. The answer depends on
// the chain, its finished and stalled marks and the length of the list, so it is worked out again
// after these change.
void AudioOutput::noteFollowingI() {
  // A reading that waits for a buffer while the list holds a single one
  // can only go on once that one has been played out: waiting for it would
  // never end.
  const bool stuck = readingStalled_ && buffers().size() <= 1;
  framesToFollow_.store(chain_ != nullptr && !chainFinished_ && !stuck, std::memory_order_release);
}

bool AudioOutput::selectOutputDeviceI() {
  assert(onMainThread());
  // A device already held is kept, so a changed setting takes effect only after shutdown has
  // cleared device_. Otherwise the configured device is tried first, then the locator's default.
  if (!device_) {
    OutputDeviceRepository& repository = OutputDeviceRepository::instance();
    std::shared_ptr<OutputDevice> device = repository.configuredDevice();
    if (!device) {
      if (const auto locator = repository.configuredLocator()) device = locator->defaultDevice();
    }
    device_ = OutputDeviceProxy::buildWithOutputDevice(std::move(device));
  }
  return device_ != nullptr;
}

void AudioOutput::changeOutputDevice(std::shared_ptr<OutputDevice> device, std::any window) {
  assert(onMainThread());
  mayLeaveIdleI();
  if (!device) return;
  // Stored before deviceChanged, which may restart playback at once and then picks the device by
  // the configuration.
  CorePlayerPreferences::instance().setOutputDeviceUID(device->uid());
  deviceChanged();
  NotificationCenter::defaultCenter().postNotification(
      makeOutputDeviceChangedNotification(std::move(device), std::move(window)));
}

void AudioOutput::deviceChanged() {
  assert(onMainThread());
  mayLeaveIdleI();
  // Holds the track for the restart below, since shutdown drops the chains that own it, and it
  // yields null when there is nothing to restart.
  const auto track = trackOfCurrentBufferI();
  if (!isPlaying() || !track) {
    // The old device goes back, so that the next start takes the new one.
    shutdown();
    return;
  }
  const auto began = ProcessClock::now();
  // Read before shutdown, which empties the list the position comes from.
  double position = trackPosition();
  const bool paused = isPaused();
  shutdown();
  // Skips the time the change itself took: at 60.0 seconds with a shutdown of 0.4 seconds,
  // playback goes on at 60.4. A paused track keeps its exact position.
  if (!paused) position += std::chrono::duration<double>(ProcessClock::now() - began).count();
  seekFile(track, position);
}

void AudioOutput::setSoftwareVolumePercent(double percent) {
  // An atomic store without a thread check, so the volume need not be set from the main thread.
  softVolumePct_.store(percent, std::memory_order_release);
}

std::shared_ptr<PlayerControlDelegate> AudioOutput::delegate() {
  assert(onMainThread());
  return delegate_.lock();
}

void AudioOutput::setDelegate(std::weak_ptr<PlayerControlDelegate> delegate) {
  assert(onMainThread());
  delegate_ = std::move(delegate);
}

// ---------------------------------------------------------------- chain events

void AudioOutput::bufferReady(std::shared_ptr<AudioChainBufferProxy> buffer) {
  assert(onMainThread());
  OV_LOG("Buffer Ready: %s", buffer->description().c_str());
  size_t count = 0;
  {
    std::lock_guard guard(buffersLock_);
    buffers_.push_back(std::move(buffer));
    count = buffers_.size();
  }
  noteFollowingI();
  // Only the first buffer of an empty list starts playback or ends a wait; later ones line up
  // behind it.
  if (count != 1) return;
  isPlaying_.store(true, std::memory_order_release);
  // The device waited on silence for this buffer after the last track's end.
  const auto after = std::exchange(awaitedAfter_, std::nullopt);
  const auto current = currentBuffer();
  // If track A ran out while B was still being read, awaitedAfter_ holds the URL of A, and the
  // first buffer of B announces the switch that dispose could not announce yet.
  if (after && current && current->buffer().url() != *after) {
    if (playingChain_ && urlOfChain(*playingChain_) != current->buffer().url()) dropChainI(playingChain_);
    if (const auto listener = delegate_.lock()) listener->playerControlDidSwitchTrack(*this);
  }
}

// Needs no action: the reading operation moves on to another buffer by itself.
void AudioOutput::bufferFull(std::shared_ptr<AudioChainBufferProxy> buffer) {
  assert(onMainThread());
  OV_LOG("Buffer Full: %s", buffer->description().c_str());
}

// A reading also ends when no buffer was free, so the end of an operation is not yet the end of
// the track. That takes a reader at its end and no frames still held back in the chain; otherwise
// the reading is started again or waits for a buffer.
void AudioOutput::chainDone(const std::shared_ptr<AudioChain>& chain) {
  assert(onMainThread());
  // The reading has ended, so the reader may be asked.
  chainFinished_ = chain->strategy()->eof() && !chain->hasUnwrittenFrames();
  if (chainFinished_ && !currentBuffer()) {
    // The device played the last buffer before the reading could tell it
    // was the last, or the track gave no frame at all (an empty file, a
    // start past its end): either way it has been played.
    stopI();
    if (const auto listener = delegate_.lock()) listener->playerControlDidFinishPlaying(*this);
    return;
  }
  if (pool_->hasFreeBuffer()) {
    if (!chainFinished_) {
      startChainI();
    } else if (canQueueNextTrack()) {
      if (const auto listener = delegate_.lock()) listener->playerControlCanQueueTrack(*this);
    }
  } else {
    // The reading waits for a buffer, which only a buffer switch frees.
    readingStalled_ = !chainFinished_;
  }
  // After the delegate, which may have queued a track: the worker must not
  // see the list as complete in between.
  noteFollowingI();
}

void AudioOutput::chainError() {
  assert(onMainThread());
  // Drops both chains and the whole list, so an error in a queued track's chain ends the playing
  // track too.
  stopI();
  startPreoutI();
  if (const auto listener = delegate_.lock())
    listener->playerControlDidFailPlaying(*this, "the audio chain failed while processing the track");
}

void AudioOutput::dispose(std::shared_ptr<AudioChainBufferProxy> buffer) {
  assert(onMainThread());
  // Compared before the removal, while the next buffer is still second in the list. Without a next
  // buffer sameTrack is false, but the list is then empty afterwards and that branch returns
  // before the flag is used.
  const auto next = nextBuffer();
  const bool sameTrack = next && buffer && buffer->buffer().url() == next->buffer().url();
  std::shared_ptr<AudioChainBufferProxy> removed;
  {
    std::lock_guard guard(buffersLock_);
    // Only the buffer being played can have run dry.
    if (buffers_.empty() || buffers_.front() != buffer) return;
    removed = std::move(buffers_.front());
    buffers_.erase(buffers_.begin());
  }
  noteFollowingI();
  const auto current = currentBuffer();
  OV_LOG("Switching playback buffer: %s", current ? current->description().c_str() : "(null)");
  const auto listener = delegate_.lock();
  if (!current) {
    // The reading is behind the device: the track's next buffer, or the
    // queued track's first, is still to come, and the device waits on
    // silence for it. chainDone ends the track when none comes.
    if (chain_ && !chainFinished_) {
      // Remembers the track that ended so that bufferReady can report the switch later. Nothing is
      // noted when the chain is still reading that same track, as no switch is due then.
      if (buffer && urlOfChain(*chain_) != buffer->buffer().url()) awaitedAfter_ = buffer->buffer().url();
      // Resumes a reading that had ended; when one is still scheduled, start adds no second one.
      startChainI();
      return;
    }
    stopI();
    if (listener) listener->playerControlDidFinishPlaying(*this);
    return;
  }
  if (!sameTrack) {
    // The track that was playing is over; its chain is no longer needed.
    if (playingChain_ && urlOfChain(*playingChain_) != current->buffer().url()) dropChainI(playingChain_);
    if (listener) listener->playerControlDidSwitchTrack(*this);
  }
  if (!canQueueNextTrack()) {
    // Resumes a reading that ended for lack of a free buffer.
    if (chain_ && !chainFinished_) startChainI();
    return;
  }
  if (listener) listener->playerControlCanQueueTrack(*this);
}

// ---------------------------------------------------------------- status

void AudioOutput::noteIdleState() {
  assert(onMainThread());
  const bool idle = !chain_ && !playingChain_ && !isPlaying() && !isPaused() && buffers().empty();
  // Stored before knownIdle_ is released, so a thread that sees the idle mark through an acquiring
  // load also sees this rate.
  if (idle) idleSampleRate_.store(sampleRate(), std::memory_order_release);
  knownIdleWithoutDevice_.store(idle && !device_, std::memory_order_release);
  knownIdle_.store(idle, std::memory_order_release);
}

// Withdraws the published idle state before a change begins, so that other threads do not answer
// from it while chains, buffers or the device are changing. noteIdleState sets it again.
void AudioOutput::mayLeaveIdleI() {
  knownIdle_.store(false, std::memory_order_release);
  knownIdleWithoutDevice_.store(false, std::memory_order_release);
}

// The finished mark covers a gap in nextTrack: a queued chain that has not announced a buffer is
// missing from the list, but its adoption has cleared the mark.
bool AudioOutput::canQueueNextTrack() const {
  assert(onMainThread());
  return pool_->hasFreeBuffer() && chain_ && chainFinished_ && !nextTrack();
}

std::optional<std::string> AudioOutput::currentTrack() const {
  assert(onMainThread());
  const auto current = currentBuffer();
  if (!current) return std::nullopt;
  return current->buffer().url();
}

// The first URL in the list that differs from the front one: A, A, B gives B, while A, A gives
// nothing.
std::optional<std::string> AudioOutput::nextTrack() const {
  assert(onMainThread());
  const auto list = buffers();
  if (list.empty()) return std::nullopt;
  const std::string current = list.front()->buffer().url();
  for (size_t i = 1; i < list.size(); ++i) {
    std::string url = list[i]->buffer().url();
    if (url != current) return url;
  }
  return std::nullopt;
}

double AudioOutput::trackPosition() const {
  assert(onMainThread());
  auto buffer = currentBuffer();
  // Before the first buffer is announced the chain's own buffer gives the position, so a start in
  // the middle of a track does not report 0.
  if (!buffer && chain_) buffer = chain_->buffer();
  if (!buffer) return 0;
  const AudioChainBuffer& b = buffer->buffer();
  if (!(b.sampleRate() > 0)) return 0;
  // A buffer starting at frame 441000 with 22050 frames consumed at 44100 Hz gives 463050 / 44100
  // = 10.5 seconds.
  return double(b.startingFrame() + b.consumerPos()) / b.sampleRate();
}

double AudioOutput::remainingTime() const {
  assert(onMainThread());
  const auto buffer = currentBuffer();
  if (!buffer || !(buffer->buffer().sampleRate() > 0)) return 0;
  // A track of 10584000 frames at 44100 Hz lasts 240 seconds; at position 10.5 that leaves 229.5.
  return double(buffer->buffer().trackTotalFrames()) / buffer->buffer().sampleRate() - trackPosition();
}

std::string AudioOutput::volumeAdjustmentStr() const {
  assert(onMainThread());
  const auto buffer = currentBuffer();
  return formatString("%.1f dB", buffer ? buffer->buffer().volumeAdjustment() : 0.0);
}

std::string AudioOutput::audioFormat() const {
  assert(onMainThread());
  // No string table is installed: the keys are the texts.
  if (!isPlaying() || !device_) return "Stopped";
  const char* integer = device_->isIntegerMode() ? "[ I ]" : "";
  const int64_t rate = device_->sampleRate();
  // For DSD a device rate of 176400 gives 176400 × 16 / 44100 = 64, shown as "DSD 64". A PCM
  // device at 24 bits and 96000 Hz shows "24/96.0".
  if (chainIsDSD())
    return formatString("Playing %s - DSD %ld", integer, long(rate * kDoPBitsPerFrame / kDSDBaseRate));
  return formatString("Playing %s - %d/%.1f", integer, int(device_->physicalFormat().fmt.mBitsPerChannel),
                      double(rate) / 1000.0);
}

int64_t AudioOutput::sampleRate() const {
  assert(onMainThread());
  if (!device_) return 0;
  const int64_t rate = device_->sampleRate();
  // Reports the rate of the DSD signal rather than that of the PCM frames carrying it: 176400
  // becomes 2822400.
  return chainIsDSD() ? rate * kDoPBitsPerFrame : rate;
}

// ---------------------------------------------------------------- worker side

std::shared_ptr<OutputDevice> AudioOutput::device() const {
  return device_;
}

// The same three values queueFile offers the worker for a following track; empty while there is no
// chain.
std::optional<PreoutChainFormat> AudioOutput::chainFormat() const {
  if (!chain_) return std::nullopt;
  return PreoutChainFormat{chain_->trueBitDepth(), chain_->outputRate(), chain_->strategy()->dsd()};
}

// A copy taken under the lock: the caller can walk it without holding the lock, and the buffers in
// it stay alive as long as the copy does.
std::vector<std::shared_ptr<AudioChainBufferProxy>> AudioOutput::buffers() const {
  std::lock_guard guard(buffersLock_);
  return buffers_;
}

// ---------------------------------------------------------------- helpers

std::shared_ptr<DSDCapability> AudioOutput::dsdCapabilityI() const {
  const auto provider = SingletonRepository::instance().instanceForClass<DSDCapabilityProvider>();
  // Without a provider or a device the reader is chosen with no DSD capability at hand.
  if (!provider || !device_) return nullptr;
  return provider->dsdCapabilityForModelUID(device_->modelUid());
}

void AudioOutput::adoptChainI(std::shared_ptr<AudioChain> chain) {
  mayLeaveIdleI();
  // A queued track may continue its resampled signal.
  chain->setHoldsResampledEnd(true);
  // The chain does not own its delegate, so the player keeps the object in chainEvents_ until
  // dropChainI removes it.
  auto events = std::make_unique<ChainEvents>(*this, chain.get());
  chain->setDelegate(events.get());
  chainEvents_.push_back(std::move(events));
  chain_ = std::move(chain);
  chainFinished_ = false;
  noteFollowingI();
}

// Takes the member itself by reference and leaves it null. Stopping blocks until the reading
// operation has ended.
void AudioOutput::dropChainI(std::shared_ptr<AudioChain>& chain) {
  if (!chain) return;
  chain->setDelegate(nullptr);
  chain->stop();
  // The events are found by the chain's address, so this has to come before the reset, and after
  // the chain has let go of its delegate.
  std::erase_if(chainEvents_, [&](const auto& events) { return events->source() == chain.get(); });
  chain.reset();
  noteFollowingI();
}

// Needs a chain in chain_. Both marks are cleared before the start, because they describe the
// outcome of the previous reading.
void AudioOutput::startChainI() {
  chainFinished_ = false;
  readingStalled_ = false;
  noteFollowingI();
  chain_->start();
}

void AudioOutput::logVolumeI(double adjustment) const {
  const auto control = device_ ? device_->volumeControl() : nullptr;
  const std::string hardware = control ? control->hwVolumeStr() : std::string();
  OV_LOG("iTunes volume %.1f%% - Hardware volume %s - Muted %s - Adjustment %.1f dB", softVolumePct(),
         hardware.c_str(), control && control->mute() ? "YES" : "NO", adjustment);
}

// The front of the list, the buffer being played. The returned pointer keeps it alive even if the
// list changes afterwards.
std::shared_ptr<AudioChainBufferProxy> AudioOutput::currentBuffer() const {
  std::lock_guard guard(buffersLock_);
  return buffers_.empty() ? nullptr : buffers_.front();
}

std::shared_ptr<AudioChainBufferProxy> AudioOutput::nextBuffer() const {
  std::lock_guard guard(buffersLock_);
  return buffers_.size() < 2 ? nullptr : buffers_[1];
}

// Buffers lead back to their track by URL alone, so the front buffer is matched against the two
// chains; null when neither of them read it.
std::shared_ptr<TrackContext> AudioOutput::trackOfCurrentBufferI() const {
  const auto current = currentBuffer();
  if (!current) return nullptr;
  const std::string url = current->buffer().url();
  for (const auto* chain : {&chain_, &playingChain_}) {
    if (*chain && urlOfChain(**chain) == url) return (*chain)->trackContext();
  }
  return nullptr;
}

bool AudioOutput::chainIsDSD() const {
  return chain_ && chain_->strategy()->dsd();
}

std::vector<std::string> AudioOutput::processingDescription() const {
  std::vector<std::string> steps;
  // The chain's filters come first and the worker's steps after them, in the order the signal
  // passes through.
  if (chain_) steps = chain_->processingDescription();
  for (auto& step : worker_.processingDescription()) steps.push_back(std::move(step));
  return steps;
}

}  // namespace orvalis
