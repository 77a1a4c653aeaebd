/*
 * Drives one output device of the audio hardware layer: reads its identity, streams and ranges,
 * takes it over for playback in a given format, runs the I/O procedure on it and puts it back
 * afterwards. configureWithFormat registers the listener and then sets hog mode, format, stream
 * usage, buffer size and cycle usage; shutdown undoes this. Property changes take effect some time
 * after the call, so the steps that must wait go through configureDACWithMask, which sets a bit in
 * pendingConfigurationMask_, makes the change and waits on condition_ until AOPropertyListenerProc
 * clears that bit on the notification thread. ioLock_ guards the I/O procedure, conditionLock_ the
 * mask and listenerLock_ the registration.
 */
#include "CoreAudioSupport/AudioDevice.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "CoreAudioSupport/AdvancedPreferences.h"
#include "CoreAudioSupport/AudioTypePrinter.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/services/OVLogger.h"
#include "app/services/SingletonRepository.h"
#include "platform/foundation/RunLoop.h"
#include "platform/hal/IORegistry.h"
#include "platform/info/PlatformInfo.h"

namespace orvalis {
namespace {

// Global scope with the master element: the address of a property that belongs to the object as a
// whole, not to one direction or channel.
constexpr AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};
}

constexpr AudioObjectPropertyAddress HOG_MODE_PROPERTY = globalAddress(kAudioDevicePropertyHogMode);
constexpr AudioObjectPropertyAddress FRAME_SIZE_PROPERTY = globalAddress(kAudioDevicePropertyBufferFrameSize);
constexpr AudioObjectPropertyAddress SAMPLE_RATE_PROPERTY =
    globalAddress(kAudioDevicePropertyNominalSampleRate);
constexpr AudioObjectPropertyAddress TRANSPORT_PROPERTY = globalAddress(kAudioDevicePropertyTransportType);
constexpr AudioObjectPropertyAddress ALIVE_PROPERTY = globalAddress(kAudioDevicePropertyDeviceIsAlive);
constexpr AudioObjectPropertyAddress OVERLOAD_PROPERTY = globalAddress(kAudioDeviceProcessorOverload);
constexpr AudioObjectPropertyAddress RUNNING_PROPERTY = globalAddress(kAudioDevicePropertyDeviceIsRunning);
// Registered on the IDs of the streams, not on the device, though its notifications reach the same
// listener procedure.
constexpr AudioObjectPropertyAddress STREAM_FORMAT_PROPERTY =
    globalAddress(kAudioStreamPropertyPhysicalFormat);
constexpr AudioObjectPropertyAddress IO_CYCLE_PROPERTY = globalAddress(kAudioDevicePropertyIOCycleUsage);
// Output scope, unlike the addresses above, because the usage record describes the output streams.
constexpr AudioObjectPropertyAddress STREAM_USAGE_PROPERTY = {kAudioDevicePropertyIOProcStreamUsage,
                                                              kAudioObjectPropertyScopeOutput,
                                                              kAudioObjectPropertyElementMaster};

// The device properties the listener hears, besides each stream's format.
constexpr AudioObjectPropertyAddress kListenedDeviceProperties[] = {
    HOG_MODE_PROPERTY,    FRAME_SIZE_PROPERTY, ALIVE_PROPERTY,
    SAMPLE_RATE_PROPERTY, OVERLOAD_PROPERTY,   RUNNING_PROPERTY,
};

// Signed 32 bits, the width the hog mode property is read into, where -1 stands for no owner.
int32_t ownPid() {
  return static_cast<int32_t>(::getpid());
}

// Settings for the whole process, made before the first device is built. A second thread that
// builds a device meanwhile waits in call_once until they are in place.
void setUpSystemObjectOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Ask for notifications on the device layer's own thread, and keep the
    // machine from sleeping under playback. Both answers are ignored.
    const uint32_t sleeping = 0;
    const auto sleepAddress = globalAddress(kAudioHardwarePropertySleepingIsAllowed);
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &sleepAddress, 0, nullptr, sizeof sleeping,
                               &sleeping);
    // A null run loop is the value that asks for the layer's own thread. If notifications were
    // tied to a run loop instead, a configureDACWithMask call blocking that loop would wait for a
    // confirmation that could not be delivered.
    const void* runLoop = nullptr;
    const auto runLoopAddress = globalAddress(kAudioHardwarePropertyRunLoop);
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &runLoopAddress, 0, nullptr, sizeof runLoop,
                               &runLoop);
  });
}

// Last time "Overload!" was logged, for every device of the process.
std::mutex gOverloadLock;
// Empty until the first overload, so that one is logged whatever the clock reads.
std::optional<ProcessClock::time_point> gLastOverload;

}  // namespace

// Stores its arguments and asks the device nothing; the object is of no use until initWithDeviceId
// has run.
AudioDevice::AudioDevice(Passkey, AudioObjectID deviceId, AudioDeviceNotificationDelegate* delegate)
    : deviceId_(deviceId), delegate_(delegate) {}

// Null when initWithDeviceId finds no stream, or a single one that cannot carry stereo. The object
// is held by a shared_ptr from the start because queueRemoval takes a reference through
// weak_from_this.
std::shared_ptr<AudioDevice> AudioDevice::buildWithAudioDeviceID(AudioObjectID deviceId,
                                                                 AudioDeviceNotificationDelegate* delegate) {
  setUpSystemObjectOnce();
  auto device = std::make_shared<AudioDevice>(Passkey{}, deviceId, delegate);
  if (!device->initWithDeviceId()) return nullptr;
  return device;
}

// The order matters: the stereo channel numbers must be known before readAudioStreams looks up the
// streams that carry them. When both channels are found the device is accepted, and leftStream_
// and rightStream_ may then be the same object.
bool AudioDevice::initWithDeviceId() {
  readName();
  readUID();
  readModelUID();
  readStereoChannels();
  readExtraInfo();
  pendingConfigurationMask_ = 0;
  volumeControl_ = AudioDeviceVolumeControl::buildWithDeviceId(deviceId_);
  readAudioStreams();
  // The format restoreStreamFormat goes back to, so it is taken here, before anything can have
  // been configured through this object.
  if (leftStream_) originalFormat_ = leftStream_->currentPhysicalFormat();
  if (leftStream_ && rightStream_) return true;
  // With neither stream found this picks the null rightStream_, and the test below refuses the
  // device.
  const auto& only = leftStream_ ? leftStream_ : rightStream_;
  // A single stream must carry both channels itself.
  return only && only->hasStereoFormat();
}

AudioDevice::~AudioDevice() {
  // A configured device is given back restored, whoever let go of it last.
  if (started_.load()) {
    // Stopping first lets the I/O come to rest through the handshake, before shutdown changes the
    // buffer size and format under it.
    stop();
    shutdown();
  }
  {
    std::lock_guard io(ioLock_);
    // Does nothing after the branch above. It serves a device that was started without ever being
    // configured, for which started_ is false.
    stopLocked();
    // Destroying the procedure stops it first in the device layer too, so
    // nothing calls into this object once this returns.
    ioProcId_.reset();
  }
  // Does nothing when shutdown has already removed the listener. The layer holds a bare pointer to
  // this object as client data, so no registration may outlive it.
  unregisterPropertyListener();
}

// ---------------------------------------------------------------- reads

void AudioDevice::readName() {
  // A failed read leaves the member as it was, here and in the two readers below, and does not
  // make the build fail.
  std::string text;
  if (AudioObjectGetStringProperty(deviceId_, globalAddress(kAudioObjectPropertyName), &text) ==
      kAudioHardwareNoError)
    name_ = std::move(text);
}

// The UID is also what isIntegerModeCapableFromRegistry uses to find this device's engine in the
// I/O registry.
void AudioDevice::readUID() {
  std::string text;
  if (AudioObjectGetStringProperty(deviceId_, globalAddress(kAudioDevicePropertyDeviceUID), &text) ==
      kAudioHardwareNoError)
    uid_ = std::move(text);
}

void AudioDevice::readModelUID() {
  std::string text;
  if (AudioObjectGetStringProperty(deviceId_, globalAddress(kAudioDevicePropertyModelUID), &text) ==
      kAudioHardwareNoError)
    modelUid_ = std::move(text);
}

void AudioDevice::readStereoChannels() {
  uint32_t pair[2] = {0, 0};
  const AudioObjectPropertyAddress address{kAudioDevicePropertyPreferredChannelsForStereo,
                                           kAudioObjectPropertyScopeOutput,
                                           kAudioObjectPropertyElementMaster};
  uint32_t size = sizeof pair;
  // Both numbers are taken together or not at all: an answer shorter than two values is treated
  // like a failed read.
  if (AudioObjectGetPropertyData(deviceId_, &address, 0, nullptr, &size, pair) == kAudioHardwareNoError &&
      size == sizeof pair) {
    leftChannel_ = pair[0];
    rightChannel_ = pair[1];
  }
}

std::vector<std::shared_ptr<AudioStream>> AudioDevice::loadAllStreams() const {
  return AudioStream::allAudioStreamForDeviceId(deviceId_);
}

void AudioDevice::readAudioStreams() {
  // Read once, at build. The listener is registered and removed by walking this same list, so it
  // must not change while a registration stands.
  allStreams_ = loadAllStreams();
  if (isAirPlay() && allStreams_.size() == 1 && allStreams_[0]->totalChannels() == 2 &&
      allStreams_[0]->startingChannel() == 0 && leftChannel_ == 1 && rightChannel_ == 2) {
    // AirPlay numbers its one stream's channels from 0.
    leftChannel_ = 0;
    // Such a stream covers channels 0 and 1, so without the shift the lookup below would find
    // nothing for channel 2 and rightStream_ would stay null.
    rightChannel_ = 1;
  }
  // A stream covers startingChannel up to, but not including, startingChannel plus totalChannels:
  // one that starts at 1 with 2 channels carries 1 and 2, while 3 must come from another. The
  // first match in list order wins; null when there is none.
  const auto carrying = [this](int64_t channel) -> std::shared_ptr<AudioStream> {
    for (const auto& s : allStreams_)
      if (s->startingChannel() <= channel && channel < s->startingChannel() + int64_t(s->totalChannels()))
        return s;
    return nullptr;
  };
  leftStream_ = carrying(leftChannel_);
  rightStream_ = carrying(rightChannel_);
}

std::optional<std::vector<AudioValueRange>> AudioDevice::readSampleRates() const {
  const auto address = globalAddress(kAudioDevicePropertyAvailableNominalSampleRates);
  uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(deviceId_, &address, 0, nullptr, &size) != kAudioHardwareNoError)
    return std::nullopt;
  // The division drops a trailing partial record, and the size passed to the second call is
  // computed again from the vector, so the layer is never told of more room than there is.
  std::vector<AudioValueRange> ranges(size / sizeof(AudioValueRange));
  size = static_cast<uint32_t>(ranges.size() * sizeof(AudioValueRange));
  if (AudioObjectGetPropertyData(deviceId_, &address, 0, nullptr, &size, ranges.data()) !=
      kAudioHardwareNoError)
    return std::nullopt;
  // The list may have become shorter between the two calls; the size written back by the second
  // tells how many ranges are real.
  ranges.resize(size / sizeof(AudioValueRange));
  return ranges;
}

// 0 when the rate cannot be read, and a fraction is cut off. applyStreamFormat compares this with
// the wanted rate, so after a failed read it still tries to set a nonzero one.
int64_t AudioDevice::sampleRate() const {
  double rate = 0;
  if (AudioObjectGetValue(deviceId_, SAMPLE_RATE_PROPERTY, &rate) != kAudioHardwareNoError) return 0;
  return static_cast<int64_t>(rate);
}

// The entries of SAMPLE_RATES that the device accepts, in that table's order; a rate outside the
// table is not reported. With ranges 44100 to 44100 and 88200 to 96000, a table entry of 88200
// passes and one of 48000 does not. Empty when the ranges cannot be read.
std::vector<int64_t> AudioDevice::supportedSampleRates() const {
  std::vector<int64_t> rates;
  const auto ranges = readSampleRates();
  if (!ranges) return rates;
  for (int64_t rate : SAMPLE_RATES) {
    const double r = static_cast<double>(rate);
    const bool accepted = std::any_of(ranges->begin(), ranges->end(), [r](const AudioValueRange& range) {
      return range.mMinimum == r || range.mMaximum == r || (range.mMinimum <= r && r <= range.mMaximum);
    });
    if (accepted) rates.push_back(rate);
  }
  return rates;
}

// The left stream stands for the whole device, and the device's nominal rate replaces the
// stream's. Without a left stream the result is an empty format that carries just that rate.
// virtualFormat works the same way.
AudioFormat AudioDevice::physicalFormat() const {
  AudioFormat f = leftStream_ ? leftStream_->currentPhysicalFormat() : AudioFormat{};
  f.fmt.mSampleRate = static_cast<double>(sampleRate());
  return f;
}

AudioFormat AudioDevice::virtualFormat() const {
  AudioFormat f = leftStream_ ? leftStream_->currentVirtualFormat() : AudioFormat{};
  f.fmt.mSampleRate = static_cast<double>(sampleRate());
  return f;
}

std::vector<AudioFormat> AudioDevice::allFormats() const {
  return leftStream_ ? leftStream_->allPhysicalFormats() : std::vector<AudioFormat>{};
}

// The channels of the left stream, not the sum over the streams: a device with one mono stream for
// each side gives 1.
uint32_t AudioDevice::totalChannels() const {
  return leftStream_ ? leftStream_->totalChannels() : 0;
}

// 0 stands for a size that could not be read, which fits originalBufferSize_, where 0 means that
// nothing is remembered.
int64_t AudioDevice::bufferSize() const {
  uint32_t frames = 0;
  if (AudioObjectGetValue(deviceId_, FRAME_SIZE_PROPERTY, &frames) != kAudioHardwareNoError) return 0;
  return frames;
}

// The range 0 to 0 marks a failed read. In configureBufferSize it leads to a target of 0 or to no
// change of target, and either way nothing is written.
AudioValueRange AudioDevice::bufferSizeRange() const {
  AudioValueRange range;
  if (AudioObjectGetValue(deviceId_, globalAddress(kAudioDevicePropertyBufferFrameSizeRange), &range) !=
      kAudioHardwareNoError)
    return {0, 0};
  return range;
}

bool AudioDevice::isAirPlay() const {
  uint32_t transport = 0;
  return AudioObjectGetValue(deviceId_, TRANSPORT_PROPERTY, &transport) == kAudioHardwareNoError &&
         transport == kAudioDeviceTransportTypeAirPlay;
}

// Answers from the owner last stored by readExclusivePid and does not ask the device. The listener
// refreshes that value when it hears of a hog mode change.
bool AudioDevice::isHogged() const {
  return hoggingProcess_.load() == ownPid();
}

AudioBufferListPtr AudioDevice::streamConfiguration() const {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration,
                                           kAudioObjectPropertyScopeOutput,
                                           kAudioObjectPropertyElementMaster};
  // The list varies in length with the number of buffers, so its size in bytes is asked first and
  // the memory is made to fit. A failure of either call ends in the log line below and a null
  // result.
  uint32_t size = 0;
  OSStatus status = AudioObjectGetPropertyDataSize(deviceId_, &address, 0, nullptr, &size);
  if (status == kAudioHardwareNoError) {
    auto list = makeAudioBufferList(size);
    status = AudioObjectGetPropertyData(deviceId_, &address, 0, nullptr, &size, list.get());
    if (status == kAudioHardwareNoError) return list;
  }
  OV_LOG("Error getting stream configuration: %ld", static_cast<long>(status));
  return nullptr;
}

std::string AudioDevice::description() const {
  const AudioValueRange sizes = bufferSizeRange();
  std::string text = formatString(
      "Name: %s\nUID:%s\nModel UID: %s\nDevice Id: %d\nHogged: %s\nFrame Buffer Sizes: %d - %d\n"
      "Current Frame Buffer Size: %ld",
      name_.c_str(), uid_.c_str(), modelUid_.c_str(), static_cast<int>(deviceId_), isHogged() ? "YES" : "NO",
      static_cast<int>(sizes.mMinimum), static_cast<int>(sizes.mMaximum), static_cast<long>(bufferSize()));
  text += formatString("\nLeft Channel: %ld\tRight Channel: %ld", static_cast<long>(leftChannel_),
                       static_cast<long>(rightChannel_));
  if (const auto ranges = readSampleRates()) {
    text += "\nSample Rates: ";
    for (const auto& r : *ranges) {
      // Rates are printed in kHz: a range of 44100 to 96000 becomes 44.1-96.0, and one whose ends
      // are both 44100 becomes 44.1.
      if (r.mMinimum != r.mMaximum) {
        text += formatString("%.1f-%.1f  ", r.mMinimum / 1000.0, r.mMaximum / 1000.0);
      } else {
        text += formatString("%.1f  ", r.mMinimum / 1000.0);
      }
    }
  }
  text += "\n\nAudio Streams:\n";
  for (const auto& s : allStreams_) text += s->description();
  return text;
}

// ---------------------------------------------------------------- integer mode

bool AudioDevice::isIntegerMode() const {
  // Judged by the physical format the left stream runs now, so the answer changes with
  // applyStreamFormat. Both buffer size methods depend on it.
  return AudioFormat::buildWithFormat(physicalFormat().fmt).isIntegerMode();
}

// The platform version picks the method, and the first test wins. CoreFoundation from 635 up to
// but not including 745 gives false without a look at the device; AppKit above 1561 goes by the
// formats the streams list; the rest search the I/O registry.
bool AudioDevice::isIntegerModeCapable() const {
  const PlatformInfo& platform = PlatformInfo::current();
  if (platform.coreFoundationVersionNumber >= 635 && platform.coreFoundationVersionNumber < 745) return false;
  if (platform.appKitVersionNumber > 1561) {
    for (const auto& stream : allStreams_)
      for (const auto& format : stream->allPhysicalFormats())
        if (format.isIntegerMode()) return true;
    return false;
  }
  return isIntegerModeCapableFromRegistry();
}

// Walks from the audio engines to the one with this device's UID, then to its child streams and
// their formats. A missing entry, or one of another type, skips that candidate and the search goes
// on; the first suitable format ends it with true.
bool AudioDevice::isIntegerModeCapableFromRegistry() const {
  // Every object received is released on every way out.
  struct Releaser {
    io_object_t object;
    ~Releaser() {
      if (object != IO_OBJECT_NULL) IOObjectRelease(object);
    }
  };
  io_iterator_t engines = IO_OBJECT_NULL;
  if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOAudioEngine"), &engines) !=
      KERN_SUCCESS)
    return false;
  Releaser engineIterator{engines};
  while (io_object_t engine = IOIteratorNext(engines)) {
    Releaser engineEntry{engine};
    IORegistryProperties properties;
    if (IORegistryEntryCreateCFProperties(engine, &properties) != KERN_SUCCESS) continue;
    // Ties the registry entry to this object: an engine without the ID, or with another one,
    // belongs to a different device.
    const auto id = properties.find("IOAudioEngineGlobalUniqueID");
    if (id == properties.end() || !id->is_string() || id->get<std::string>() != uid_) continue;
    io_connect_t connection = IO_OBJECT_NULL;
    if (IOServiceOpen(engine, mach_task_self(), 0, &connection) != KERN_SUCCESS) continue;
    Releaser connectionEntry{connection};
    io_iterator_t children = IO_OBJECT_NULL;
    if (IORegistryEntryGetChildIterator(engine, kIOServicePlane, &children) != KERN_SUCCESS) continue;
    Releaser childIterator{children};
    while (io_object_t child = IOIteratorNext(children)) {
      Releaser childEntry{child};
      // A driver's stream is usually a subclass of IOAudioStream, so the class names are followed
      // upwards from the child's own until that name turns up or there is no parent. The limit of
      // 64 steps ends the walk even if the chain does not.
      std::optional<std::string> className = IOObjectCopyClass(child);
      for (int depth = 0; className && depth < 64;
           ++depth, className = IOObjectCopySuperclassForClass(*className)) {
        if (*className != "IOAudioStream") continue;
        IORegistryProperties stream;
        if (IORegistryEntryCreateCFProperties(child, &stream) != KERN_SUCCESS) continue;
        const auto available = stream.find("IOAudioStreamAvailable");
        const auto direction = stream.find("IOAudioStreamDirection");
        const auto formats = stream.find("IOAudioStreamAvailableFormats");
        if (available == stream.end() || !available->is_number_integer() || available->get<int64_t>() != 1)
          continue;
        // Direction 0 is output; input streams say nothing about playback.
        if (direction == stream.end() || !direction->is_number_integer() || direction->get<int64_t>() != 0)
          continue;
        if (formats == stream.end() || !formats->is_array()) continue;
        for (const auto& format : *formats) {
          if (!format.is_object()) continue;
          const auto mixable = format.find("IOAudioStreamIsMixable");
          const auto numeric = format.find("IOAudioStreamNumericRepresentation");
          // The flag has to be there and be false: a format that does not state whether it is
          // mixable does not count.
          if (mixable == format.end() || !mixable->is_boolean() || mixable->get<bool>()) continue;
          if (numeric == format.end() || !numeric->is_number_integer()) continue;
          if (numeric->get<int64_t>() == static_cast<int64_t>(fourCharCode("sint"))) return true;
        }
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------- handshake

bool AudioDevice::configureDACWithMask(int64_t mask, const std::function<bool()>& change,
                                       const std::function<bool()>& isApplied) {
  // The lock is held from here until the wait releases it, across the call to change. A
  // confirmation that comes at once therefore blocks in the listener until this thread is waiting,
  // and cannot be missed. Both callbacks run under this lock. The result is true when the change
  // was accepted and confirmed, false when it was refused or timed out.
  std::unique_lock lock(conditionLock_);
  pendingConfigurationMask_ = mask;
  const bool changed = change();
  // A change that returns false will bring no notification. With the mask at 0 the loop ends on
  // its first pass instead of waiting for the timeout.
  if (!changed) pendingConfigurationMask_ = 0;
  bool confirmed = false;
  while (true) {
    // Example: the rate goes from 44100 to 96000 and a late note of an earlier change clears the
    // bit. isApplied still reads 44100, so the bit is set again and the wait resumes; the next
    // note finds 96000 and the loop ends.
    if (pendingConfigurationMask_ == 0) {
      if (!changed || !isApplied || isApplied()) break;
      // Confirmed, but the value is still the one from before: the note of
      // an earlier change, most likely. Wait for this one's. The listener
      // cannot clear the bit between the test and the wait, as it clears
      // under this lock.
      confirmed = true;
      pendingConfigurationMask_ = mask;
    }
    // A signal (the listener cleared a bit) starts a full wait again; a
    // confirmation cannot slip in unseen, as the listener clears and signals
    // under this lock.
    if (!ProcessClock::waitUntil(condition_, lock, ProcessClock::now() + kConfirmationTimeout)) {
      // The device confirmed and has said nothing since: what it applied is
      // what it could (hardware rounds), and the caller reads it back.
      if (confirmed) pendingConfigurationMask_ = 0;
      break;
    }
  }
  // Kept before the reset, because a bit still set here is what tells a timeout from a
  // confirmation. Once the mask is 0, a late notification has nothing to clear and wakes nobody.
  const int64_t pending = pendingConfigurationMask_;
  if (pending != 0) OV_LOG("Timed out on configuration: %ld", static_cast<long>(pending));
  pendingConfigurationMask_ = 0;
  return changed && pending == 0;
}

// Blocks while a change is being made, since configureDACWithMask holds the lock then. During its
// wait the lock is free and the pending bit can be seen.
int64_t AudioDevice::pendingConfigurationMask() const {
  std::lock_guard lock(conditionLock_);
  return pendingConfigurationMask_;
}

OSStatus AudioDevice::setProperty(const AudioObjectPropertyAddress& address, uint32_t size,
                                  const void* data) {
  return AudioObjectSetPropertyData(deviceId_, &address, 0, nullptr, size, data);
}

// ---------------------------------------------------------------- exclusive access

int32_t AudioDevice::readExclusivePid() {
  // Read into a local and publish once: other threads never see a value that
  // was only a placeholder.
  int32_t pid = -1;
  // A failed read counts as no owner. acquireExclusiveAccess then still tries to take the device,
  // while releaseExclusiveAccess leaves it alone.
  if (AudioObjectGetValue(deviceId_, HOG_MODE_PROPERTY, &pid) != kAudioHardwareNoError) pid = -1;
  hoggingProcess_.store(pid);
  return pid;
}

// A free device is taken, one this process already owns is left as it is, and one owned by another
// process is just logged, so configuration goes on without exclusive access.
void AudioDevice::acquireExclusiveAccess() {
  const int32_t owner = readExclusivePid();
  if (owner == -1) {
    configureDACWithMask(kHogModeChange, [this] {
      // Writing hog mode works as a toggle: the layer takes a free device for this process and
      // frees one this process owns, whatever value is written. That is why the same -1 appears in
      // releaseExclusiveAccess, and why both methods look at the owner first.
      int32_t pid = -1;
      const OSStatus status = setProperty(HOG_MODE_PROPERTY, sizeof pid, &pid);
      if (status != kAudioHardwareNoError) {
        OV_LOG("Could not get exclusive access to device: %s (%ld)", name_.c_str(),
               static_cast<long>(status));
        return false;
      }
      return true;
    });
  } else if (owner != ownPid()) {
    OV_LOG("Another process (%d) already has exclusive access to device %s", static_cast<int>(owner),
           name_.c_str());
  }
}

void AudioDevice::releaseExclusiveAccess() {
  // Read afresh instead of trusting the stored owner: if the device had become free meanwhile, the
  // toggle below would take it.
  if (readExclusivePid() != ownPid()) return;
  configureDACWithMask(kHogModeChange, [this] {
    int32_t pid = -1;
    const OSStatus status = setProperty(HOG_MODE_PROPERTY, sizeof pid, &pid);
    if (status != kAudioHardwareNoError) {
      OV_LOG("Failed to relinquish hog mode: %ld", static_cast<long>(status));
      return false;
    }
    return true;
  });
}

// ---------------------------------------------------------------- listener

void AudioDevice::registerPropertyListener() {
  // Must come before the first handshake of a configuration: with no listener nothing clears the
  // pending bit, and an accepted change would wait out its timeout. The object goes along as
  // client data, which is how the static procedure finds its device.
  std::lock_guard lock(listenerLock_);
  if (listenerRegistered_) return;
  for (const auto& address : kListenedDeviceProperties)
    AudioObjectAddPropertyListener(deviceId_, &address, &AudioDevice::AOPropertyListenerProc, this);
  for (const auto& stream : allStreams_)
    AudioObjectAddPropertyListener(stream->streamId(), &STREAM_FORMAT_PROPERTY,
                                   &AudioDevice::AOPropertyListenerProc, this);
  listenerRegistered_ = true;
}

void AudioDevice::unregisterPropertyListener() {
  // Mirrors the registration address by address. The layer finds an entry by its procedure and
  // client data together, so both must be the ones it was added with.
  std::lock_guard lock(listenerLock_);
  if (!listenerRegistered_) return;
  for (const auto& address : kListenedDeviceProperties)
    AudioObjectRemovePropertyListener(deviceId_, &address, &AudioDevice::AOPropertyListenerProc, this);
  for (const auto& stream : allStreams_)
    AudioObjectRemovePropertyListener(stream->streamId(), &STREAM_FORMAT_PROPERTY,
                                      &AudioDevice::AOPropertyListenerProc, this);
  listenerRegistered_ = false;
}

// Carries the news of a removal from the notification thread to the main run loop, where the
// delegate expects deviceRemoved.
void AudioDevice::queueRemoval() {
  // The queued work holds the device until it has run; a device already
  // being destroyed has nobody left to tell.
  auto self = weak_from_this().lock();
  if (!self) return;
  // Handed over, not copied: this thread (the driver's notifications) must
  // never hold the last reference, or the device would shut down here and
  // wait for notifications only this thread delivers.
  RunLoop::main().post([self = std::move(self)] {
    OV_LOG("Device removed. Stopping playback.");
    // Loaded when the work runs, not when it is posted, so a delegate detached in between is not
    // called.
    if (auto* delegate = self->delegate_.load()) delegate->deviceRemoved(self);
  });
}

// Clears the pointer only while it still names the caller's delegate, so detaching one that has
// been replaced leaves the new one in place.
void AudioDevice::detachDelegate(AudioDeviceNotificationDelegate* delegate) {
  delegate_.compare_exchange_strong(delegate, nullptr);
}

// Logs at most once in any three seconds, over all devices. Overloads at 0, 2, 3 and 3.5 seconds
// give lines at 0 and 3.5: the time moves only when a line is written, and exactly 3 seconds is
// still too soon.
void AudioDevice::noteOverload() {
  const auto now = ProcessClock::now();
  std::lock_guard lock(gOverloadLock);
  if (gLastOverload && now - *gLastOverload <= std::chrono::seconds(3)) return;
  gLastOverload = now;
  OV_LOG("Overload!");
}

// Called on the notification thread, possibly with several addresses at once. The first pass looks
// for a device that is gone; if so, it queues the removal and returns without clearing a bit. The
// second pass turns the addresses into confirmation bits.
OSStatus AudioDevice::AOPropertyListenerProc(AudioObjectID object, uint32_t numberAddresses,
                                             const AudioObjectPropertyAddress* addresses, void* clientData) {
  auto* device = static_cast<AudioDevice*>(clientData);
  for (uint32_t i = 0; i < numberAddresses; ++i) {
    if (addresses[i].mSelector != kAudioDevicePropertyDeviceIsAlive) continue;
    uint32_t alive = 1;
    // Both conditions are needed: a failed read is not taken for a removal.
    if (AudioObjectGetValue(object, ALIVE_PROPERTY, &alive) == kAudioHardwareNoError && alive == 0) {
      device->queueRemoval();
      return 0;
    }
  }
  // The bits of the whole batch are gathered first and cleared in one step under the lock, so a
  // waiter wakes once with all of them applied.
  int64_t confirmed = 0;
  for (uint32_t i = 0; i < numberAddresses; ++i) {
    const auto selector = addresses[i].mSelector;
    switch (selector) {
      case kAudioDevicePropertyHogMode:
        // The owner is read before the bit is cleared, so a waiter woken by
        // it already sees the new owner.
        confirmed |= kHogModeChange;
        device->readExclusivePid();
        break;
      case kAudioStreamPropertyPhysicalFormat:
        confirmed |= kPhysicalFormatChange;
        break;
      case kAudioDevicePropertyBufferFrameSize:
        confirmed |= kBufferSizeChange;
        break;
      case kAudioDevicePropertyNominalSampleRate:
        confirmed |= kSampleRateChange;
        break;
      case kAudioDevicePropertyDeviceIsRunning:
        confirmed |= kRunningChange;
        break;
      case kAudioDeviceProcessorOverload:
        noteOverload();
        break;
      default:
        OV_LOG("Unrecognized selector on the device callback: %lu", static_cast<unsigned long>(selector));
        break;
    }
  }
  if (confirmed != 0) {
    std::lock_guard lock(device->conditionLock_);
    // A waiter is signalled only if one of its bits went away. With a rate change pending, a
    // buffer size note leaves the mask as it was, so it neither wakes the waiter nor restarts its
    // timeout.
    const int64_t before = device->pendingConfigurationMask_;
    device->pendingConfigurationMask_ &= ~confirmed;
    if (device->pendingConfigurationMask_ != before) device->condition_.notify_all();
  }
  return 0;
}

// ---------------------------------------------------------------- I/O

OSStatus AudioDevice::IOProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* inputData,
                             const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                             const AudioTimeStamp* outputTime, void* clientData) {
  // Serves the procedure registered without a block. callback_ is set before that procedure is
  // created, so it is in place by the first call.
  static_cast<AudioDevice*>(clientData)->callback_(now, inputData, inputTime, outputData, outputTime);
  return 0;
}

// The device's own answer, as opposed to running_, which records what this object did. A failed
// read counts as not running.
bool AudioDevice::isRunningOnDevice() const {
  uint32_t isRunning = 0;
  return AudioObjectGetValue(deviceId_, RUNNING_PROPERTY, &isRunning) == kAudioHardwareNoError &&
         isRunning != 0;
}

// Without a queue the layer calls the block directly on its I/O thread.
bool AudioDevice::start(AudioDeviceIOCallback callback) {
  return startOnQueue(std::move(callback), nullptr);
}

bool AudioDevice::startOnQueue(AudioDeviceIOCallback callback, IODispatchQueue* queue) {
  // Held through the whole start, including the handshake, so the order of locks is ioLock_ first
  // and conditionLock_ second. The procedure outlives stop, and a later start reuses it together
  // with the callback and queue it was created with, until shutdown or the destructor drops it.
  std::lock_guard io(ioLock_);
  if (!ioProcId_) {
    AudioDeviceIOProcID id = nullptr;
    OSStatus status;
    // The cast compares the whole part, so 550.43 counts as 550. On that version the callback
    // lives in callback_ and is reached through IOProc, and the queue plays no part; on others the
    // block is handed to the layer.
    if (static_cast<int>(PlatformInfo::current().coreFoundationVersionNumber) == 550) {
      callback_ = std::move(callback);
      status = AudioDeviceCreateIOProcID(deviceId_, &AudioDevice::IOProc, this, &id);
    } else {
      status = AudioDeviceCreateIOProcIDWithBlock(&id, deviceId_, queue, std::move(callback));
    }
    if (status != kAudioHardwareNoError) {
      OV_LOG("Could not create DeviceIOProcID for device %s (%ld). %s", name_.c_str(),
             static_cast<long>(status), AudioHardwareStatusText(status).c_str());
      return false;
    }
    ioProcId_ = ScopedIOProcID(deviceId_, id);
  }
  // Kept outside the handshake because the handshake's result cannot stand for success: it is also
  // false when the device was already running or the confirmation came too late.
  OSStatus startStatus = kAudioHardwareGeneralError;
  configureDACWithMask(kRunningChange, [&] {
    // Must be read before the start call; afterwards it would no longer tell whether a
    // notification is due.
    const bool wasRunning = isRunningOnDevice();
    startStatus = AudioDeviceStart(deviceId_, ioProcId_.get());
    if (startStatus != kAudioHardwareNoError) {
      OV_LOG("Could not start audio device: %s (%ld). %s", name_.c_str(), static_cast<long>(startStatus),
             AudioHardwareStatusText(startStatus).c_str());
      return false;
    }
    // A device that already ran announces nothing.
    return !wasRunning;
  });
  // The procedure runs once the start call succeeded; a late confirmation is
  // only logged by the handshake.
  running_.store(startStatus == kAudioHardwareNoError);
  return running_.load();
}

void AudioDevice::stop() {
  std::lock_guard io(ioLock_);
  stopLocked();
}

// The caller holds ioLock_. The procedure is kept, so the device can be started again, and
// running_ ends up false whatever the handshake returns.
void AudioDevice::stopLocked() {
  if (!running_.load()) return;
  configureDACWithMask(kRunningChange, [this] {
    const bool wasRunning = isRunningOnDevice();
    const OSStatus status = AudioDeviceStop(deviceId_, ioProcId_.get());
    if (status != kAudioHardwareNoError) {
      OV_LOG("Error stopping the audio device: %s (%ld). %s", name_.c_str(), static_cast<long>(status),
             AudioHardwareStatusText(status).c_str());
      return false;
    }
    // Only a device that ran and now stands still announces it: not one that
    // another client keeps running, nor one that is gone.
    return wasRunning && !isRunningOnDevice();
  });
  running_.store(false);
}

// ---------------------------------------------------------------- configuration

namespace {

// 2 to the power floor(log2 x), raised to the range's minimum; the minimum
// itself when x is below 1 (a range that could not be read).
int64_t largestPowerOfTwoNotAbove(double x, double minimum) {
  // With a minimum of 14, x = 4096 gives 4096 and x = 4095 gives 2048. With a minimum of 3000 the
  // second becomes 3000, which is no longer a power of two.
  const double power = x >= 1 ? std::exp2(std::floor(std::log2(x))) : 0;
  return static_cast<int64_t>(std::max(power, minimum));
}

// Whether the stream now runs `format`: the test setPhysicalFormat makes
// before writing.
bool streamRuns(const AudioStream& stream, const AudioFormat& format) {
  // Read fresh from the stream, since the handshake calls this to learn whether a change has
  // arrived. A wanted rate of 0 accepts whatever rate is running.
  const AudioStreamBasicDescription current = stream.currentPhysicalFormat().fmt;
  const AudioStreamBasicDescription& wanted = format.fmt;
  return (current.mSampleRate == wanted.mSampleRate || wanted.mSampleRate == 0) &&
         current.mBitsPerChannel == wanted.mBitsPerChannel && current.mFormatFlags == wanted.mFormatFlags &&
         current.mFormatID == wanted.mFormatID && current.mChannelsPerFrame == wanted.mChannelsPerFrame;
}

// The fields are bits per channel, rate, channels, bytes per frame and flags: 24-bit stereo at 96
// kHz in 8-byte frames begins 24 / 96000 / 2 / 8.
void logFormat(const char* label, const AudioStreamBasicDescription& f) {
  OV_LOG("%s: %lu / %lu / %lu / %lu / %s", label, static_cast<unsigned long>(f.mBitsPerChannel),
         static_cast<unsigned long>(f.mSampleRate), static_cast<unsigned long>(f.mChannelsPerFrame),
         static_cast<unsigned long>(f.mBytesPerFrame),
         AudioTypePrinter::stringForFormatFlags(f.mFormatFlags).c_str());
}

}  // namespace

// The bounds are tested while the level is still signed, so a negative one gives full use instead
// of becoming a huge index.
float AudioDevice::ioCycleUsageForLevel(int64_t level) {
  if (level < 0 || level >= static_cast<int64_t>(IO_CYCLE_USAGES.size())) return 1.0f;
  return IO_CYCLE_USAGES[static_cast<size_t>(level)];
}

// The order matters: the listener comes first because the later steps wait for it, and the format
// precedes the buffer size because configureBufferSize asks whether integer mode now runs. A step
// that fails does not stop the ones after it, and nothing is reported to the caller.
void AudioDevice::configureWithFormat(const AudioFormat& format) {
  // Registering is idempotent: one registration per device, whatever the
  // number of configurations, so shutdown's single removal undoes it.
  registerPropertyListener();
  // From AppKit 1505 on, an AirPlay device is not taken exclusively; before that it is treated
  // like the others.
  if (PlatformInfo::current().appKitVersionNumber < 1505 || !isAirPlay()) acquireExclusiveAccess();
  configureUsingStreamFormat(format);
  configureStreamUsage();
  configureBufferSize();
  configureIOCycleUsage();

  // Read back from the stream after the steps above, so the log shows what the device took, not
  // what was asked.
  const AudioFormat physical = leftStream_ ? leftStream_->currentPhysicalFormat() : AudioFormat{};
  const AudioFormat virtualFmt = leftStream_ ? leftStream_->currentVirtualFormat() : AudioFormat{};
  logFormat("Physical", physical.fmt);
  logFormat("Virtual", virtualFmt.fmt);
  OV_LOG("HOG Mode: %s", readExclusivePid() == ownPid() ? "YES" : "NO");
  OV_LOG("Frame Buffer Size: %ld", static_cast<long>(bufferSize()));
  // From here on the destructor knows that it has to stop the device and restore it.
  started_.store(true);
}

// Serves both configuration and restoring; the flag changes only the log text. The device's rate
// is set before the stream formats, which carry a rate of their own, and is skipped when it
// already matches.
void AudioDevice::applyStreamFormat(const AudioFormat& format, bool restoring) {
  const double rate = format.fmt.mSampleRate;
  if (rate != static_cast<double>(sampleRate())) {
    configureDACWithMask(
        kSampleRateChange,
        [this, rate, restoring] {
          const OSStatus status = setProperty(SAMPLE_RATE_PROPERTY, sizeof rate, &rate);
          if (status == kAudioHardwareNoError) return true;
          if (restoring) {
            OV_LOG("Failed to restore sample rate %f: %d", rate, static_cast<int>(status));
          } else {
            OV_LOG("Failed to set sample rate %.0f: %ld", rate, static_cast<long>(status));
          }
          return false;
        },
        // Any new rate confirms the change: hardware may apply another than asked.
        [this, rate, before = static_cast<double>(sampleRate())] {
          // If 192000 is asked of a device at 44100 and it settles on 96000, now differs from
          // before and the change counts as confirmed. before is read as the closure is built,
          // ahead of the write.
          const double now = static_cast<double>(sampleRate());
          return now == rate || now != before;
        });
  }
  // One stream at a time, because they all share a single pending bit. A note from another stream
  // clears that bit too, and streamRuns then sends the handshake back to waiting until this stream
  // has changed.
  for (const auto& stream : allStreams_)
    configureDACWithMask(
        kPhysicalFormatChange, [&stream, &format] { return stream->setPhysicalFormat(format); },
        [&stream, &format] { return streamRuns(*stream, format); });
}

void AudioDevice::configureUsingStreamFormat(const AudioFormat& format) {
  applyStreamFormat(format, false);
}

void AudioDevice::configureStreamUsage() {
  // With a single stream, or with one side missing, there is no spare stream to switch off.
  if (allStreams_.size() < 2 || !leftStream_ || !rightStream_) return;
  const auto count = static_cast<uint32_t>(allStreams_.size());
  // A header followed by one 32-bit flag per stream, so the length depends on the count and the
  // record is built as raw bytes.
  std::vector<uint8_t> record(ioProcStreamUsageSize(count), 0);
  auto* usage = reinterpret_cast<AudioHardwareIOProcStreamUsage*>(record.data());
  {
    std::lock_guard io(ioLock_);
    usage->mIOProc = ioProcId_.get();
  }
  usage->mNumberStreams = count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t on = (allStreams_[i] == leftStream_ || allStreams_[i] == rightStream_) ? 1 : 0;
    // Flag i lies 4 * i bytes past the header, whose length is the size for 0 streams. With four
    // streams and the stereo pair on the first two, the flags are 1, 1, 0, 0.
    std::memcpy(record.data() + ioProcStreamUsageSize(0) + 4 * size_t(i), &on, sizeof on);
  }
  const OSStatus status =
      setProperty(STREAM_USAGE_PROPERTY, static_cast<uint32_t>(record.size()), record.data());
  if (status != kAudioHardwareNoError) OV_LOG("Error setting stream usage (%ld).", static_cast<long>(status));
}

// The first case that fits decides. In integer mode 513 frames or more become 512; with the
// maximum preferred, a range that ends at 5000 gives 4096; a size of 4096 at the top of its range
// gives 2048. In other cases the size stays.
void AudioDevice::configureBufferSize() {
  const int64_t current = bufferSize();
  const AudioValueRange range = bufferSizeRange();
  // Remembered at the first configuration only, or a second one would take the size set here for
  // the original. restoreBufferSize puts it back to 0 after its write, so the next configuration
  // remembers afresh.
  if (originalBufferSize_ == 0) originalBufferSize_ = current;
  int64_t target = current;
  if (current >= 513 && isIntegerMode()) {
    target = 512;
  } else if (CorePlayerPreferences::instance().useMaxBufferSize()) {
    target = largestPowerOfTwoNotAbove(range.mMaximum, range.mMinimum);
  } else if (static_cast<double>(current) == range.mMaximum && !hasStickyBufferSizeRange_) {
    // A size at the top of the range goes one power of two lower, unless the
    // top has followed the size set before (a sticky range).
    target = largestPowerOfTwoNotAbove(range.mMaximum - 1, range.mMinimum);
  }
  // Nothing to ask for when the range could not be read.
  if (target == current || target <= 0) return;
  // Tells whether the write itself was accepted, which the handshake's result does not, as that is
  // also false after a timeout.
  OSStatus status = kAudioHardwareNoError;
  configureDACWithMask(
      kBufferSizeChange,
      [this, target, &status] {
        const uint32_t frames = static_cast<uint32_t>(target);
        status = setProperty(FRAME_SIZE_PROPERTY, sizeof frames, &frames);
        return status == kAudioHardwareNoError;
      },
      // Hardware rounds to its granularity: any new size confirms the change.
      [this, target, current] {
        const int64_t now = bufferSize();
        return now == target || now != current;
      });
  // Example: 4096 at the top of the range is lowered to 2048. If the range now ends at 2048 as
  // well, the next configuration would again find the size at the top and go to 1024, and so on
  // downwards; the flag prevents that.
  if (status == kAudioHardwareNoError) {
    // The size the device applied, which may differ from the one asked for.
    hasStickyBufferSizeRange_ = bufferSizeRange().mMaximum == static_cast<double>(bufferSize());
  } else {
    OV_LOG("Could not set device buffer size to: %lu (%ld)", static_cast<unsigned long>(target),
           static_cast<long>(status));
  }
}

void AudioDevice::configureIOCycleUsage() {
  // Looked up at each configuration, so a level changed in the settings takes hold the next time
  // the device is configured.
  const auto preferences = SingletonRepository::instance().instanceForProtocol<AdvancedPreferences>();
  // Without the settings service the device may use its whole cycle, the
  // default.
  const float usage = ioCycleUsageForLevel(preferences ? preferences->ioCycleUsageLevel() : 5);
  // Sent without a handshake: the listener is not registered for this property, so no confirmation
  // would come.
  setProperty(IO_CYCLE_PROPERTY, sizeof usage, &usage);
}

void AudioDevice::restoreStreamFormat() {
  // A device whose left stream could not be read has nothing to go back to.
  if (originalFormat_.fmt.mFormatID == 0) return;
  applyStreamFormat(originalFormat_, true);
}

// In shutdown this runs before the stream format is restored, so isIntegerMode judges the format
// used for playback. In that mode the size is left alone and originalBufferSize_ keeps its value.
void AudioDevice::restoreBufferSize() {
  // 0 means no size was remembered: nothing to give back.
  if (originalBufferSize_ == 0 || isIntegerMode() || originalBufferSize_ == bufferSize()) return;
  const int64_t original = originalBufferSize_;
  configureDACWithMask(
      kBufferSizeChange,
      [this, original] {
        const uint32_t frames = static_cast<uint32_t>(original);
        const OSStatus status = setProperty(FRAME_SIZE_PROPERTY, sizeof frames, &frames);
        if (status != kAudioHardwareNoError) {
          OV_LOG("Could not restore device buffer size to: %lu (%ld)", static_cast<unsigned long>(original),
                 static_cast<long>(status));
          return false;
        }
        return true;
      },
      [this, original, current = bufferSize()] {
        const int64_t now = bufferSize();
        return now == original || now != current;
      });
  originalBufferSize_ = 0;
}

// Undoes configureWithFormat. The I/O ends before size and format change, exclusive access is kept
// until both are restored, and the listener goes last because the steps before it wait for its
// confirmations. Clearing started_ keeps the destructor from doing all this a second time.
void AudioDevice::shutdown() {
  started_.store(false);
  {
    std::lock_guard io(ioLock_);
    // Destroying a procedure that still runs stops it in the device layer.
    ioProcId_.reset();
    running_.store(false);
  }
  restoreBufferSize();
  restoreStreamFormat();
  releaseExclusiveAccess();
  unregisterPropertyListener();
}

}  // namespace orvalis
