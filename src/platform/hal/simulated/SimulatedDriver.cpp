/*
 * Emulates an audio hardware layer in memory: devices and streams built from a parsed description
 * answer property reads and writes, tell listeners of changes, and run client I/O procedures on at
 * most one thread per device. A write is checked at once under mutex_, but for most properties its
 * effect is queued through scheduleChange and applied after changeDelay_. An I/O thread works on
 * its own copies of the device's settings and renews them when configGeneration moves, so code
 * that changes rate, format, buffer size, stream usage or sink has to bump that counter.
 * controlMutex_ serialises starts, removals and stops from outside an I/O thread, and is taken
 * before mutex_ where both are held. Threads are joined without mutex_, because ioLoop needs it to
 * re-read its device.
 */
#include "platform/hal/simulated/SimulatedDriver.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/hal/PropertyAnswers.h"

namespace orvalis {
namespace {

// The device whose I/O thread this is; null elsewhere.
thread_local const void* tlsIODevice = nullptr;

using namespace property_bytes;

// The sample rate is left out of the comparison on purpose: a stream's current layout is stored
// with rate 0, and callers check the rate separately through entryAccepts.
bool sameLayout(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
  return a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
         a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
         a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
         a.mBitsPerChannel == b.mBitsPerChannel;
}

// A nonzero rate inside the entry's format pins the entry to exactly that rate, and the range is
// then not looked at. With rate 0 the range decides, both ends included: a range of 44100 to
// 768000 accepts 96000, while an entry fixed at 48000 accepts 48000 alone.
bool entryAccepts(const AudioStreamRangedDescription& entry, double rate) {
  if (entry.mFormat.mSampleRate != 0) return entry.mFormat.mSampleRate == rate;
  return entry.mSampleRateRange.mMinimum <= rate && rate <= entry.mSampleRateRange.mMaximum;
}

// Both ends count, so a single rate is expressed as a range whose minimum and maximum are equal.
// An empty list accepts nothing.
bool ratesAccept(const std::vector<AudioValueRange>& ranges, double rate) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [rate](const AudioValueRange& r) { return r.mMinimum <= rate && rate <= r.mMaximum; });
}

// The rate in force lives in one place, the device's nominalRate. Clearing it here keeps a stream
// from carrying a second copy that could go stale; reads fill the device's rate back in.
AudioStreamBasicDescription layoutOnly(AudioStreamBasicDescription f) {
  f.mSampleRate = 0;
  return f;
}

// Asks for ten steps above the lowest real-time priority, which on Linux, where the lowest is 1,
// gives 11. It acts on the calling thread, so it has to run on the I/O thread itself.
void raiseToRealTime() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  // Without the privilege the thread keeps normal priority; the schedule is
  // still kept by absolute deadlines.
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

// The identity that hog mode ownership is compared with.
int32_t SimulatedDriver::ownPid() {
  return static_cast<int32_t>(::getpid());
}

// Takes the set apart by moving from it. Each stream's currentFormat must be a valid index into
// its formats, since it is used here without a check.
SimulatedDriver::SimulatedDriver(SimulatedDeviceSet set)
    : unplayable_(std::move(set.unplayable)),
      defaultOutputUid_(std::move(set.defaultOutputUid)),
      changeDelay_(std::chrono::duration_cast<ProcessClock::duration>(
          std::chrono::duration<double>(set.changeDelaySeconds))) {
  // Devices and streams draw ids from one sequence. A first device with two streams gets 100 and
  // its streams 101 and 102, and the next device gets 103.
  AudioObjectID next = 100;
  for (auto& description : set.devices) {
    auto device = std::make_unique<Device>();
    device->id = next++;
    device->nominalRate = description.nominalRate;
    device->hogPid = description.hogPid;
    device->bufferFrameSize = description.bufferFrameSize;
    device->bufferRange = description.bufferFrameSizeRange;
    device->ioCycleUsage = description.ioCycleUsage;
    device->volume = description.volume;
    device->mute = description.mute;
    device->alive = description.alive;
    // A device described as not alive starts out unlisted but still has its ids, so restoreDevice
    // can bring it in later.
    device->listed = description.alive;
    device->sink = makeAudioSink(description.sink);
    // Keeps the rule that a device has a sink, even when the description's sink could not be made;
    // setSink keeps the same rule for null.
    if (!device->sink) device->sink = std::make_shared<DiscardSink>();
    for (const auto& s : description.streams) {
      Stream stream;
      stream.id = next++;
      stream.desc = s;
      stream.current = layoutOnly(s.formats[s.currentFormat].mFormat);
      device->streams.push_back(std::move(stream));
    }
    // The move comes last because everything above, the loop over the streams included, still
    // reads the description.
    device->desc = std::move(description);
    devices_.push_back(std::move(device));
  }
}

SimulatedDriver::~SimulatedDriver() {
  {
    // Only controlMutex_ is held over the joins. An I/O thread may be waiting for mutex_ to
    // re-read its device, and with mutex_ held here it could never reach its look at ioQuit.
    std::lock_guard control(controlMutex_);
    for (auto& device : devices_) {
      device->procs.stopAll();
      device->ioQuit.store(true);
      if (device->ioThread.joinable()) device->ioThread.join();
    }
  }
  std::lock_guard lock(mutex_);
  hogLocks_.reset();
}

// Until this succeeds hogLocks_ is null and ownership is known only through each device's hogPid,
// inside this driver. A failed open leaves the previous state untouched.
bool SimulatedDriver::shareHogMode(const std::filesystem::path& directory, std::string* error) {
  auto locks = SimulatedHogLocks::open(directory, error);
  if (!locks) return false;
  std::lock_guard lock(mutex_);
  hogLocks_ = std::move(locks);
  return true;
}

// A file named in the environment that cannot be loaded does not fail the call: the reason goes to
// *problem and the built-in set is used instead. A caller who cares which set is running must look
// at *problem. An empty variable counts as unset.
std::shared_ptr<SimulatedDriver> SimulatedDriver::createDefault(std::string* problem) {
  if (const char* path = std::getenv("ORVALIS_DEVICES"); path != nullptr && *path != '\0') {
    std::string error;
    if (auto set = loadSimulatedDeviceSet(path, &error)) {
      auto driver = std::make_shared<SimulatedDriver>(std::move(*set));
      driver->shareHogMode(SimulatedHogLocks::defaultDirectory());
      return driver;
    }
    if (problem) *problem = std::string("ORVALIS_DEVICES file ") + path + ": " + error;
  }
  auto driver = std::make_shared<SimulatedDriver>(builtInSimulatedDeviceSet());
  // The result is ignored, as in the other factories: without the shared locks hog mode still
  // works within this driver.
  driver->shareHogMode(SimulatedHogLocks::defaultDirectory());
  return driver;
}

// Unlike createDefault there is no fallback here; a file that does not load gives null, with the
// reason in *error.
std::shared_ptr<SimulatedDriver> SimulatedDriver::createFromFile(const std::filesystem::path& path,
                                                                 std::string* error) {
  auto set = loadSimulatedDeviceSet(path, error);
  if (!set) return nullptr;
  auto driver = std::make_shared<SimulatedDriver>(std::move(*set));
  driver->shareHogMode(SimulatedHogLocks::defaultDirectory());
  return driver;
}

// ---------------------------------------------------------------- lookup

SimulatedDriver::Found SimulatedDriver::findLocked(AudioObjectID object) const {
  // An id names either a device or a stream, and a stream is found together with its device. The
  // constructor fills devices_ and the code here never shrinks or reorders it, which is why
  // removeDevice and startIOProc may keep a device pointer after letting go of mutex_.
  for (const auto& device : devices_) {
    if (device->id == object) return {device.get(), nullptr};
    for (auto& stream : device->streams)
      if (stream.id == object) return {device.get(), &stream};
  }
  return {};
}

// The id of a stream gives null here, not the device that owns the stream, so device-only calls
// reject stream ids.
SimulatedDriver::Device* SimulatedDriver::deviceLocked(AudioObjectID id) const {
  auto found = findLocked(id);
  return found.stream == nullptr ? found.device : nullptr;
}

// The configured uid wins if that device is listed and has an output stream; otherwise the first
// listed device with output stands in. Removing the default device therefore moves the default to
// another one, and restoring it moves the default back.
AudioObjectID SimulatedDriver::defaultOutputLocked() const {
  const Device* fallback = nullptr;
  for (const auto& device : devices_) {
    if (!device->listed) continue;
    const bool hasOutput = std::any_of(device->streams.begin(), device->streams.end(),
                                       [](const Stream& s) { return s.desc.output; });
    if (!hasOutput) continue;
    if (device->desc.uid == defaultOutputUid_) return device->id;
    if (!fallback) fallback = device.get();
  }
  return fallback ? fallback->id : kAudioObjectUnknown;
}

// Finds unlisted devices too, unlike the DeviceForUID property, so a removed device can still be
// addressed, for example to restore it.
AudioObjectID SimulatedDriver::deviceIdForUid(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  for (const auto& device : devices_)
    if (device->desc.uid == uid) return device->id;
  return kAudioObjectUnknown;
}

// Includes devices that are not listed, whereas the system object's device list leaves them out.
std::vector<AudioObjectID> SimulatedDriver::deviceIds() const {
  std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  for (const auto& device : devices_) ids.push_back(device->id);
  return ids;
}

std::vector<AudioObjectID> SimulatedDriver::streamIds(AudioObjectID id) const {
  std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  if (const Device* device = deviceLocked(id))
    for (const auto& s : device->streams) ids.push_back(s.id);
  return ids;
}

// ---------------------------------------------------------------- reads

bool SimulatedDriver::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> bytes;
  size_t elementSize = 0;
  // The trial read passes neither qualifier nor input data. A property that needs them, such as
  // the stream usage of a procedure, answers with an error other than unknown property, and that
  // counts as present below.
  const OSStatus status = readLocked(object, address, 0, nullptr, nullptr, 0, &bytes, &elementSize);
  if (status == kAudioHardwareNoError) return true;
  // Properties that exist but are read with more context, or only announced.
  if (status != kAudioHardwareUnknownPropertyError) return status != kAudioHardwareBadObjectError;
  // An overload is only ever announced and has no value to read, so here it is enough that the
  // object is a device.
  if (address.mSelector == kAudioDeviceProcessorOverload && deviceLocked(object)) return true;
  return false;
}

OSStatus SimulatedDriver::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              uint32_t qualifierSize, const void* qualifier,
                                              uint32_t* outSize) {
  std::lock_guard lock(mutex_);
  // Size and data queries both go through readLocked, so what a property answers is decided in one
  // place and under one hold of mutex_.
  return answerPropertyDataSize(
      [&](void* data, uint32_t capacity, std::vector<uint8_t>* bytes, size_t* elementSize) {
        return readLocked(object, address, qualifierSize, qualifier, data, capacity, bytes, elementSize);
      },
      outSize);
}

OSStatus SimulatedDriver::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          uint32_t qualifierSize, const void* qualifier, uint32_t* ioSize,
                                          void* outData) {
  std::lock_guard lock(mutex_);
  return answerPropertyData(
      [&](void* data, uint32_t capacity, std::vector<uint8_t>* bytes, size_t* elementSize) {
        return readLocked(object, address, qualifierSize, qualifier, data, capacity, bytes, elementSize);
      },
      ioSize, outData);
}

// Needs mutex_ held. The answer is built in *bytes; *elementSize is set only by strings and lists
// and stays 0 for single values and for records of variable length. The qualifier matters only for
// DeviceForUID, and inData only for IOProcStreamUsage.
OSStatus SimulatedDriver::readLocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     uint32_t qualifierSize, const void* qualifier, const void* inData,
                                     uint32_t inSize, std::vector<uint8_t>* bytes,
                                     size_t* elementSize) const {
  *elementSize = 0;
  // Controls exist on the master element alone. The test comes before the object lookup, so
  // another element gives an unknown property even for an id that does not exist.
  if (address.mElement != kAudioObjectPropertyElementMaster) return kAudioHardwareUnknownPropertyError;
  const auto scope = address.mScope;
  const bool outputScope =
      scope == kAudioObjectPropertyScopeOutput || scope == kAudioObjectPropertyScopeWildcard;

  if (object == kAudioObjectSystemObject) {
    switch (address.mSelector) {
      case kAudioObjectPropertyName:
        putString(bytes, "Orvalis Simulated Devices", elementSize);
        return kAudioHardwareNoError;
      case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectID> ids;
        for (const auto& device : devices_)
          if (device->listed) ids.push_back(device->id);
        putList(bytes, ids, elementSize);
        return kAudioHardwareNoError;
      }
      case kAudioHardwarePropertyDefaultOutputDevice:
        putValue(bytes, defaultOutputLocked());
        return kAudioHardwareNoError;
      case kAudioHardwarePropertyDeviceForUID: {
        AudioObjectID id = kAudioObjectUnknown;
        if (qualifier != nullptr) {
          // The qualifier is raw characters with the length in qualifierSize, not a terminated
          // string, so a trailing zero byte would take part in the comparison. A uid that no
          // listed device has is no error: the answer is kAudioObjectUnknown.
          const std::string uid(static_cast<const char*>(qualifier), qualifierSize);
          for (const auto& device : devices_)
            if (device->listed && device->desc.uid == uid) id = device->id;
        }
        putValue(bytes, id);
        return kAudioHardwareNoError;
      }
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }

  const Found found = findLocked(object);
  if (found.device == nullptr) return kAudioHardwareBadObjectError;
  const Device& device = *found.device;

  if (found.stream != nullptr) {
    // Streams have no liveness property of their own, so once their device is gone each of their
    // reads fails.
    if (!device.alive) return kAudioHardwareBadStreamError;
    const Stream& stream = *found.stream;
    switch (address.mSelector) {
      case kAudioObjectPropertyName:
        putString(
            bytes,
            device.desc.name + (stream.desc.output ? " output " : " input ") + std::to_string(stream.id),
            elementSize);
        return kAudioHardwareNoError;
      case kAudioStreamPropertyPhysicalFormat: {
        auto f = stream.current;
        f.mSampleRate = device.nominalRate;
        putValue(bytes, f);
        return kAudioHardwareNoError;
      }
      case kAudioStreamPropertyVirtualFormat: {
        // For example, a mixable stereo stream of 24-bit integers in 4 bytes shows its clients 2
        // channels of 32-bit float, while the same stream with the non-mixable flag shows the
        // 24-bit format itself. ioLoop lays out its buffers by the same distinction.
        auto f = stream.current;
        f.mSampleRate = device.nominalRate;
        // Clients of a mixable stream write floats; only a non-mixable
        // stream shows its integer format to them.
        if ((f.mFormatFlags & kAudioFormatFlagIsNonMixable) == 0)
          f = makeLinearPCMFormat(32, 4, true, true, f.mChannelsPerFrame, device.nominalRate);
        putValue(bytes, f);
        return kAudioHardwareNoError;
      }
      case kAudioStreamPropertyAvailablePhysicalFormats:
        putList(bytes, stream.desc.formats, elementSize);
        return kAudioHardwareNoError;
      case kAudioStreamPropertyStartingChannel:
        putValue(bytes, stream.desc.startingChannel);
        return kAudioHardwareNoError;
      case kAudioStreamPropertyDirection:
        putValue(bytes, uint32_t(stream.desc.output ? 0 : 1));
        return kAudioHardwareNoError;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }

  // Answered before the test for a dead device, because this is the one question such a device
  // must still answer: a client told of a removal reads it.
  if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
    putValue(bytes, uint32_t(device.alive ? 1 : 0));
    return kAudioHardwareNoError;
  }
  if (!device.alive) return kAudioHardwareBadDeviceError;

  const auto& d = device.desc;
  const bool hasVolume = d.volumeKind != SimulatedVolumeKind::none;
  switch (address.mSelector) {
    case kAudioObjectPropertyName:
      putString(bytes, d.name, elementSize);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyDeviceUID:
      putString(bytes, d.uid, elementSize);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyModelUID:
      putString(bytes, d.modelUid, elementSize);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyTransportType:
      putValue(bytes, d.transportType);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyAvailableNominalSampleRates:
      putList(bytes, d.nominalRates, elementSize);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyNominalSampleRate:
      putValue(bytes, device.nominalRate);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      const uint32_t pair[2] = {d.preferredLeft, d.preferredRight};
      putValue(bytes, pair);
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyStreams: {
      std::vector<AudioObjectID> ids;
      for (const auto& s : device.streams) {
        const bool wanted = scope == kAudioObjectPropertyScopeOutput  ? s.desc.output
                            : scope == kAudioObjectPropertyScopeInput ? !s.desc.output
                                                                      : true;
        if (wanted) ids.push_back(s.id);
      }
      putList(bytes, ids, elementSize);
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyStreamConfiguration: {
      // Any scope but input is taken as output. One buffer is reported per stream, so a device
      // with one mono stream per side gives two buffers of 1 channel each. The bytes start zeroed,
      // which leaves the data pointers null and the sizes 0.
      const bool wantOutput = scope != kAudioObjectPropertyScopeInput;
      std::vector<uint32_t> channels;
      for (const auto& s : device.streams)
        if (s.desc.output == wantOutput) channels.push_back(s.current.mChannelsPerFrame);
      bytes->assign(audioBufferListSize(static_cast<uint32_t>(channels.size())), 0);
      auto* list = reinterpret_cast<AudioBufferList*>(bytes->data());
      list->mNumberBuffers = static_cast<uint32_t>(channels.size());
      for (uint32_t i = 0; i < channels.size(); ++i) list->buffer(i).mNumberChannels = channels[i];
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyHogMode: {
      // hogPid of -1 means that this driver knows of no owner. Only then are the shared locks
      // asked, so that a hold by another process shows up here as well.
      int32_t owner = device.hogPid;
      if (owner == -1 && hogLocks_) owner = hogLocks_->otherOwner(d.uid);
      putValue(bytes, owner);
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyBufferFrameSize:
      putValue(bytes, device.bufferFrameSize);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyBufferFrameSizeRange:
      putValue(bytes, device.bufferRange);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyIOCycleUsage:
      putValue(bytes, device.ioCycleUsage);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyDeviceIsRunning:
      putValue(bytes, uint32_t(device.running ? 1 : 0));
      return kAudioHardwareNoError;
    case kAudioDevicePropertyIOProcStreamUsage: {
      // This read takes input: the caller passes a usage record whose mIOProc names the procedure
      // asked about, so at least the record's fixed head must be there.
      if (!outputScope || inData == nullptr || inSize < ioProcStreamUsageSize(0))
        return kAudioHardwareIllegalOperationError;
      const auto* asked = static_cast<const AudioHardwareIOProcStreamUsage*>(inData);
      // mIOProc serves as a token here. It is compared with the slot's token as an integer and is
      // never called.
      const auto token = reinterpret_cast<uintptr_t>(asked->mIOProc);
      for (const auto& slot : device.procs) {
        if (slot.state.load() == kFree || slot.token != token) continue;
        std::vector<uint32_t> on;
        // i runs over all streams but out only over output streams, which is how streamOn is
        // indexed. With streams input, output, output, the flags 0 and 1 belong to i = 1 and i =
        // 2. An empty streamOn means that no usage was ever set, and every output counts as on.
        for (size_t i = 0, out = 0; i < device.streams.size(); ++i) {
          if (!device.streams[i].desc.output) continue;
          on.push_back(slot.streamOn.empty() ? 1 : slot.streamOn[out]);
          ++out;
        }
        bytes->assign(ioProcStreamUsageSize(static_cast<uint32_t>(on.size())), 0);
        auto* usage = reinterpret_cast<AudioHardwareIOProcStreamUsage*>(bytes->data());
        usage->mIOProc = asked->mIOProc;
        usage->mNumberStreams = static_cast<uint32_t>(on.size());
        std::memcpy(bytes->data() + ioProcStreamUsageSize(0), on.data(), on.size() * 4);
        return kAudioHardwareNoError;
      }
      return kAudioHardwareBadObjectError;
    }
    case kAudioDevicePropertyVolumeScalar:
    case kAudioDevicePropertyVolumeDecibels:
    case kAudioDevicePropertyVolumeRangeDecibels:
      if (!outputScope || d.volumeKind != SimulatedVolumeKind::scalar)
        return kAudioHardwareUnknownPropertyError;
      if (address.mSelector == kAudioDevicePropertyVolumeScalar) {
        putValue(bytes, device.volume);
      } else if (address.mSelector == kAudioDevicePropertyVolumeDecibels) {
        // Decibels follow the scalar in a straight line across the range: from -96 to 0, a volume
        // of 0.75 gives -96 + 96 * 0.75 = -24. The write path inverts exactly this.
        const double db =
            d.decibelRange.mMinimum + (d.decibelRange.mMaximum - d.decibelRange.mMinimum) * device.volume;
        putValue(bytes, static_cast<float>(db));
      } else {
        putValue(bytes, d.decibelRange);
      }
      return kAudioHardwareNoError;
    case kAudioHardwareServiceDeviceProperty_VirtualMasterVolume:
      // The virtual master volume exists for either kind of volume control, while the three
      // properties above need the scalar kind.
      if (!outputScope || !hasVolume) return kAudioHardwareUnknownPropertyError;
      putValue(bytes, device.volume);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyMute:
      if (!outputScope || !d.hasMute) return kAudioHardwareUnknownPropertyError;
      putValue(bytes, uint32_t(device.mute ? 1 : 0));
      return kAudioHardwareNoError;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// ---------------------------------------------------------------- writes

OSStatus SimulatedDriver::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          uint32_t /*qualifierSize*/, const void* /*qualifier*/,
                                          uint32_t size, const void* data) {
  // Null data with size 0 passes this test, so each handler in writeLocked must check the size
  // before it touches the data.
  if (data == nullptr && size != 0) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(mutex_);
  if (object == kAudioObjectSystemObject) {
    switch (address.mSelector) {
      case kAudioHardwarePropertyRunLoop:
      case kAudioHardwarePropertySleepingIsAllowed:
        // Notifications always come from the driver's own thread.
        return kAudioHardwareNoError;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  const Found found = findLocked(object);
  if (found.device == nullptr) return kAudioHardwareBadObjectError;
  // Counted before the checks that follow, so writeCount reports attempts, including writes to a
  // dead device and refused ones. Writes to a stream are counted on its device.
  found.device->writes[address.mSelector]++;
  if (!found.device->alive) return kAudioHardwareBadDeviceError;
  if (address.mElement != kAudioObjectPropertyElementMaster) return kAudioHardwareUnknownPropertyError;
  // Refusing the scalar volume also refuses decibels, which set the same value by another name.
  // The virtual master volume is looked up under its own selector.
  if (found.device->desc.refused.count(address.mSelector) != 0 ||
      (address.mSelector == kAudioDevicePropertyVolumeDecibels &&
       found.device->desc.refused.count(kAudioDevicePropertyVolumeScalar) != 0))
    return kAudioHardwareIllegalOperationError;
  return writeLocked(*found.device, found.stream, address, size, data);
}

// Only the notification is held back; the change itself still takes place. That is how a device
// that changes silently is imitated.
bool SimulatedDriver::announcedLocked(const Device& device, AudioObjectPropertySelector selector) const {
  return device.desc.unannounced.count(selector) == 0;
}

// Needs mutex_ held and a rate that the caller has already checked against the device. An
// unchanged rate returns early with no notes and no new generation, so a caller that changed
// something else must bump the generation itself.
void SimulatedDriver::applyRateLocked(Device& device, double rate, Notes& notes) {
  if (device.nominalRate == rate) return;
  device.nominalRate = rate;
  if (announcedLocked(device, kAudioDevicePropertyNominalSampleRate))
    notes.push_back({device.id, {global(kAudioDevicePropertyNominalSampleRate)}});
  for (auto& stream : device.streams) {
    const auto& formats = stream.desc.formats;
    const auto accepts = [&](const AudioStreamRangedDescription& e) { return entryAccepts(e, rate); };
    // The current layout survives if an entry with that layout also accepts the new rate. The same
    // layout may appear in several entries with different rates, so each entry is tested for both.
    const bool keeps =
        std::any_of(formats.begin(), formats.end(), [&](const AudioStreamRangedDescription& e) {
          return sameLayout(e.mFormat, stream.current) && accepts(e);
        });
    if (!keeps) {
      // Hardware falls back to a format that the new rate allows, as close
      // to the current one as it has.
      auto it = std::find_if(formats.begin(), formats.end(), [&](const AudioStreamRangedDescription& e) {
        return accepts(e) && e.mFormat.mBitsPerChannel == stream.current.mBitsPerChannel &&
               e.mFormat.mChannelsPerFrame == stream.current.mChannelsPerFrame;
      });
      // Say a stereo stream runs at 24 bits, offered only at 44100 and 48000, and the rate goes to
      // 96000. The first search wants a 24-bit stereo entry that accepts 96000; if only a 16-bit
      // entry does, this second search picks it. If no entry accepts the rate, the layout stays as
      // it was.
      if (it == formats.end()) it = std::find_if(formats.begin(), formats.end(), accepts);
      if (it != formats.end()) stream.current = layoutOnly(it->mFormat);
    }
    // Sent even when the layout was kept: a format read includes the device's rate, so every
    // stream's format has changed as its clients see it.
    notes.push_back(
        {stream.id, {global(kAudioStreamPropertyPhysicalFormat), global(kAudioStreamPropertyVirtualFormat)}});
  }
  // Pairs with the acquire load in ioLoop, which then copies the settings under mutex_.
  device.configGeneration.fetch_add(1, std::memory_order_release);
}

// Checks the value against the present state and queues the effect, so success means accepted and
// a read straight afterwards may still give the old value. Queued changes capture ids and look the
// device up again, because it may be removed before they run. Hog mode and stream usage are the
// exceptions that take effect at once.
OSStatus SimulatedDriver::writeLocked(Device& device, Stream* stream,
                                      const AudioObjectPropertyAddress& address, uint32_t size,
                                      const void* data) {
  const AudioObjectID id = device.id;
  const bool outputScope = address.mScope == kAudioObjectPropertyScopeOutput ||
                           address.mScope == kAudioObjectPropertyScopeWildcard;
  if (stream != nullptr) {
    if (address.mSelector != kAudioStreamPropertyPhysicalFormat) return kAudioHardwareUnknownPropertyError;
    if (size != sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
    AudioStreamBasicDescription wanted;
    std::memcpy(&wanted, data, sizeof wanted);
    // A format without a rate means the rate the device has now. At 48000 it is checked as 48000
    // and later applied as 48000, even if another rate change lands in between.
    const double rate = wanted.mSampleRate != 0 ? wanted.mSampleRate : device.nominalRate;
    const auto& formats = stream->desc.formats;
    const bool known =
        std::any_of(formats.begin(), formats.end(), [&](const AudioStreamRangedDescription& e) {
          return sameLayout(e.mFormat, wanted) && entryAccepts(e, rate);
        });
    // Both the stream's formats and the device's nominal rates must allow the rate, because
    // setting a stream's format sets the rate of the whole device.
    if (!known || !ratesAccept(device.desc.nominalRates, rate)) return kAudioDeviceUnsupportedFormatError;
    const AudioObjectID streamId = stream->id;
    scheduleChange([this, id, streamId, wanted, rate](Notes& notes) {
      Found found = findLocked(streamId);
      if (!found.stream || !found.device->alive) return;
      // The new layout goes in before the rate is applied: applyRateLocked then finds that it
      // accepts the new rate and keeps it. In the other order the old layout would be tested, and
      // perhaps replaced by a fallback with notes of its own.
      found.stream->current = layoutOnly(wanted);
      // Needed although applyRateLocked bumps too, since that returns early when only the layout
      // changes.
      found.device->configGeneration.fetch_add(1, std::memory_order_release);
      const bool announce = announcedLocked(*found.device, kAudioStreamPropertyPhysicalFormat);
      if (announce)
        notes.push_back(
            {streamId,
             {global(kAudioStreamPropertyPhysicalFormat), global(kAudioStreamPropertyVirtualFormat)}});
      Notes rateNotes;
      applyRateLocked(*found.device, rate, rateNotes);
      for (auto& note : rateNotes) {
        // This stream's own note is already there (or suppressed).
        if (note.object == streamId) continue;
        notes.push_back(std::move(note));
      }
      (void)id;
    });
    return kAudioHardwareNoError;
  }

  switch (address.mSelector) {
    case kAudioDevicePropertyHogMode: {
      // The write works as a toggle, and the value passed in is not read. A free device becomes
      // this process's own, one it already owns becomes free, and one owned by another pid is
      // denied. For a process with pid 4242, two writes in a row hand back 4242 and then -1. The
      // owner is written into the caller's buffer, which must therefore be writable.
      if (size != sizeof(int32_t)) return kAudioHardwareBadPropertySizeError;
      const int32_t me = ownPid();
      int32_t owner;
      if (device.hogPid == -1) {
        int32_t other = -1;
        // The shared lock comes before hogPid is set, so a device held by another process is
        // denied here with nothing changed.
        if (hogLocks_ && !hogLocks_->acquire(device.desc.uid, &other)) return kAudioDevicePermissionsError;
        owner = me;
      } else if (device.hogPid == me) {
        if (hogLocks_) hogLocks_->release(device.desc.uid);
        owner = -1;
      } else {
        return kAudioDevicePermissionsError;
      }
      device.hogPid = owner;
      // The owner is decided at once, so the caller's value can carry it back.
      std::memcpy(const_cast<void*>(data), &owner, sizeof owner);
      if (announcedLocked(device, kAudioDevicePropertyHogMode))
        scheduleChange([id](Notes& notes) { notes.push_back({id, {global(kAudioDevicePropertyHogMode)}}); });
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyNominalSampleRate: {
      if (size != sizeof(double)) return kAudioHardwareBadPropertySizeError;
      double rate;
      std::memcpy(&rate, data, sizeof rate);
      // A NaN satisfies no range, so it is turned away here as well.
      if (!ratesAccept(device.desc.nominalRates, rate)) return kAudioDeviceUnsupportedFormatError;
      scheduleChange([this, id, rate](Notes& notes) {
        if (Device* d = deviceLocked(id); d && d->alive) applyRateLocked(*d, rate, notes);
      });
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyBufferFrameSize: {
      if (size != sizeof(uint32_t)) return kAudioHardwareBadPropertySizeError;
      uint32_t frames;
      std::memcpy(&frames, data, sizeof frames);
      if (frames < device.bufferRange.mMinimum || frames > device.bufferRange.mMaximum)
        return kAudioHardwareValueOutOfRangeError;
      scheduleChange([this, id, frames](Notes& notes) {
        Device* d = deviceLocked(id);
        if (!d || !d->alive) return;
        d->bufferFrameSize = frames;
        std::vector<AudioObjectPropertyAddress> changed;
        // With stickyMaximum, a size once set becomes the new upper limit. From a range of 14 to
        // 4096, setting 512 leaves 14 to 512, and a later request for 1024 is out of range.
        if (d->desc.stickyMaximum && d->bufferRange.mMaximum != frames) {
          d->bufferRange.mMaximum = frames;
          changed.push_back(global(kAudioDevicePropertyBufferFrameSizeRange));
        }
        d->configGeneration.fetch_add(1, std::memory_order_release);
        // The announcement of the size decides for the range as well: if the size is unannounced,
        // the lowered maximum goes unannounced too. When both are sent, they share one note with
        // the size first.
        if (announcedLocked(*d, kAudioDevicePropertyBufferFrameSize)) {
          changed.insert(changed.begin(), global(kAudioDevicePropertyBufferFrameSize));
          notes.push_back({id, changed});
        }
      });
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyIOCycleUsage: {
      if (size != sizeof(float)) return kAudioHardwareBadPropertySizeError;
      float usage;
      std::memcpy(&usage, data, sizeof usage);
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // refused too.
      if (!(usage >= 0.0f && usage <= 1.0f)) return kAudioHardwareValueOutOfRangeError;
      scheduleChange([this, id, usage](Notes& notes) {
        Device* d = deviceLocked(id);
        if (!d || !d->alive) return;
        // ioLoop does not read this value, so the generation stays as it is.
        d->ioCycleUsage = usage;
        if (announcedLocked(*d, kAudioDevicePropertyIOCycleUsage))
          notes.push_back({id, {global(kAudioDevicePropertyIOCycleUsage)}});
      });
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyIOProcStreamUsage: {
      if (!outputScope || size < ioProcStreamUsageSize(0)) return kAudioHardwareBadPropertySizeError;
      const auto* usage = static_cast<const AudioHardwareIOProcStreamUsage*>(data);
      // The record must carry exactly one 32-bit flag per output stream; input streams are not
      // counted. Count and total size are both checked, so the copy below reads no further than
      // the size the caller stated.
      const size_t outputs = static_cast<size_t>(std::count_if(
          device.streams.begin(), device.streams.end(), [](const Stream& s) { return s.desc.output; }));
      if (usage->mNumberStreams != outputs || size != ioProcStreamUsageSize(usage->mNumberStreams))
        return kAudioHardwareBadPropertySizeError;
      const auto token = reinterpret_cast<uintptr_t>(usage->mIOProc);
      for (auto& slot : device.procs) {
        if (slot.state.load() == kFree || slot.token != token) continue;
        slot.streamOn.resize(outputs);
        std::memcpy(slot.streamOn.data(), static_cast<const uint8_t*>(data) + ioProcStreamUsageSize(0),
                    outputs * 4);
        // Usage has no delay and no note: the I/O thread picks up the flags on its next pass
        // through the loop.
        device.configGeneration.fetch_add(1, std::memory_order_release);
        return kAudioHardwareNoError;
      }
      return kAudioHardwareBadObjectError;
    }
    case kAudioDevicePropertyVolumeScalar:
    case kAudioDevicePropertyVolumeDecibels:
    case kAudioHardwareServiceDeviceProperty_VirtualMasterVolume: {
      const auto kind = device.desc.volumeKind;
      const bool scalarOnly = address.mSelector != kAudioHardwareServiceDeviceProperty_VirtualMasterVolume;
      if (!outputScope || kind == SimulatedVolumeKind::none ||
          (scalarOnly && kind != SimulatedVolumeKind::scalar))
        return kAudioHardwareUnknownPropertyError;
      if (size != sizeof(float)) return kAudioHardwareBadPropertySizeError;
      float value;
      std::memcpy(&value, data, sizeof value);
      // Brings decibels back to the scalar that is stored: in a range of -96 to 0, -24 becomes
      // (-24 + 96) / 96 = 0.75. A range of no width cannot be divided by, and counts as full
      // volume.
      if (address.mSelector == kAudioDevicePropertyVolumeDecibels) {
        const auto& r = device.desc.decibelRange;
        value = r.mMaximum > r.mMinimum ? static_cast<float>((value - r.mMinimum) / (r.mMaximum - r.mMinimum))
                                        : 1.0f;
      }
      // Must come before the clamp, which would let NaN through and turn an infinity into an
      // ordinary volume.
      if (!std::isfinite(value)) return kAudioHardwareValueOutOfRangeError;
      value = std::clamp(value, 0.0f, 1.0f);
      scheduleChange([this, id, value](Notes& notes) {
        Device* d = deviceLocked(id);
        if (!d || !d->alive) return;
        // The volume is only stored and reported. ioLoop does not scale samples by it, so no new
        // generation is needed.
        d->volume = value;
        // The scalar selector decides the announcement for every volume property, whichever one
        // was written. The note then names each volume property that the device has, since all of
        // them moved together.
        if (!announcedLocked(*d, kAudioDevicePropertyVolumeScalar)) return;
        std::vector<AudioObjectPropertyAddress> changed{
            output(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume)};
        if (d->desc.volumeKind == SimulatedVolumeKind::scalar) {
          changed.push_back(output(kAudioDevicePropertyVolumeScalar));
          changed.push_back(output(kAudioDevicePropertyVolumeDecibels));
        }
        notes.push_back({id, changed});
      });
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyMute: {
      if (!outputScope || !device.desc.hasMute) return kAudioHardwareUnknownPropertyError;
      if (size != sizeof(uint32_t)) return kAudioHardwareBadPropertySizeError;
      uint32_t value;
      std::memcpy(&value, data, sizeof value);
      scheduleChange([this, id, value](Notes& notes) {
        Device* d = deviceLocked(id);
        if (!d || !d->alive) return;
        d->mute = value != 0;
        if (announcedLocked(*d, kAudioDevicePropertyMute))
          notes.push_back({id, {output(kAudioDevicePropertyMute)}});
      });
      return kAudioHardwareNoError;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// ---------------------------------------------------------------- listeners

OSStatus SimulatedDriver::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              AudioObjectPropertyListenerProc proc, void* clientData) {
  if (proc == nullptr) return kAudioHardwareIllegalOperationError;
  {
    // Checks that the object exists, not that its device is alive, so a client can listen on a
    // removed device for its return. mutex_ is let go before listeners_ is used.
    std::lock_guard lock(mutex_);
    if (object != kAudioObjectSystemObject && findLocked(object).device == nullptr)
      return kAudioHardwareBadObjectError;
  }
  return listeners_.add(object, address, proc, clientData);
}

OSStatus SimulatedDriver::removePropertyListener(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 AudioObjectPropertyListenerProc proc, void* clientData) {
  return listeners_.remove(object, address, proc, clientData);
}

void SimulatedDriver::deliver(const Notes& notes) {
  listeners_.deliver(notes);
}

// ---------------------------------------------------------------- notification thread

void SimulatedDriver::schedule(ProcessClock::duration delay, std::function<void()> task) {
  // A task given here takes the locks it needs and delivers its own notes, as removeDevice does.
  // Changes that want mutex_ held for them go through scheduleChange.
  scheduler_.schedule(delay, std::move(task));
}

void SimulatedDriver::scheduleChange(std::function<void(Notes&)> change) {
  // Called under mutex_; the change runs later under mutex_ again, and its
  // notes are delivered with no lock held.
  scheduler_.scheduleChange(changeDelay_, std::move(change));
}

// A negative delay becomes zero. The value is used when a change is queued, so it governs the
// writes that come after this call.
void SimulatedDriver::setChangeDelay(ProcessClock::duration delay) {
  std::lock_guard lock(mutex_);
  changeDelay_ = std::max(delay, ProcessClock::duration::zero());
}

ProcessClock::duration SimulatedDriver::changeDelay() const {
  std::lock_guard lock(mutex_);
  return changeDelay_;
}

// ---------------------------------------------------------------- faults

void SimulatedDriver::setSink(AudioObjectID id, std::shared_ptr<AudioSink> sink) {
  std::lock_guard lock(mutex_);
  if (Device* d = deviceLocked(id)) {
    // A null sink is replaced, so the device keeps one. A running I/O thread holds its own
    // reference to the old sink, and ends it when it re-reads the device and sees a different one.
    d->sink = sink ? std::move(sink) : std::make_shared<DiscardSink>();
    d->configGeneration.fetch_add(1, std::memory_order_release);
  }
}

std::shared_ptr<AudioSink> SimulatedDriver::sink(AudioObjectID id) const {
  std::lock_guard lock(mutex_);
  const Device* d = deviceLocked(id);
  return d ? d->sink : nullptr;
}

void SimulatedDriver::setRefused(AudioObjectID id, AudioObjectPropertySelector selector, bool refused) {
  std::lock_guard lock(mutex_);
  if (Device* d = deviceLocked(id)) {
    if (refused) {
      d->desc.refused.insert(selector);
    } else {
      d->desc.refused.erase(selector);
    }
  }
}

// Changes of rate, format, buffer size, cycle usage, volume and mute look at this set when they
// are applied, so the call also reaches writes already queued. Hog mode and running state look at
// it when the note is queued.
void SimulatedDriver::setUnannounced(AudioObjectID id, AudioObjectPropertySelector selector,
                                     bool unannounced) {
  std::lock_guard lock(mutex_);
  if (Device* d = deviceLocked(id)) {
    if (unannounced) {
      d->desc.unannounced.insert(selector);
    } else {
      d->desc.unannounced.erase(selector);
    }
  }
}

void SimulatedDriver::injectOverload(AudioObjectID id) {
  std::lock_guard lock(mutex_);
  if (!deviceLocked(id)) return;
  // Handed to the notification thread rather than delivered here, because mutex_ is held and a
  // listener that read a property would wait for it forever.
  schedule(ProcessClock::duration::zero(), [this, id] {
    deliver({{id, {global(kAudioDeviceProcessorOverload)}}});
  });
}

// Sets the owner directly, without the checks of a property write. The note is always sent,
// without the change delay and regardless of the unannounced set.
void SimulatedDriver::setHogOwner(AudioObjectID id, int32_t pid) {
  std::lock_guard lock(mutex_);
  Device* d = deviceLocked(id);
  if (!d) return;
  // Once the owner is anyone but this process, its claim in the shared locks must not outlast the
  // change.
  if (hogLocks_ && pid != ownPid()) hogLocks_->release(d->desc.uid);
  d->hogPid = pid;
  schedule(ProcessClock::duration::zero(), [this, id] {
    deliver({{id, {global(kAudioDevicePropertyHogMode)}}});
  });
}

// Waits for running procedures and joins the device's thread, so it must not run on that thread;
// ioLoop schedules it for this reason. controlMutex_ is held throughout, so no procedure can be
// started between the steps. An unknown or already removed device is left alone.
void SimulatedDriver::removeDevice(AudioObjectID id) {
  std::lock_guard control(controlMutex_);
  Device* d = nullptr;
  {
    std::lock_guard lock(mutex_);
    d = deviceLocked(id);
    if (!d || !d->alive) return;
    d->alive = false;
    d->listed = false;
    for (auto& slot : d->procs) IOProcTable::markStopped(slot);
  }
  // mutex_ has been released for the wait: a procedure still in its call may be reading a
  // property, which needs that lock, and would otherwise never return.
  for (auto& slot : d->procs) IOProcTable::waitForCallback(slot);
  stopThreadIfIdle(*d, true);
  {
    std::lock_guard lock(mutex_);
    // No separate note for the running state is sent; clients learn of the stop from the two notes
    // below.
    d->running = false;
  }
  schedule(ProcessClock::duration::zero(), [this, id] {
    deliver({{id, {global(kAudioDevicePropertyDeviceIsAlive)}},
             {kAudioObjectSystemObject, {global(kAudioHardwarePropertyDevices)}}});
  });
}

// The device returns with the id, rate, formats and buffer size it had, but hogged by nobody. No
// thread is started here, so I/O resumes only after another startIOProc.
void SimulatedDriver::restoreDevice(AudioObjectID id) {
  std::lock_guard lock(mutex_);
  Device* d = deviceLocked(id);
  if (!d || d->alive) return;
  d->alive = true;
  d->listed = true;
  d->hogPid = -1;
  if (hogLocks_) hogLocks_->release(d->desc.uid);
  schedule(ProcessClock::duration::zero(), [this, id] {
    deliver({{id, {global(kAudioDevicePropertyDeviceIsAlive)}},
             {kAudioObjectSystemObject, {global(kAudioHardwarePropertyDevices)}}});
  });
}

// Given a stream's id this answers for the whole device, because writes are counted per device and
// selector.
uint64_t SimulatedDriver::writeCount(AudioObjectID object, AudioObjectPropertySelector selector) const {
  std::lock_guard lock(mutex_);
  const Found found = findLocked(object);
  if (!found.device) return 0;
  const auto it = found.device->writes.find(selector);
  return it == found.device->writes.end() ? 0 : it->second;
}

// The member pointer picks which of the device's counters to load. Removed devices still answer,
// so a test can read the counts after a removal; an unknown id gives 0.
uint64_t SimulatedDriver::counter(AudioObjectID id, std::atomic<uint64_t> Device::*which) const {
  std::lock_guard lock(mutex_);
  const Device* d = deviceLocked(id);
  return d ? (d->*which).load() : 0;
}

uint64_t SimulatedDriver::ioCycles(AudioObjectID id) const {
  return counter(id, &Device::cycles);
}
uint64_t SimulatedDriver::startCalls(AudioObjectID id) const {
  return counter(id, &Device::startCalls);
}
uint64_t SimulatedDriver::stopCalls(AudioObjectID id) const {
  return counter(id, &Device::stopCalls);
}
uint64_t SimulatedDriver::lateCycles(AudioObjectID id) const {
  return counter(id, &Device::late);
}

std::vector<IORegistryEngine> SimulatedDriver::ioRegistryEngines() const {
  std::lock_guard lock(mutex_);
  std::vector<IORegistryEngine> engines;
  for (const auto& device : devices_) {
    if (!device->listed) continue;
    IORegistryEngine engine;
    // The uid is what links an engine in this view to a device in the property view, so the two
    // must stay the same string.
    engine.globalUniqueId = device->desc.uid;
    for (const auto& s : device->streams) {
      IORegistryStream stream;
      stream.classChain = s.desc.ioClassChain;
      stream.direction = s.desc.output ? 0 : 1;
      for (const auto& f : s.desc.formats) {
        const bool isFloat = (f.mFormat.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
        // The flag in the format is negative, while the first field here is true for a mixable
        // format.
        stream.formats.push_back({(f.mFormat.mFormatFlags & kAudioFormatFlagIsNonMixable) == 0,
                                  isFloat ? fourCharCode("IEEE") : fourCharCode("sint")});
      }
      engine.streams.push_back(std::move(stream));
    }
    engines.push_back(std::move(engine));
  }
  return engines;
}

// ---------------------------------------------------------------- I/O procedures

SimulatedDriver::IOProcSlot* SimulatedDriver::slotLocked(Device& device, AudioDeviceIOProcID id) const {
  return device.procs.find(id);
}

OSStatus SimulatedDriver::createIOProcID(AudioObjectID id, AudioDeviceIOProc proc, void* clientData,
                                         AudioDeviceIOProcID* outId) {
  if (proc == nullptr || outId == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard control(controlMutex_);
  std::lock_guard lock(mutex_);
  Device* d = deviceLocked(id);
  if (!d) return kAudioHardwareBadDeviceError;
  if (!d->alive) return kAudioHardwareBadDeviceError;
  const OSStatus status = d->procs.claim(proc, clientData, nullptr, outId);
  // ioLoop keeps its own copy of each slot's stream flags. A claimed slot may have served another
  // procedure before, so the copy has to be renewed.
  if (status == kAudioHardwareNoError) d->configGeneration.fetch_add(1, std::memory_order_release);
  return status;
}

OSStatus SimulatedDriver::createIOProcIDWithBlock(AudioDeviceIOProcID* outId, AudioObjectID id,
                                                  IODispatchQueue* queue, AudioDeviceIOBlock block) {
  if (!block || outId == nullptr) return kAudioHardwareIllegalOperationError;
  // Blocks run directly on the I/O thread, so a request for a dispatch queue is turned down rather
  // than ignored.
  if (queue != nullptr) return kAudioHardwareUnsupportedOperationError;
  std::lock_guard control(controlMutex_);
  std::lock_guard lock(mutex_);
  Device* d = deviceLocked(id);
  if (!d || !d->alive) return kAudioHardwareBadDeviceError;
  const OSStatus status = d->procs.claim(nullptr, nullptr, std::move(block), outId);
  if (status == kAudioHardwareNoError) d->configGeneration.fetch_add(1, std::memory_order_release);
  return status;
}

OSStatus SimulatedDriver::startIOProc(AudioObjectID id, AudioDeviceIOProcID procId) {
  // Refused on any I/O thread: the call needs controlMutex_, and its holder may be waiting for
  // this very thread to finish.
  if (tlsIODevice != nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard control(controlMutex_);
  Device* d = nullptr;
  {
    std::lock_guard lock(mutex_);
    d = deviceLocked(id);
    // Counts attempts: a start on a removed device, a refused one and one for an already running
    // procedure are all included.
    if (d) d->startCalls++;
    if (!d || !d->alive) return kAudioHardwareBadDeviceError;
    if (d->desc.refused.count(kAudioDevicePropertyDeviceIsRunning))
      return kAudioHardwareIllegalOperationError;
    IOProcSlot* slot = slotLocked(*d, procId);
    if (!slot) return kAudioHardwareBadObjectError;
    if (slot->state.load() == kStarted) return kAudioHardwareNoError;
  }
  // A thread that ended itself (its last procedure stopped from inside) is
  // joined before a new one may call procedures.
  if (d->ioThread.joinable() && d->ioQuit.load()) d->ioThread.join();
  std::lock_guard lock(mutex_);
  // Looked up again because mutex_ was released for the join. The state is set before a thread is
  // made, so a new thread finds this procedure started in its first cycle.
  IOProcSlot* slot = slotLocked(*d, procId);
  if (!slot) return kAudioHardwareBadObjectError;
  slot->state.store(kStarted);
  if (!d->ioThread.joinable()) {
    // Cleared before the thread exists; left set, it would make the new thread leave at its first
    // look.
    d->ioQuit.store(false);
    d->ioThread = std::thread([this, d] { ioLoop(d); });
  }
  // Only the first procedure to start changes the running state, so further starts send no note.
  if (!d->running) {
    d->running = true;
    if (announcedLocked(*d, kAudioDevicePropertyDeviceIsRunning))
      scheduleChange([id](Notes& notes) {
        notes.push_back({id, {global(kAudioDevicePropertyDeviceIsRunning)}});
      });
  }
  return kAudioHardwareNoError;
}

// Ends the thread only if no procedure on the device is started. With join set, the caller must
// hold controlMutex_ but not mutex_, and must not be the I/O thread, which cannot join itself. The
// wait is normally about a period at most: 512 frames at 44100 Hz are some 11.6 ms.
void SimulatedDriver::stopThreadIfIdle(Device& device, bool join) {
  bool anyStarted = false;
  for (auto& slot : device.procs) anyStarted = anyStarted || slot.state.load() == kStarted;
  if (anyStarted) return;
  // Seen after the thread's current sleep: at most one period later.
  device.ioQuit.store(true);
  if (join && device.ioThread.joinable()) device.ioThread.join();
}

// Called from outside an I/O thread, a successful return means that the procedure is not running
// and will not be called until it is started again, so its client data may then go. From inside a
// procedure the stop only marks the slot, because waiting for one's own call to end would never
// finish.
OSStatus SimulatedDriver::stopIOProc(AudioObjectID id, AudioDeviceIOProcID procId) {
  if (tlsIODevice != nullptr) {
    // From inside a procedure: mark it stopped; the thread ends after this
    // cycle when nothing else runs, and is joined by whoever comes next.
    std::lock_guard lock(mutex_);
    Device* d = deviceLocked(id);
    // A procedure may stop only procedures of the device whose thread it is on; another device
    // would need controlMutex_ and a wait.
    if (!d || d != tlsIODevice) return kAudioHardwareIllegalOperationError;
    d->stopCalls++;
    IOProcSlot* slot = slotLocked(*d, procId);
    if (!slot) return kAudioHardwareBadObjectError;
    if (slot->state.load() != kStarted) return kAudioHardwareNoError;
    slot->state.store(kCreated);
    stopThreadIfIdle(*d, false);
    // ioQuit being set shows that no other procedure is started, so this stop also ends the
    // running state. With others still started, the device stays running.
    if (d->ioQuit.load() && d->running) {
      d->running = false;
      if (announcedLocked(*d, kAudioDevicePropertyDeviceIsRunning))
        scheduleChange([id](Notes& notes) {
          notes.push_back({id, {global(kAudioDevicePropertyDeviceIsRunning)}});
        });
    }
    return kAudioHardwareNoError;
  }
  std::lock_guard control(controlMutex_);
  Device* d = nullptr;
  IOProcSlot* slot = nullptr;
  bool alreadyStopped = false;
  {
    std::lock_guard lock(mutex_);
    d = deviceLocked(id);
    if (!d) return kAudioHardwareBadDeviceError;
    d->stopCalls++;
    slot = slotLocked(*d, procId);
    if (!slot) return kAudioHardwareBadObjectError;
    alreadyStopped = slot->state.load() != kStarted;
    if (!alreadyStopped) slot->state.store(kCreated);
  }
  if (alreadyStopped) {
    // Perhaps stopped from inside its procedure, whose cycle may still be
    // on its way to the sink: wait for that cycle, or for the thread that
    // ended itself after it.
    if (d->ioQuit.load() && d->ioThread.joinable()) {
      d->ioThread.join();
    } else {
      IOProcTable::waitForCallback(*slot);
    }
    return kAudioHardwareNoError;
  }
  // The I/O thread marks a slot busy before it looks at its state, so once
  // busy is seen clear after the store above no call runs or will run.
  IOProcTable::waitForCallback(*slot);
  stopThreadIfIdle(*d, true);
  std::lock_guard lock(mutex_);
  // A thread that is no longer joinable was joined just above, which happens only when this was
  // the last started procedure.
  if (!d->ioThread.joinable() && d->running) {
    d->running = false;
    if (announcedLocked(*d, kAudioDevicePropertyDeviceIsRunning))
      scheduleChange([id](Notes& notes) {
        notes.push_back({id, {global(kAudioDevicePropertyDeviceIsRunning)}});
      });
  }
  return kAudioHardwareNoError;
}

OSStatus SimulatedDriver::destroyIOProcID(AudioObjectID id, AudioDeviceIOProcID procId) {
  if (tlsIODevice != nullptr) return kAudioHardwareIllegalOperationError;
  {
    std::lock_guard lock(mutex_);
    Device* d = deviceLocked(id);
    if (!d) return kAudioHardwareBadDeviceError;
    if (!slotLocked(*d, procId)) return kAudioHardwareBadObjectError;
  }
  // Called with no lock held, since stopIOProc takes both itself. It also means that a destroy
  // adds one to stopCalls.
  const OSStatus stopped = stopIOProc(id, procId);
  if (stopped != kAudioHardwareNoError) return stopped;
  std::lock_guard control(controlMutex_);
  std::lock_guard lock(mutex_);
  Device* d = deviceLocked(id);
  // The slot is looked up again because another caller may have destroyed it after the stop
  // returned.
  IOProcSlot* slot = d ? slotLocked(*d, procId) : nullptr;
  if (!slot) return kAudioHardwareBadObjectError;
  IOProcTable::release(*slot);
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------- I/O thread

namespace {
// What a mixer does with a client's float sample on an integer stream:
// scale to the valid bits, round to nearest, clip, place in the container.
void floatToPhysical(const uint8_t* in, const AudioStreamBasicDescription& physical, uint8_t* out) {
  float value;
  std::memcpy(&value, in, 4);
  // The container size follows from the frame size, and the valid bits are limited to what fits in
  // it. With no channels both come to 0 and the output is left as it was.
  const uint32_t bytes =
      physical.mChannelsPerFrame ? physical.mBytesPerFrame / physical.mChannelsPerFrame : 0;
  const uint32_t bits = std::min<uint32_t>(physical.mBitsPerChannel, 8 * bytes);
  if (bits == 0) return;
  // For 24 bits top is 8388608. A sample of 0.5 becomes 4194304, or 0x400000; 1.0 would be
  // 8388608, one more than the largest value, and clips to 8388607; -1.0 fits exactly as -8388608.
  const double top = std::ldexp(1.0, int(bits) - 1);
  double scaled = std::nearbyint(double(value) * top);
  if (!(scaled >= -top)) scaled = -top;  // NaN too
  if (scaled > top - 1) scaled = top - 1;
  // Masking keeps the two's complement pattern of the valid bits, so -1 in 24 bits is 0xFFFFFF.
  // When aligned high in 4 bytes it moves up by 8 bits to 0xFFFFFF00.
  uint64_t word = uint64_t(int64_t(scaled)) & ((uint64_t(1) << bits) - 1);
  if (physical.mFormatFlags & kAudioFormatFlagIsAlignedHigh) word <<= (8 * bytes - bits);
  const bool big = (physical.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
  // Writes byte by byte, so the result does not depend on the byte order of the machine: the
  // lowest byte comes first for little-endian formats and last for big-endian ones.
  for (uint32_t b = 0; b < bytes; ++b) out[b] = uint8_t(word >> (8 * (big ? bytes - 1 - b : b)));
}
}  // namespace

// The body of a device's thread. Each pass renews the settings if they changed, sleeps until the
// deadline, calls the started procedures, hands the stereo pair to the sink and only then clears
// the busy marks. The device must outlive the thread, which the joins in the destructor ensure.
void SimulatedDriver::ioLoop(Device* device) {
  tlsIODevice = device;
  // Its own name: it would inherit the name of whichever thread started it.
  pthread_setname_np(pthread_self(), "Simulated I/O");
  raiseToRealTime();

  // I/O buffers hold the clients' (virtual) format: floats for a mixable
  // stream, which the device turns into its physical format as a mixer
  // would; a non-mixable stream's clients write the physical words.
  struct StreamLayout {
    uint32_t channels = 0;
    uint32_t bytesPerFrame = 0;  // in the I/O buffer
    bool floatClient = false;
    AudioStreamBasicDescription physical{};
  };
  std::vector<StreamLayout> layouts;
  std::vector<std::vector<uint8_t>> storage;
  std::array<AudioBufferListPtr, kMaxProcs> lists;
  std::array<std::vector<uint8_t>, kMaxProcs> on;
  std::vector<uint8_t> stereo;
  std::shared_ptr<AudioSink> sink;
  AudioStreamBasicDescription sinkFormat{};
  bool sinkBegun = false;
  bool keepFrames = false;
  int leftStream = -1, rightStream = -1;
  uint32_t leftOffset = 0, rightOffset = 0, sampleBytes = 0;
  bool pairWritable = false;
  double rate = 44100;
  uint32_t frames = 512;

  // No generation seen yet: this value makes the first pass load the settings before anything uses
  // them.
  uint64_t seen = ~uint64_t(0);
  ProcessClock::time_point anchor = ProcessClock::now();
  uint64_t framesSinceAnchor = 0;
  double sampleTime = 0;
  ProcessClock::duration period{};

  // Derived from the total frames since the anchor rather than by adding periods, so rounding does
  // not build up. One buffer of 512 frames at 44100 Hz is 11609977.3 ns; adding a cut-off period
  // each time would lose a little in every cycle.
  const auto deadlineAt = [&](uint64_t framesDone) {
    return anchor +
           ProcessClock::duration(static_cast<int64_t>(std::llround(double(framesDone) * 1e9 / rate)));
  };

  for (;;) {
    const uint64_t generation = device->configGeneration.load(std::memory_order_acquire);
    if (generation != seen) {
      // Re-read the device (a change of rate, size, format, usage or sink).
      // Locking is fine here: this is the simulated hardware, not a client.
      const auto nextDeadline = seen == ~uint64_t(0) ? ProcessClock::now() : deadlineAt(framesSinceAnchor);
      std::shared_ptr<AudioSink> newSink;
      {
        std::lock_guard lock(mutex_);
        // Loaded again under the lock, as it may have moved since the check above. The code here
        // bumps it with mutex_ held, so the copies below belong to exactly this generation.
        seen = device->configGeneration.load(std::memory_order_acquire);
        rate = device->nominalRate > 0 ? device->nominalRate : 44100;
        // At least one frame, as with the rate above, so that the period cannot become zero
        // through an empty buffer.
        frames = std::max<uint32_t>(device->bufferFrameSize, 1);
        layouts.clear();
        leftStream = rightStream = -1;
        for (const auto& s : device->streams) {
          if (!s.desc.output) continue;
          const int index = static_cast<int>(layouts.size());
          // Only mixable integer streams need conversion. A mixable stream whose physical format
          // is already float is copied as it stands.
          const bool floatClient =
              (s.current.mFormatFlags & (kAudioFormatFlagIsNonMixable | kAudioFormatFlagIsFloat)) == 0;
          layouts.push_back({s.current.mChannelsPerFrame,
                             floatClient ? 4 * s.current.mChannelsPerFrame : s.current.mBytesPerFrame,
                             floatClient, s.current});
          // Finds the stream that carries a channel and the channel's place in it; the first match
          // wins. On an 8-channel stream starting at 1, channels 3 and 4 get offsets 2 and 3. With
          // one mono stream per side, starting at 1 and 2, left is stream 0 and right is stream 1,
          // both at offset 0.
          const auto locate = [&](uint32_t channel, int* stream, uint32_t* offset) {
            if (*stream < 0 && channel >= s.desc.startingChannel &&
                channel < s.desc.startingChannel + s.current.mChannelsPerFrame) {
              *stream = index;
              *offset = channel - s.desc.startingChannel;
            }
          };
          locate(device->desc.preferredLeft, &leftStream, &leftOffset);
          locate(device->desc.preferredRight, &rightStream, &rightOffset);
          if (index == 0) {
            sinkFormat = s.current;
            sinkFormat.mSampleRate = rate;
          }
        }
        for (size_t p = 0; p < kMaxProcs; ++p) {
          const auto& slot = device->procs[p];
          // Every stream is on until the slot's own flags say otherwise. Both lists count output
          // streams only, so their indexes match.
          on[p].assign(layouts.size(), 1);
          for (size_t i = 0; i < slot.streamOn.size() && i < layouts.size(); ++i)
            on[p][i] = slot.streamOn[i] != 0;
        }
        newSink = device->sink;
      }
      if (leftStream < 0 || rightStream < 0) {
        // A pair the preferred channels do not name (an AirPlay-style
        // numbering from 0): the first two channels carry it.
        leftStream = rightStream = layouts.empty() ? -1 : 0;
        leftOffset = 0;
        // A first stream with one channel serves both sides, unless a second output stream exists
        // to carry the right one.
        rightOffset = (!layouts.empty() && layouts[0].channels > 1) ? 1 : 0;
        if (!layouts.empty() && layouts[0].channels < 2 && layouts.size() > 1) rightStream = 1;
      }
      if (leftStream >= 0) {
        const auto& l = layouts[size_t(leftStream)];
        // One sample's size in the physical format: 8 channels in a 32-byte frame give 4 bytes, so
        // the sink's stereo frame is 8 bytes wide whatever the device's channel count.
        sampleBytes = l.channels ? l.physical.mBytesPerFrame / l.channels : 0;
        sinkFormat.mChannelsPerFrame = 2;
        sinkFormat.mBytesPerFrame = sinkFormat.mBytesPerPacket = 2 * sampleBytes;
        sinkFormat.mSampleRate = rate;
      }
      // The sink's frames have the left stream's layout: a right stream of
      // another sample size (or client format) cannot be written beside it.
      pairWritable = leftStream >= 0 && sampleBytes > 0;
      if (pairWritable && rightStream != leftStream) {
        const auto& r = layouts[size_t(rightStream)];
        const uint32_t rightBytes = r.channels ? r.physical.mBytesPerFrame / r.channels : 0;
        pairWritable = rightBytes == sampleBytes && r.floatClient == layouts[size_t(leftStream)].floatClient;
      }
      storage.resize(layouts.size());
      // One buffer per stream, shared by all procedures, in the size the clients see: 512 frames
      // of stereo float take 512 * 8 = 4096 bytes. The buffer lists are one per slot instead,
      // because each procedure has its own streams switched on.
      for (size_t i = 0; i < layouts.size(); ++i)
        storage[i].assign(size_t(frames) * layouts[i].bytesPerFrame, 0);
      for (size_t p = 0; p < kMaxProcs; ++p) {
        lists[p] = makeAudioBufferList(audioBufferListSize(static_cast<uint32_t>(layouts.size())));
        lists[p]->mNumberBuffers = static_cast<uint32_t>(layouts.size());
      }
      stereo.assign(size_t(frames) * 2 * sampleBytes, 0);
      if (newSink != sink) {
        if (sink && sinkBegun) sink->end();
        sink = newSink;
        sinkBegun = false;
      }
      if (sink && leftStream >= 0) {
        // Runs after every re-read, even if the format is the same, and with no end in between, so
        // a sink must accept a repeated begin.
        sink->begin(sinkFormat);
        sinkBegun = true;
      }
      keepFrames = sink && sink->keepsFrames();
      // The new anchor is the deadline worked out before the rate was replaced. The next cycle
      // therefore comes when the old schedule had it, and the new rate and size count from there.
      anchor = nextDeadline;
      framesSinceAnchor = 0;
      // Cut off to whole nanoseconds, which is good enough for judging lateness and stamping the
      // output; the schedule itself does not use it.
      period = ProcessClock::duration(static_cast<int64_t>(double(frames) * 1e9 / rate));
    }

    // Looked at both before and after the sleep: here it saves waiting out a period, and the look
    // after the sleep keeps a stopped device from running one more cycle.
    if (device->ioQuit.load()) break;
    const auto deadline = deadlineAt(framesSinceAnchor);
    // One system call per cycle: an absolute sleep on the clock the process
    // clock maps to (a stop is seen when it ends, within one period).
    {
      const auto real = ProcessClock::toRealTime(deadline).time_since_epoch();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(real).count();
      if (ns > 0) {
        timespec at{};
        at.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.tv_nsec = static_cast<long>(ns % 1000000000);
        // The deadline is absolute, so after a signal the same call can simply be repeated. A
        // deadline already past returns at once, which lets a delayed thread catch up cycle by
        // cycle.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
      }
    }
    if (device->ioQuit.load()) break;
    const auto now = ProcessClock::now();
    // Late means waking more than a whole period after the deadline. With a period of 11.6 ms,
    // waking 5 ms after it is not counted and 12 ms after it is.
    if (now - deadline > period) device->late.fetch_add(1, std::memory_order_relaxed);

    // Procedures share these buffers, so each cycle starts from silence; otherwise a procedure
    // that writes nothing would replay the last cycle.
    for (size_t i = 0; i < storage.size(); ++i) std::memset(storage[i].data(), 0, storage[i].size());
    AudioTimeStamp nowStamp;
    nowStamp.mSampleTime = sampleTime;
    nowStamp.mHostTime = static_cast<uint64_t>(now.time_since_epoch().count());
    nowStamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    AudioTimeStamp outputStamp = nowStamp;
    // Output is stamped one buffer ahead of now. Its host time is built on the deadline rather
    // than the wake-up time, so a late wake-up does not shake it.
    outputStamp.mSampleTime = sampleTime + frames;
    outputStamp.mHostTime = static_cast<uint64_t>((deadline + period).time_since_epoch().count());
    // Input streams are described but never deliver data: procedures get a list with no buffers.
    AudioBufferList noInput;
    noInput.mNumberBuffers = 0;

    // A cycle in which no procedure ran (the last one stopped meanwhile) is
    // not output: the device stops with its last procedure.
    bool anyRan = false;
    std::array<bool, kMaxProcs> entered{};
    for (size_t p = 0; p < kMaxProcs; ++p) {
      IOProcSlot& slot = device->procs[p];
      // A slot seen idle is passed by without the two stores of busy, which
      // cost more than the rest of an idle slot's look; a start is seen at
      // the next cycle.
      if (slot.state.load(std::memory_order_relaxed) != kStarted) continue;
      // Remembered so that busy is cleared after the cycle even when the second look finds the
      // procedure stopped.
      entered[p] = true;
      slot.busy.store(true);
      // The state is read again because a stop may have come since the first look. With these
      // sequentially consistent accesses, either this load sees the stop or the stopping thread
      // sees busy and waits.
      if (slot.state.load() == kStarted) {
        anyRan = true;
        AudioBufferList& list = *lists[p];
        for (uint32_t i = 0; i < list.mNumberBuffers; ++i) {
          AudioBuffer& b = list.buffer(i);
          b.mNumberChannels = layouts[i].channels;
          const bool isOn = on[p][i] != 0;
          // A stream switched off for this procedure keeps its channel count but has a null
          // pointer and size 0, so a procedure must check before it writes. The entries are filled
          // anew each cycle, whatever the procedure did to them.
          b.mData = isOn ? storage[i].data() : nullptr;
          b.mDataByteSize = isOn ? static_cast<uint32_t>(storage[i].size()) : 0;
        }
        if (slot.proc) {
          slot.proc(device->id, &nowStamp, &noInput, &nowStamp, &list, &outputStamp, slot.clientData);
        } else if (slot.block) {
          slot.block(&nowStamp, &noInput, &nowStamp, &list, &outputStamp);
        }
      }
    }

    // Skipped altogether for a sink that keeps no frames, which then gets no write calls.
    if (anyRan && sink && pairWritable && keepFrames) {
      const auto& lsrc = storage[size_t(leftStream)];
      const auto& rsrc = storage[size_t(rightStream)];
      const StreamLayout& ll = layouts[size_t(leftStream)];
      const StreamLayout& rl = layouts[size_t(rightStream)];
      const uint32_t lstride = ll.bytesPerFrame;
      const uint32_t rstride = rl.bytesPerFrame;
      const uint32_t clientBytes = ll.floatClient ? 4 : sampleBytes;
      // For a pair on channels 3-4 of an 8-channel stream with 4-byte samples, left starts at byte
      // 8 and right at byte 12, and both step 32 bytes per frame.
      const uint8_t* l = lsrc.data() + size_t(leftOffset) * clientBytes;
      const uint8_t* r = rsrc.data() + size_t(rightOffset) * (rl.floatClient ? 4 : sampleBytes);
      // Fixed sizes let the copies become single moves.
      const auto copy = [&](auto bytes) {
        constexpr size_t n = decltype(bytes)::value;
        uint8_t* out = stereo.data();
        for (uint32_t f = 0; f < frames; ++f, out += 2 * n) {
          std::memcpy(out, l + size_t(f) * lstride, n);
          std::memcpy(out + n, r + size_t(f) * rstride, n);
        }
      };
      if (ll.floatClient) {
        uint8_t* out = stereo.data();
        for (uint32_t f = 0; f < frames; ++f, out += 2 * sampleBytes) {
          // Reads 4-byte floats but advances the output by the physical sample size, so 24-bit
          // samples packed in 3 bytes give stereo frames of 6 bytes.
          floatToPhysical(l + size_t(f) * lstride, ll.physical, out);
          floatToPhysical(r + size_t(f) * rstride, rl.physical, out + sampleBytes);
        }
      } else if (sampleBytes == 4) {
        copy(std::integral_constant<size_t, 4>{});
      } else if (sampleBytes == 2) {
        copy(std::integral_constant<size_t, 2>{});
      } else {
        uint8_t* out = stereo.data();
        for (uint32_t f = 0; f < frames; ++f, out += 2 * sampleBytes) {
          std::memcpy(out, l + size_t(f) * lstride, sampleBytes);
          std::memcpy(out + sampleBytes, r + size_t(f) * rstride, sampleBytes);
        }
      }
      sink->write(stereo.data(), stereo.size());
    }
    // Only now: a stop that saw its slot idle finds this cycle in the sink.
    for (size_t p = 0; p < kMaxProcs; ++p)
      if (entered[p]) device->procs[p].busy.store(false, std::memory_order_release);
    // This count starts over with each new anchor, while sampleTime runs on through changes of
    // settings, so procedures see a continuous sample position for as long as the thread lives.
    framesSinceAnchor += frames;
    sampleTime += frames;
    // Cycles in which no procedure ran are counted too, and the count carries on over a restart.
    // The comparison below is for equality, so the removal is scheduled once; the first count is
    // 1, which is why a setting of 0 never matches.
    const uint64_t cycles = device->cycles.fetch_add(1, std::memory_order_relaxed) + 1;
    // A device pulled out mid-play: removal waits for this thread, so it
    // runs on the notification thread.
    if (cycles == device->desc.removeAfterCycles)
      schedule(ProcessClock::duration::zero(), [this, id = device->id] { removeDevice(id); });
  }
  // Only a sink that was begun is ended, so a device with no output stream never calls end.
  if (sink && sinkBegun) sink->end();
  tlsIODevice = nullptr;
}

}  // namespace orvalis
