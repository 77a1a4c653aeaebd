/*
 * Presents ALSA playback PCMs as audio devices with one output stream each, answering property
 * reads, applying property writes and running client procedures on one I/O thread per device. Two
 * locks divide the state: controlMutex_ covers opening, configuring and the threads, mutex_ covers
 * the device records, and controlMutex_ is taken first where both are needed. Format, rate and
 * buffer changes are only checked when they are set; scheduleConfigChange applies them later and
 * then tells the listeners. Devices stay in devices_ after their card has gone, so pointers and
 * IDs remain usable.
 */
#include "platform/hal/alsa/AlsaDriver.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/foundation/SystemLog.h"
#include "platform/hal/PropertyAnswers.h"
#include "platform/hal/alsa/AlsaMixer.h"
#include "platform/hal/alsa/DeviceReservation.h"

namespace orvalis {
namespace {

// The device whose I/O thread this is; null elsewhere.
thread_local const void* tlsIODevice = nullptr;

using namespace property_bytes;

// Describes a PCM format as a stream record but leaves the sample rate to the caller. 24 valid
// bits in 4 bytes with 2 channels give 8 bytes per frame and no packed flag, since 24 is not 32;
// the same bits in 3 bytes give 6 bytes per frame and are packed.
AudioStreamBasicDescription recordFor(const AlsaFormat& f, bool mixable, uint32_t channels) {
  AudioStreamBasicDescription r;
  r.mFormatID = kAudioFormatLinearPCM;
  r.mFormatFlags = f.isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger;
  if (f.bits == f.bytes * 8) r.mFormatFlags |= kAudioFormatFlagIsPacked;
  if (f.alignedHigh) r.mFormatFlags |= kAudioFormatFlagIsAlignedHigh;
  if (!mixable) r.mFormatFlags |= kAudioFormatFlagIsNonMixable;
  r.mBytesPerFrame = r.mBytesPerPacket = f.bytes * channels;
  r.mFramesPerPacket = 1;
  r.mChannelsPerFrame = channels;
  r.mBitsPerChannel = f.bits;
  return r;
}

// Leaves the sample rate out, because Device::current carries none. The flags are compared whole,
// so the mixable and the non-mixable record of one format count as different layouts.
bool sameLayout(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
  return a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
         a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
         a.mBitsPerChannel == b.mBitsPerChannel;
}

AudioStreamBasicDescription layoutOnly(AudioStreamBasicDescription f) {
  f.mSampleRate = 0;
  return f;
}

void raiseToRealTime() {
  sched_param param{};
  // On Linux the lowest SCHED_FIFO priority is 1, which makes this 11: above all ordinary threads,
  // with room left for more urgent real-time ones.
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
  // Without the privilege: the most favourable nice value this user may take.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // The loop goes from the strongest value to the weakest and stops at the first that is granted:
  // a user limited to -11 is refused nine times and then gets -11. If all are refused the thread
  // keeps its priority.
  for (int nice = -20; nice < 0; ++nice)
    if (::setpriority(PRIO_PROCESS, tid, nice) == 0) return;
}

// A client's float sample as the device's word: scaled to the valid bits,
// rounded to nearest, clipped, placed in the container (little-endian).
inline void floatToWord(float value, const AlsaFormat& f, uint8_t* out) {
  // For 16 bits top is 32768: 0.5 becomes 16384 and goes out as the bytes 00 40, while 1.0 would
  // be 32768 and is clipped to 32767. -1.0 gives -32768, which fits.
  const double top = std::ldexp(1.0, int(f.bits) - 1);
  double scaled = std::nearbyint(double(value) * top);
  if (!(scaled >= -top)) scaled = -top;  // NaN too
  if (scaled > top - 1) scaled = top - 1;
  int64_t word = int64_t(scaled);
  // Moves the valid bits to the top of the container. 24 bits in 4 bytes are multiplied by 256, so
  // 0.5 turns from 0x400000 into 0x40000000.
  if (f.alignedHigh) word *= int64_t(1) << (8 * f.bytes - f.bits);
  for (uint32_t b = 0; b < f.bytes; ++b) out[b] = uint8_t(uint64_t(word) >> (8 * b));
}

}  // namespace

// One PCM with its output stream. The fields fall into groups by what guards them: the record and
// client state under mutex_, the PCM and its thread under controlMutex_, and the atomics shared
// with the I/O thread. An empty formats list marks a card that was busy when it was listed;
// openPcm fills it in once the card can be opened.
struct AlsaDriver::Device {
  AudioObjectID id = 0;
  AudioObjectID streamId = 0;
  std::string pcmName;  // what snd_pcm_open is given
  std::string name, uid, modelUid;
  uint32_t transport = kAudioDeviceTransportTypePCI;
  int card = -1, pcmDevice = -1;
  // Probed once; the formats' records and rates never change.
  AlsaProbe probe;
  std::vector<AudioStreamRangedDescription> formats;
  std::vector<AudioValueRange> rates;
  std::vector<FileIdentity> nodes;  // what the open PCM holds, to find another holder
  std::unique_ptr<AlsaMixer> mixer;

  // State below under AlsaDriver::mutex_.
  AudioStreamBasicDescription current{};  // layout only
  // Kept apart from current, whose own rate stays 0; the stream's format properties are put
  // together from both when they are read.
  double nominalRate = 44100;
  uint32_t bufferFrameSize = 512;
  AudioValueRange bufferRange{};
  float ioCycleUsage = 1;
  bool hogged = false;
  bool pcmOpen = false;  // mirrors pcm for readers of the model
  // False once the card has gone. The record then stays, answers kAudioDevicePropertyDeviceIsAlive
  // with 0, and is revived by rescanCards when a card with the same uid appears.
  bool alive = true;
  bool listed = true;
  bool running = false;
  IOProcTable procs;
  // Per procedure slot: whether its stream is on. Written under mutex_, read
  // by the I/O thread.
  std::array<std::atomic<bool>, IOProcTable::kMaxProcs> streamOn;

  Device() {
    for (auto& on : streamOn) on.store(true);
  }

  // Under controlMutex_; the I/O thread uses pcm alone while it runs.
  std::unique_ptr<AlsaPcm> pcm;
  // What configure reported back for the open PCM, which may differ from what was asked. ioLoop
  // takes its period size and rate from here, so it must be set before the thread starts.
  std::optional<AlsaConfig> applied;
  std::unique_ptr<DeviceReservation> reservation;
  std::thread ioThread;
  // Asks the thread to end, and is also set by the thread itself on its way out. A joinable thread
  // with this flag set is thus one that has ended or is about to, and startIOProc joins it before
  // starting another.
  std::atomic<bool> ioQuit{false};
  std::atomic<uint64_t> cycles{0};
  std::atomic<uint64_t> underruns{0};
};

// ---------------------------------------------------------------- set-up

// The formats, rates and sizes of an open PCM, into the device's records.
bool AlsaDriver::fillFromProbe(Device* device, AlsaPcm& pcm, uint32_t frames) {
  device->probe = pcm.probe();
  const uint32_t channels = device->probe.channels;
  // Without a format or a channel there is nothing to play with, and the records are left as they
  // were.
  if (device->probe.formats.empty() || channels == 0) return false;
  device->formats.clear();
  device->rates.clear();
  device->current = {};
  std::vector<unsigned> all;
  // Mixable entries come before non-mixable ones. An integer format with two rates yields four
  // entries, a float format with two rates yields two.
  for (bool mixable : {true, false}) {
    for (const auto& f : device->probe.formats) {
      // A float stream is mixable by nature; integer streams come both ways.
      if (f.format.isFloat && !mixable) continue;
      for (unsigned rate : f.rates) {
        AudioStreamRangedDescription entry;
        entry.mFormat = recordFor(f.format, mixable, channels);
        entry.mFormat.mSampleRate = rate;
        entry.mSampleRateRange = {double(rate), double(rate)};
        device->formats.push_back(entry);
        all.push_back(rate);
      }
    }
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (unsigned r : all) device->rates.push_back({double(r), double(r)});
  // 44100 is preferred when the device takes it; otherwise the lowest rate is used, as the list is
  // sorted.
  device->nominalRate = std::find(all.begin(), all.end(), 44100u) != all.end() ? 44100 : all.front();
  // The widest integer format at that rate, as a player would leave it.
  for (const auto& e : device->formats)
    if (e.mFormat.mSampleRate == device->nominalRate &&
        (device->current.mFormatID == 0 || e.mFormat.mBitsPerChannel > device->current.mBitsPerChannel) &&
        (e.mFormat.mFormatFlags & kAudioFormatFlagIsNonMixable) == 0)
      device->current = layoutOnly(e.mFormat);
  // Keeps the range within 16 to 8192 frames where the device allows it. Periods of 6 to 16384
  // become 16 to 8192; a device whose smallest period is 10000 gets 10000 for both ends, because
  // hi is never let below lo.
  const double lo = std::max<double>(double(device->probe.periodMin), 16);
  const double hi = std::max(lo, std::min<double>(double(device->probe.periodMax), 8192));
  device->bufferRange = {lo, hi};
  device->bufferFrameSize = static_cast<uint32_t>(std::clamp<double>(frames, lo, hi));
  return true;
}

// A device for a PCM that could be opened and probed; null otherwise. A
// card that another process holds is listed unprobed: it is probed once
// this process gets it.
std::unique_ptr<AlsaDriver::Device> AlsaDriver::describe(const std::string& pcmName, bool isCard) {
  // The default PCMs and plug layers convert whatever they are given.
  if (pcmName == "default" || pcmName == "sysdefault" || pcmName.rfind("plug", 0) == 0 ||
      pcmName.rfind("default:", 0) == 0 || pcmName.rfind("sysdefault:", 0) == 0) {
    systemLog("ALSA: " + pcmName + " converts what it plays; it is not used");
    return nullptr;
  }
  AlsaError error;
  // The files open before and after the PCM is opened are compared, and those that are new are
  // taken as the PCM's own. hogOwnerLocked later looks for another process that has the same ones
  // open.
  const auto before = openFilesOfThisProcess();
  auto pcm = AlsaPcm::open(api_, pcmName, &error);
  auto device = std::make_unique<Device>();
  device->pcmName = pcmName;
  if (!pcm) {
    systemLog("ALSA: " + pcmName + ": " + error.text());
    // Only a card's PCM that is busy is still listed. A named PCM that is busy, or a card failing
    // for another reason, gives no device.
    if (!isCard || error.code != -EBUSY) return nullptr;
    // Stands in until the card can be probed. formats and rates stay empty, so setting a format or
    // a rate is refused until openPcm has filled them in.
    device->current = recordFor(alsaPlayableFormats().front(), true, 2);
    device->bufferRange = {16, 8192};
    device->bufferFrameSize = options_.bufferFrameSize;
    return device;
  }
  if (pcm->converts()) {
    systemLog("ALSA: " + pcmName + " converts what it plays; it is not used");
    return nullptr;
  }
  for (const auto& f : openFilesOfThisProcess())
    if (std::find(before.begin(), before.end(), f) == before.end()) device->nodes.push_back(f);
  if (!fillFromProbe(device.get(), *pcm, options_.bufferFrameSize)) return nullptr;
  return device;
}

AlsaDriver::AlsaDriver(AlsaDriverOptions options) : options_(std::move(options)), api_(*options_.api) {
  {
    // Named PCMs are described first and so get the lower IDs; the cards follow in rescanCards,
    // which takes the lock itself and must be called after this block.
    std::lock_guard lock(mutex_);
    for (const auto& name : options_.namedPcms) {
      auto device = describe(name, false);
      if (!device) continue;
      device->name = name;
      device->uid = "alsa-pcm:" + name;
      device->modelUid = "alsa-pcm";
      addDeviceLocked(std::move(device));
    }
  }
  if (options_.cards) {
    rescanCards();
    // Wakes the monitor thread for shutdown. Without it the thread could not be ended, so none is
    // started and the cards stay as found here.
    monitorWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (monitorWake_ >= 0) monitor_ = std::thread([this] { monitorLoop(); });
  }
}

AlsaDriver::~AlsaDriver() {
  // The monitor goes first and without controlMutex_ held: a rescan in progress may be in
  // markGone, which takes that lock, and the join would then never return.
  if (monitor_.joinable()) {
    const uint64_t one = 1;
    (void)::write(monitorWake_, &one, sizeof one);
    monitor_.join();
  }
  if (monitorWake_ >= 0) ::close(monitorWake_);
  std::lock_guard control(controlMutex_);
  for (auto& device : devices_) {
    // The thread has to be joined before the PCM is destroyed, since ioLoop works on a reference
    // to it. The reservation is given up last, so that the card is closed by the time others are
    // told it is free.
    device->procs.stopAll();
    stopThread(*device);
    device->pcm.reset();
    device->reservation.reset();
  }
}

std::shared_ptr<AlsaDriver> AlsaDriver::create(AlsaDriverOptions options, std::string* problem) {
  if (options.namedPcms.empty() && (!options.cards || !alsaMachineHasSoundCard())) {
    if (problem) *problem = "this machine has no sound card";
    return nullptr;
  }
  auto driver = std::make_shared<AlsaDriver>(std::move(options));
  // A card that is merely busy counts as a device here, so the driver is still created while
  // another process plays.
  if (driver->deviceIds().empty()) {
    if (problem) *problem = "no ALSA playback device could be opened";
    return nullptr;
  }
  return driver;
}

void AlsaDriver::addDeviceLocked(std::unique_ptr<Device> device) {
  // A device takes two IDs in a row: with nextId_ at 10 the device is 10 and its stream 11. Both
  // share one number space, which lets findLocked tell them apart by ID alone.
  device->id = nextId_++;
  device->streamId = nextId_++;
  devices_.push_back(std::move(device));
}

void AlsaDriver::rescanCards() {
  const auto pcms = alsaCardPcms();
  Notes notes;
  std::vector<Device*> gone;
  {
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (const auto& card : pcms) {
      // Matched by uid rather than card number, since numbers can be given out anew. A dead device
      // with that uid does not count as known, so its card is described again and revived below.
      const bool known = std::any_of(devices_.begin(), devices_.end(),
                                     [&](const auto& d) { return d->uid == card.uid() && d->alive; });
      if (known) continue;
      // A card held by someone else cannot be probed now; it is listed once it is free.
      auto device = describe(card.hwName(), true);
      if (!device) continue;
      device->name = card.longName;
      device->uid = card.uid();
      device->modelUid = card.modelUid();
      device->transport = card.transportType();
      device->card = card.card;
      device->pcmDevice = card.device;
      device->mixer = AlsaMixer::open(card.card);
      // A card that comes back gets its old ID.
      const auto old = std::find_if(devices_.begin(), devices_.end(),
                                    [&](const auto& d) { return d->uid == device->uid && !d->alive; });
      if (old != devices_.end()) {
        // Revived in place: other threads may hold the old object's address.
        Device& d = **old;
        d.pcmName = device->pcmName;
        d.name = device->name;
        d.modelUid = device->modelUid;
        d.transport = device->transport;
        d.card = device->card;
        d.pcmDevice = device->pcmDevice;
        d.probe = std::move(device->probe);
        d.formats = std::move(device->formats);
        d.rates = std::move(device->rates);
        d.nodes = std::move(device->nodes);
        d.mixer = std::move(device->mixer);
        d.current = device->current;
        d.nominalRate = device->nominalRate;
        d.bufferFrameSize = device->bufferFrameSize;
        d.bufferRange = device->bufferRange;
        d.hogged = false;
        d.alive = d.listed = true;
        // The ID was already known to clients, so they are told that the device is alive again; a
        // new device shows up through the device list alone.
        notes.push_back({d.id, {global(kAudioDevicePropertyDeviceIsAlive)}});
      } else {
        addDeviceLocked(std::move(device));
      }
      changed = true;
    }
    for (auto& d : devices_) {
      if (d->card < 0 || !d->alive) continue;
      // Devices made from named PCMs have card -1 and were skipped above, so a rescan cannot drop
      // them.
      const bool present =
          std::any_of(pcms.begin(), pcms.end(), [&](const AlsaCardPcm& c) { return c.uid() == d->uid; });
      if (!present) gone.push_back(d.get());
    }
    if (changed) notes.push_back({kAudioObjectSystemObject, {global(kAudioHardwarePropertyDevices)}});
  }
  // Done after mutex_ is released, because markGone takes controlMutex_ and then mutex_. It
  // announces the shorter device list itself, so changed covers only cards that were added.
  for (Device* d : gone) markGone(*d, false);
  if (!notes.empty()) scheduler_.announce(std::move(notes));
}

void AlsaDriver::monitorLoop() {
  pthread_setname_np(pthread_self(), "ALSA hotplug");
  // Card nodes come and go in /dev/snd as udev sees the cards.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return;
  ::inotify_add_watch(watch, "/dev/snd", IN_CREATE | IN_DELETE);
  for (;;) {
    // Waits without a timeout on both the shutdown event and the directory watch. Shutdown is
    // looked at first, so a pending hotplug event does not delay the end by another rescan.
    pollfd fds[2] = {{monitorWake_, POLLIN, 0}, {watch, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents) {
      char buffer[4096];
      // Empties the queue so that the several nodes of one card lead to one rescan. The descriptor
      // does not block, so read fails once nothing is left. Events that arrive during the sleep
      // cause one more rescan, which passes over the devices already known.
      while (::read(watch, buffer, sizeof buffer) > 0) {
      }
      // Let udev finish creating the card's other nodes.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      rescanCards();
    }
  }
  ::close(watch);
}

// ---------------------------------------------------------------- lookup

AlsaDriver::Device* AlsaDriver::findLocked(AudioObjectID object, bool* isStream) const {
  // Finds a device by its own ID or by its stream's. isStream may be null and is written only when
  // something is found, so callers set it beforehand.
  for (const auto& d : devices_) {
    if (d->id == object || d->streamId == object) {
      if (isStream) *isStream = d->streamId == object;
      return d.get();
    }
  }
  return nullptr;
}

AlsaDriver::Device* AlsaDriver::deviceLocked(AudioObjectID id) const {
  bool isStream = false;
  Device* d = findLocked(id, &isStream);
  // A stream's ID gives null here, so a call meant for a device cannot be made through its stream.
  return isStream ? nullptr : d;
}

AudioObjectID AlsaDriver::defaultOutputLocked() const {
  // The first card's first PCM, as ALSA's own default names it; else the first device.
  const Device* best = nullptr;
  for (const auto& d : devices_) {
    if (!d->listed) continue;
    if (!best) best = d.get();
    // A card replaces a named PCM whatever the order of the list, and among cards the lower card
    // number and then the lower PCM number wins: of card 1 device 0, card 0 device 3 and card 0
    // device 0, the last is chosen.
    if (d->card >= 0 &&
        (best->card < 0 || d->card < best->card || (d->card == best->card && d->pcmDevice < best->pcmDevice)))
      best = d.get();
  }
  return best ? best->id : kAudioObjectUnknown;
}

AudioObjectID AlsaDriver::deviceIdForUid(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  // Searches all records, so a device whose card has gone is found too. The property
  // kAudioHardwarePropertyDeviceForUID looks at listed devices only.
  for (const auto& d : devices_)
    if (d->uid == uid) return d->id;
  return kAudioObjectUnknown;
}

std::vector<AudioObjectID> AlsaDriver::deviceIds() const {
  std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  for (const auto& d : devices_)
    if (d->listed) ids.push_back(d->id);
  return ids;
}

uint64_t AlsaDriver::underruns(AudioObjectID id) const {
  std::lock_guard lock(mutex_);
  const Device* d = deviceLocked(id);
  return d ? d->underruns.load() : 0;
}

uint64_t AlsaDriver::ioCycles(AudioObjectID id) const {
  std::lock_guard lock(mutex_);
  const Device* d = deviceLocked(id);
  return d ? d->cycles.load() : 0;
}

std::optional<AlsaConfig> AlsaDriver::appliedConfig(AudioObjectID id) const {
  // controlMutex_ guards pcm and applied, and taking it needs a non-const driver. The call
  // therefore waits while a start, stop or configuration change is under way. The result is empty
  // when the PCM is closed.
  auto* self = const_cast<AlsaDriver*>(this);
  std::lock_guard control(self->controlMutex_);
  std::lock_guard lock(mutex_);
  const Device* d = deviceLocked(id);
  return d && d->pcm ? d->applied : std::nullopt;
}

// ---------------------------------------------------------------- reads

bool AlsaDriver::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> bytes;
  size_t elementSize = 0;
  // Tries a real read and judges by its status, so the list of properties exists in one place
  // only.
  const OSStatus status = readLocked(object, address, 0, nullptr, nullptr, 0, &bytes, &elementSize);
  if (status == kAudioHardwareNoError) return true;
  // An error other than an unknown property or a bad object still means that the property exists.
  // kAudioDevicePropertyIOProcStreamUsage, for one, refuses this read because it needs input data,
  // and yet it is there.
  if (status != kAudioHardwareUnknownPropertyError) return status != kAudioHardwareBadObjectError;
  // The overload property has no value to read, so readLocked does not know it; it is reported as
  // present on devices.
  return address.mSelector == kAudioDeviceProcessorOverload && deviceLocked(object);
}

OSStatus AlsaDriver::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         uint32_t qualifierSize, const void* qualifier, uint32_t* outSize) {
  std::lock_guard lock(mutex_);
  return answerPropertyDataSize(
      [&](void* data, uint32_t capacity, std::vector<uint8_t>* bytes, size_t* elementSize) {
        return readLocked(object, address, qualifierSize, qualifier, data, capacity, bytes, elementSize);
      },
      outSize);
}

OSStatus AlsaDriver::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     uint32_t qualifierSize, const void* qualifier, uint32_t* ioSize,
                                     void* outData) {
  std::lock_guard lock(mutex_);
  // The caller's buffer is passed in as well, because kAudioDevicePropertyIOProcStreamUsage reads
  // from it which procedure is meant before the answer overwrites it.
  return answerPropertyData(
      [&](void* data, uint32_t capacity, std::vector<uint8_t>* bytes, size_t* elementSize) {
        return readLocked(object, address, qualifierSize, qualifier, data, capacity, bytes, elementSize);
      },
      ioSize, outData);
}

// Answers who has the device to itself: a process ID, -1 for nobody, or 0 when it is held by a
// process that cannot be named. The cheap answers come first, and the PCM is opened as a test only
// if they settle nothing.
int32_t AlsaDriver::hogOwnerLocked(const Device& device) const {
  if (device.hogged) return static_cast<int32_t>(::getpid());
  // Has to come before /proc is asked, which would name this process as the owner although it only
  // plays and has not taken the device.
  if (device.pcmOpen) return -1;  // open for I/O without exclusive access
  if (device.card >= 0) {
    if (const auto owner = alsaCardPcmOwner(device.card, device.pcmDevice)) return *owner;
  }
  // Another process holds it when it cannot be opened for being busy.
  AlsaError error;
  // The PCM opened here is closed again at once; only whether it could be opened matters. A
  // failure other than busy says nothing about a holder and so counts as nobody.
  if (AlsaPcm::open(api_, device.pcmName, &error)) return -1;
  if (error.code != -EBUSY) return -1;
  // Known to be held, by whom fuser would tell; 0 when nobody can say.
  return otherProcessHolding(device.nodes).value_or(0);
}

OSStatus AlsaDriver::readLocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                uint32_t qualifierSize, const void* qualifier, const void* inData,
                                uint32_t inSize, std::vector<uint8_t>* bytes, size_t* elementSize) const {
  *elementSize = 0;
  // The single place that produces property values, called by hasProperty and both get functions
  // with mutex_ held. elementSize stays 0 for a value that must fit whole; putList and putString
  // set it, so a short buffer then gets as many whole elements as fit.
  if (address.mElement != kAudioObjectPropertyElementMaster) return kAudioHardwareUnknownPropertyError;
  const bool outputScope = address.mScope == kAudioObjectPropertyScopeOutput ||
                           address.mScope == kAudioObjectPropertyScopeWildcard;
  if (object == kAudioObjectSystemObject) {
    switch (address.mSelector) {
      case kAudioObjectPropertyName:
        putString(bytes, "ALSA", elementSize);
        return kAudioHardwareNoError;
      case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectID> ids;
        for (const auto& d : devices_)
          if (d->listed) ids.push_back(d->id);
        putList(bytes, ids, elementSize);
        return kAudioHardwareNoError;
      }
      case kAudioHardwarePropertyDefaultOutputDevice:
        putValue(bytes, defaultOutputLocked());
        return kAudioHardwareNoError;
      case kAudioHardwarePropertyDeviceForUID: {
        AudioObjectID id = kAudioObjectUnknown;
        if (qualifier != nullptr) {
          // The uid is taken by its length, not up to a terminating zero, so a size that counts
          // the terminator would match no device.
          const std::string uid(static_cast<const char*>(qualifier), qualifierSize);
          for (const auto& d : devices_)
            if (d->listed && d->uid == uid) id = d->id;
        }
        putValue(bytes, id);
        return kAudioHardwareNoError;
      }
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  bool isStream = false;
  const Device* found = findLocked(object, &isStream);
  if (!found) return kAudioHardwareBadObjectError;
  const Device& d = *found;
  if (isStream) {
    // The stream of a device that has gone answers nothing at all, while the device itself still
    // answers whether it is alive.
    if (!d.alive) return kAudioHardwareBadStreamError;
    switch (address.mSelector) {
      case kAudioObjectPropertyName:
        putString(bytes, d.name + " output", elementSize);
        return kAudioHardwareNoError;
      case kAudioStreamPropertyPhysicalFormat: {
        auto f = d.current;
        f.mSampleRate = d.nominalRate;
        putValue(bytes, f);
        return kAudioHardwareNoError;
      }
      case kAudioStreamPropertyVirtualFormat: {
        auto f = d.current;
        f.mSampleRate = d.nominalRate;
        // Clients of a mixable integer stream write floats, which the
        // driver turns into the device's words.
        if ((f.mFormatFlags & (kAudioFormatFlagIsNonMixable | kAudioFormatFlagIsFloat)) == 0)
          f = recordFor({SND_PCM_FORMAT_FLOAT_LE, 4, 32, true, false}, true, f.mChannelsPerFrame);
        // Set once more because recordFor returned a fresh record without a rate.
        f.mSampleRate = d.nominalRate;
        putValue(bytes, f);
        return kAudioHardwareNoError;
      }
      case kAudioStreamPropertyAvailablePhysicalFormats:
        putList(bytes, d.formats, elementSize);
        return kAudioHardwareNoError;
      case kAudioStreamPropertyStartingChannel:
        putValue(bytes, uint32_t(1));
        return kAudioHardwareNoError;
      case kAudioStreamPropertyDirection:
        putValue(bytes, uint32_t(0));
        return kAudioHardwareNoError;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  // Answered before the alive check below, as it is the one property a client can still read from
  // a device that has gone.
  if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
    putValue(bytes, uint32_t(d.alive ? 1 : 0));
    return kAudioHardwareNoError;
  }
  if (!d.alive) return kAudioHardwareBadDeviceError;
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
      putValue(bytes, d.transport);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyAvailableNominalSampleRates:
      putList(bytes, d.rates, elementSize);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyNominalSampleRate:
      putValue(bytes, d.nominalRate);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      const uint32_t pair[2] = {1, 2};
      putValue(bytes, pair);
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyStreams: {
      std::vector<AudioObjectID> ids;
      // There is only an output stream, so the input scope gets an empty list and any other scope
      // gets the stream. The stream configuration below follows the same rule with 0 buffers or 1.
      if (address.mScope != kAudioObjectPropertyScopeInput) ids.push_back(d.streamId);
      putList(bytes, ids, elementSize);
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyStreamConfiguration: {
      const uint32_t n = address.mScope == kAudioObjectPropertyScopeInput ? 0 : 1;
      bytes->assign(audioBufferListSize(n), 0);
      auto* list = reinterpret_cast<AudioBufferList*>(bytes->data());
      list->mNumberBuffers = n;
      if (n) list->buffer(0).mNumberChannels = d.current.mChannelsPerFrame;
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyHogMode:
      putValue(bytes, hogOwnerLocked(d));
      return kAudioHardwareNoError;
    case kAudioDevicePropertyBufferFrameSize:
      putValue(bytes, d.bufferFrameSize);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyBufferFrameSizeRange:
      putValue(bytes, d.bufferRange);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyIOCycleUsage:
      putValue(bytes, d.ioCycleUsage);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyDeviceIsRunning:
      putValue(bytes, uint32_t(d.running ? 1 : 0));
      return kAudioHardwareNoError;
    case kAudioDevicePropertyIOProcStreamUsage: {
      // Only the header of the caller's structure is needed, as mIOProc alone is read from it.
      if (!outputScope || inData == nullptr || inSize < ioProcStreamUsageSize(0))
        return kAudioHardwareIllegalOperationError;
      const auto* asked = static_cast<const AudioHardwareIOProcStreamUsage*>(inData);
      const IOProcTable::Slot* slot = d.procs.find(static_cast<AudioDeviceIOProcID>(asked->mIOProc));
      if (!slot) return kAudioHardwareBadObjectError;
      bytes->assign(ioProcStreamUsageSize(1), 0);
      auto* usage = reinterpret_cast<AudioHardwareIOProcStreamUsage*>(bytes->data());
      usage->mIOProc = asked->mIOProc;
      usage->mNumberStreams = 1;
      // The slot's distance from the first slot is its index, and streamOn is kept by that same
      // index.
      const uint32_t on = d.streamOn[size_t(slot - &d.procs[0])].load() ? 1 : 0;
      std::memcpy(bytes->data() + ioProcStreamUsageSize(0), &on, 4);
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyVolumeScalar:
    case kAudioHardwareServiceDeviceProperty_VirtualMasterVolume:
      if (!outputScope || !d.mixer) return kAudioHardwareUnknownPropertyError;
      putValue(bytes, d.mixer->scalar());
      return kAudioHardwareNoError;
    case kAudioDevicePropertyVolumeDecibels:
      if (!outputScope || !d.mixer || !d.mixer->hasDecibels()) return kAudioHardwareUnknownPropertyError;
      putValue(bytes, d.mixer->decibels());
      return kAudioHardwareNoError;
    case kAudioDevicePropertyVolumeRangeDecibels:
      if (!outputScope || !d.mixer || !d.mixer->hasDecibels()) return kAudioHardwareUnknownPropertyError;
      putValue(bytes, d.mixer->decibelRange());
      return kAudioHardwareNoError;
    case kAudioDevicePropertyMute:
      if (!outputScope || !d.mixer || !d.mixer->hasMute()) return kAudioHardwareUnknownPropertyError;
      putValue(bytes, uint32_t(d.mixer->mute() ? 1 : 0));
      return kAudioHardwareNoError;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// ---------------------------------------------------------------- writes

AlsaConfig AlsaDriver::wantedConfigLocked(const Device& d) const {
  AlsaConfig c;
  for (const auto& f : d.probe.formats) {
    // The mixable argument does not matter here, since of the flags only the float bit is compared
    // below.
    const auto r = recordFor(f.format, true, d.current.mChannelsPerFrame);
    if (r.mBitsPerChannel == d.current.mBitsPerChannel && r.mBytesPerFrame == d.current.mBytesPerFrame &&
        (r.mFormatFlags & kAudioFormatFlagIsFloat) == (d.current.mFormatFlags & kAudioFormatFlagIsFloat))
      c.format = f.format.format;
  }
  c.rate = static_cast<unsigned>(d.nominalRate);
  c.channels = d.current.mChannelsPerFrame;
  // Four periods make up the buffer: with 512 frames that is 2048 frames, about 46 ms at 44100.
  c.periodFrames = d.bufferFrameSize;
  c.periods = 4;
  return c;
}

OSStatus AlsaDriver::openPcm(Device& d) {
  // Opens and configures the PCM; controlMutex_ must be held. A second call does nothing, so
  // taking the device exclusively and starting a procedure can both ask for it and share one PCM.
  if (d.pcm) return kAudioHardwareNoError;
  if (d.card >= 0 && !d.reservation) {
    DeviceReservation::Outcome outcome;
    std::string problem;
    // Asked for before the PCM is opened, so that a present holder can let go of the card first.
    // Only a refusal ends the attempt; with any other outcome the open itself decides.
    d.reservation = DeviceReservation::acquire("Audio" + std::to_string(d.card), "Orvalis", 0x7FFFFFFE,
                                               &outcome, &problem, options_.reservationBus);
    if (outcome == DeviceReservation::Outcome::refused) {
      systemLog("ALSA: " + d.name + ": " + problem);
      return kAudioDevicePermissionsError;
    }
  }
  AlsaError error;
  auto pcm = AlsaPcm::open(api_, d.pcmName, &error);
  if (!pcm) {
    d.reservation.reset();
    systemLog("ALSA: " + d.pcmName + ": " + error.text());
    return error.code == -EBUSY ? kAudioDevicePermissionsError : kAudioHardwareGeneralError;
  }
  AlsaConfig wanted;
  bool probed = false;
  {
    std::lock_guard lock(mutex_);
    // This card was busy when it was listed, so its formats are learned from the PCM that has just
    // been opened. They must be known before wantedConfigLocked can choose one.
    if (d.formats.empty()) {
      if (!fillFromProbe(&d, *pcm, d.bufferFrameSize)) return kAudioHardwareGeneralError;
      probed = true;
    }
    wanted = wantedConfigLocked(d);
  }
  // Clients may have read empty format and rate lists until now, so they are told to read them
  // again.
  if (probed)
    scheduler_.announce(
        {{d.streamId,
          {global(kAudioStreamPropertyAvailablePhysicalFormats), global(kAudioStreamPropertyPhysicalFormat)}},
         {d.id, {global(kAudioDevicePropertyAvailableNominalSampleRates)}}});
  AlsaConfig got;
  // Runs on a copy of the wanted settings without mutex_, so property reads are not held up while
  // the hardware is set.
  if (const AlsaError e = pcm->configure(wanted, &got)) {
    systemLog("ALSA: " + d.pcmName + ": " + e.text());
    d.reservation.reset();
    return kAudioHardwareGeneralError;
  }
  d.pcm = std::move(pcm);
  {
    std::lock_guard lock(mutex_);
    d.pcmOpen = true;
  }
  d.applied = got;
  return kAudioHardwareNoError;
}

// Called with controlMutex_ held after a reason to keep the PCM has ended. It stays open while the
// device is taken exclusively, while a procedure is started, or while a thread still waits to be
// joined, because that thread may be using it.
void AlsaDriver::closePcmIfUnused(Device& d) {
  bool keep;
  {
    std::lock_guard lock(mutex_);
    keep = d.hogged || d.procs.anyStarted();
  }
  if (keep || d.ioThread.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    d.pcmOpen = false;
  }
  d.pcm.reset();
  d.applied.reset();
  d.reservation.reset();
}

// Flips exclusive access and reports the new owner: this process, or -1 once released. The caller
// must set *owner to something other than -1, since that value marks the release branch after the
// lock is dropped.
OSStatus AlsaDriver::toggleHog(Device& d, int32_t* owner) {
  const int32_t me = static_cast<int32_t>(::getpid());
  std::lock_guard control(controlMutex_);
  {
    std::lock_guard lock(mutex_);
    if (!d.alive) return kAudioHardwareBadDeviceError;
    if (d.hogged) {
      d.hogged = false;
      *owner = -1;
    }
  }
  if (*owner == -1) {
    closePcmIfUnused(d);
    return kAudioHardwareNoError;
  }
  // A device that is already playing has its PCM open and is only marked as taken. Otherwise it is
  // opened first, so hogged is set only when the open has succeeded.
  if (!d.pcm) {
    const OSStatus status = openPcm(d);
    if (status != kAudioHardwareNoError) return status;
  }
  std::lock_guard lock(mutex_);
  d.hogged = true;
  *owner = me;
  return kAudioHardwareNoError;
}

void AlsaDriver::scheduleConfigChange(AudioObjectID id, std::function<void(Device&, Notes&)> change) {
  // The work keeps the ID and not a pointer, and looks the device up again when it runs, because
  // the card may have gone in the meantime; the change is then dropped without a note.
  scheduler_.schedule(options_.changeDelay, [this, id, change = std::move(change)] {
    Notes notes;
    {
      std::lock_guard control(controlMutex_);
      Device* d;
      {
        std::lock_guard lock(mutex_);
        d = deviceLocked(id);
        if (!d || !d->alive) return;
      }
      // The PCM takes new hw_params only while nothing plays on it.
      const bool wasRunning = d->ioThread.joinable();
      if (wasRunning) stopThread(*d);
      // The change is made to the records first and the full configuration is derived from them,
      // so a new rate keeps the buffer size and a new buffer size keeps the rate. With the PCM
      // closed that is all, and openPcm uses the records later.
      AlsaConfig wanted;
      {
        std::lock_guard lock(mutex_);
        change(*d, notes);
        wanted = wantedConfigLocked(*d);
      }
      if (d->pcm) {
        AlsaConfig got;
        if (const AlsaError e = d->pcm->configure(wanted, &got)) {
          systemLog("ALSA: " + d->pcmName + ": " + e.text());
          notes.clear();  // not in effect: nothing to confirm
        } else {
          d->applied = got;
        }
      }
      if (wasRunning) startThread(*d);
    }
    // Delivered after controlMutex_ has been released, so a listener may start or stop procedures
    // or read properties from inside its call.
    listeners_.deliver(notes);
  });
}

OSStatus AlsaDriver::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     uint32_t, const void*, uint32_t size, const void* data) {
  if (data == nullptr && size != 0) return kAudioHardwareIllegalOperationError;
  if (object == kAudioObjectSystemObject) {
    // These two are accepted without effect, so clients that set them as a matter of course do not
    // fail.
    return address.mSelector == kAudioHardwarePropertyRunLoop ||
                   address.mSelector == kAudioHardwarePropertySleepingIsAllowed
               ? kAudioHardwareNoError
               : kAudioHardwareUnknownPropertyError;
  }
  if (address.mElement != kAudioObjectPropertyElementMaster) return kAudioHardwareUnknownPropertyError;
  const bool outputScope = address.mScope == kAudioObjectPropertyScopeOutput ||
                           address.mScope == kAudioObjectPropertyScopeWildcard;
  // A lock that can be released early, which the exclusive access case needs; the other cases keep
  // it until they return.
  std::unique_lock lock(mutex_);
  bool isStream = false;
  Device* d = findLocked(object, &isStream);
  if (!d) return kAudioHardwareBadObjectError;
  if (!d->alive) return kAudioHardwareBadDeviceError;
  const AudioObjectID id = d->id;

  if (isStream) {
    if (address.mSelector != kAudioStreamPropertyPhysicalFormat) return kAudioHardwareUnknownPropertyError;
    if (size != sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
    AudioStreamBasicDescription wanted;
    std::memcpy(&wanted, data, sizeof wanted);
    // A rate of 0 means to keep the present one, so a client can change the layout alone.
    const double rate = wanted.mSampleRate != 0 ? wanted.mSampleRate : d->nominalRate;
    // Only what probing found the device to take: nothing is converted.
    const bool known =
        std::any_of(d->formats.begin(), d->formats.end(), [&](const AudioStreamRangedDescription& e) {
          return sameLayout(e.mFormat, wanted) && e.mFormat.mSampleRate == rate;
        });
    if (!known) return kAudioDeviceUnsupportedFormatError;
    const AudioObjectID streamId = d->streamId;
    // Success here means only that the format was accepted. The client learns from the two format
    // notes that it is in effect; the rate is announced in addition when it differs.
    scheduleConfigChange(id, [wanted, rate, streamId](Device& dev, Notes& notes) {
      const bool rateChanged = dev.nominalRate != rate;
      dev.current = layoutOnly(wanted);
      dev.nominalRate = rate;
      notes.push_back(
          {streamId,
           {global(kAudioStreamPropertyPhysicalFormat), global(kAudioStreamPropertyVirtualFormat)}});
      if (rateChanged) notes.push_back({dev.id, {global(kAudioDevicePropertyNominalSampleRate)}});
    });
    return kAudioHardwareNoError;
  }

  switch (address.mSelector) {
    case kAudioDevicePropertyHogMode: {
      if (size != sizeof(int32_t)) return kAudioHardwareBadPropertySizeError;
      // toggleHog takes controlMutex_ and then mutex_, so mutex_ must not be held when it is
      // called.
      lock.unlock();
      int32_t owner = 0;
      const OSStatus status = toggleHog(*d, &owner);
      if (status != kAudioHardwareNoError) return status;
      // The new owner is written over the value the caller passed in, so the buffer must be
      // writable. That value is not read: setting the property toggles it.
      std::memcpy(const_cast<void*>(data), &owner, sizeof owner);
      scheduler_.schedule(options_.changeDelay, [this, id] {
        listeners_.deliver({{id, {global(kAudioDevicePropertyHogMode)}}});
      });
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyNominalSampleRate: {
      if (size != sizeof(double)) return kAudioHardwareBadPropertySizeError;
      double rate;
      std::memcpy(&rate, data, sizeof rate);
      // The rates are stored as single points with equal ends, so comparing the lower end is
      // enough. A rate between two entries, such as 46000 between 44100 and 48000, is refused.
      if (std::none_of(d->rates.begin(), d->rates.end(),
                       [&](const AudioValueRange& r) { return r.mMinimum == rate; }))
        return kAudioDeviceUnsupportedFormatError;
      scheduleConfigChange(id, [rate](Device& dev, Notes& notes) {
        if (dev.nominalRate == rate) return;
        dev.nominalRate = rate;
        notes.push_back({dev.id, {global(kAudioDevicePropertyNominalSampleRate)}});
        const auto keeps = [&](const AudioStreamRangedDescription& e) {
          return e.mFormat.mSampleRate == rate && sameLayout(e.mFormat, dev.current);
        };
        if (std::none_of(dev.formats.begin(), dev.formats.end(), keeps)) {
          // Falls back to a format the new rate allows, as close as there is.
          const AudioStreamRangedDescription* best = nullptr;
          for (const auto& e : dev.formats)
            if (e.mFormat.mSampleRate == rate &&
                (!best || (e.mFormat.mBitsPerChannel == dev.current.mBitsPerChannel &&
                           best->mFormat.mBitsPerChannel != dev.current.mBitsPerChannel)))
              best = &e;
          if (best) dev.current = layoutOnly(best->mFormat);
        }
        // Announced even if the layout stayed the same, because the stream's formats include the
        // rate.
        notes.push_back(
            {dev.streamId,
             {global(kAudioStreamPropertyPhysicalFormat), global(kAudioStreamPropertyVirtualFormat)}});
      });
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyBufferFrameSize: {
      if (size != sizeof(uint32_t)) return kAudioHardwareBadPropertySizeError;
      uint32_t frames;
      std::memcpy(&frames, data, sizeof frames);
      // Both ends of the range are allowed. It comes from fillFromProbe, or is 16 to 8192 for a
      // card not yet probed.
      if (frames < d->bufferRange.mMinimum || frames > d->bufferRange.mMaximum)
        return kAudioHardwareValueOutOfRangeError;
      scheduleConfigChange(id, [frames](Device& dev, Notes& notes) {
        dev.bufferFrameSize = frames;
        notes.push_back({dev.id, {global(kAudioDevicePropertyBufferFrameSize)}});
      });
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyIOCycleUsage: {
      if (size != sizeof(float)) return kAudioHardwareBadPropertySizeError;
      float usage;
      std::memcpy(&usage, data, sizeof usage);
      // Written as a negated condition so that NaN, for which both comparisons are false, is
      // refused too.
      if (!(usage >= 0.0f && usage <= 1.0f)) return kAudioHardwareValueOutOfRangeError;
      d->ioCycleUsage = usage;
      scheduler_.schedule(options_.changeDelay, [this, id] {
        listeners_.deliver({{id, {global(kAudioDevicePropertyIOCycleUsage)}}});
      });
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyIOProcStreamUsage: {
      if (!outputScope || size != ioProcStreamUsageSize(1)) return kAudioHardwareBadPropertySizeError;
      const auto* usage = static_cast<const AudioHardwareIOProcStreamUsage*>(data);
      if (usage->mNumberStreams != 1) return kAudioHardwareBadPropertySizeError;
      IOProcTable::Slot* slot = d->procs.find(static_cast<AudioDeviceIOProcID>(usage->mIOProc));
      if (!slot) return kAudioHardwareBadObjectError;
      uint32_t on = 0;
      std::memcpy(&on, static_cast<const uint8_t*>(data) + ioProcStreamUsageSize(0), 4);
      // The I/O thread reads this flag anew in each period, so a stream can be switched while it
      // plays, without a configuration change or a note.
      d->streamOn[size_t(slot - &d->procs[0])].store(on != 0);
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyVolumeScalar:
    case kAudioDevicePropertyVolumeDecibels:
    case kAudioHardwareServiceDeviceProperty_VirtualMasterVolume: {
      if (!outputScope || !d->mixer) return kAudioHardwareUnknownPropertyError;
      if (size != sizeof(float)) return kAudioHardwareBadPropertySizeError;
      float value;
      std::memcpy(&value, data, sizeof value);
      if (!std::isfinite(value)) return kAudioHardwareValueOutOfRangeError;
      if (address.mSelector == kAudioDevicePropertyVolumeDecibels) {
        if (!d->mixer->hasDecibels()) return kAudioHardwareUnknownPropertyError;
        const auto r = d->mixer->decibelRange();
        // Turns decibels into the position within the mixer's range: with -60 to 0 dB, -15 becomes
        // (-15 + 60) / 60 = 0.75.
        value = static_cast<float>((value - r.mMinimum) / (r.mMaximum - r.mMinimum));
      }
      if (!d->mixer->setScalar(value)) return kAudioHardwareIllegalOperationError;
      scheduler_.schedule(options_.changeDelay, [this, id] {
        // All three views of the volume are announced whichever one was set, since a change to one
        // changes what the others read.
        listeners_.deliver(
            {{id,
              {output(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume),
               output(kAudioDevicePropertyVolumeScalar), output(kAudioDevicePropertyVolumeDecibels)}}});
      });
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyMute: {
      if (!outputScope || !d->mixer || !d->mixer->hasMute()) return kAudioHardwareUnknownPropertyError;
      if (size != sizeof(uint32_t)) return kAudioHardwareBadPropertySizeError;
      uint32_t value;
      std::memcpy(&value, data, sizeof value);
      if (!d->mixer->setMute(value != 0)) return kAudioHardwareIllegalOperationError;
      scheduler_.schedule(options_.changeDelay, [this, id] {
        listeners_.deliver({{id, {output(kAudioDevicePropertyMute)}}});
      });
      return kAudioHardwareNoError;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// ---------------------------------------------------------------- listeners

OSStatus AlsaDriver::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         AudioObjectPropertyListenerProc proc, void* clientData) {
  {
    // mutex_ is released before the registry takes its own lock, so the two are not held together
    // here.
    std::lock_guard lock(mutex_);
    if (object != kAudioObjectSystemObject && !findLocked(object, nullptr))
      return kAudioHardwareBadObjectError;
  }
  return listeners_.add(object, address, proc, clientData);
}

OSStatus AlsaDriver::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            AudioObjectPropertyListenerProc proc, void* clientData) {
  // Called without mutex_, because it may wait for a running call of the listener, which may
  // itself be reading properties. The object is not looked up; the registry reports an unknown
  // registration.
  return listeners_.remove(object, address, proc, clientData);
}

std::vector<IORegistryEngine> AlsaDriver::ioRegistryEngines() const {
  std::lock_guard lock(mutex_);
  std::vector<IORegistryEngine> engines;
  for (const auto& d : devices_) {
    if (!d->listed) continue;
    IORegistryEngine engine;
    engine.globalUniqueId = d->uid;
    IORegistryStream stream;
    stream.classChain = {"IOAudioStream"};
    // formats holds one entry per layout and rate, so a layout with three rates appears three
    // times here.
    for (const auto& f : d->formats)
      stream.formats.push_back(
          {(f.mFormat.mFormatFlags & kAudioFormatFlagIsNonMixable) == 0,
           (f.mFormat.mFormatFlags & kAudioFormatFlagIsFloat) ? fourCharCode("IEEE") : fourCharCode("sint")});
    engine.streams.push_back(std::move(stream));
    engines.push_back(std::move(engine));
  }
  return engines;
}

// ---------------------------------------------------------------- I/O procedures

OSStatus AlsaDriver::createIOProcID(AudioObjectID id, AudioDeviceIOProc proc, void* clientData,
                                    AudioDeviceIOProcID* outId) {
  if (proc == nullptr || outId == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard control(controlMutex_);
  std::lock_guard lock(mutex_);
  Device* d = deviceLocked(id);
  if (!d || !d->alive) return kAudioHardwareBadDeviceError;
  const OSStatus status = d->procs.claim(proc, clientData, nullptr, outId);
  // A slot may have been used before by a procedure whose stream was switched off, so the flag is
  // put back for its new owner.
  if (status == kAudioHardwareNoError) d->streamOn[size_t(d->procs.find(*outId) - &d->procs[0])].store(true);
  return status;
}

OSStatus AlsaDriver::createIOProcIDWithBlock(AudioDeviceIOProcID* outId, AudioObjectID id,
                                             IODispatchQueue* queue, AudioDeviceIOBlock block) {
  if (!block || outId == nullptr) return kAudioHardwareIllegalOperationError;
  // Blocks run on the device's I/O thread, so a queue to run them on is refused rather than
  // ignored.
  if (queue != nullptr) return kAudioHardwareUnsupportedOperationError;
  std::lock_guard control(controlMutex_);
  std::lock_guard lock(mutex_);
  Device* d = deviceLocked(id);
  if (!d || !d->alive) return kAudioHardwareBadDeviceError;
  const OSStatus status = d->procs.claim(nullptr, nullptr, std::move(block), outId);
  if (status == kAudioHardwareNoError) d->streamOn[size_t(d->procs.find(*outId) - &d->procs[0])].store(true);
  return status;
}

void AlsaDriver::startThread(Device& d) {
  // Cleared before the thread exists, or its loop would end before the first period. The PCM must
  // be open and configured, and an earlier thread joined, since assigning over a joinable
  // std::thread ends the program.
  d.ioQuit.store(false);
  d.ioThread = std::thread([this, dev = &d] { ioLoop(dev); });
}

void AlsaDriver::stopThread(Device& d) {
  // Needs controlMutex_ but must be called without mutex_, which the thread takes when it starts
  // and when its device fails. It must not run on the I/O thread, which cannot join itself.
  d.ioQuit.store(true);
  if (d.ioThread.joinable()) d.ioThread.join();
}

OSStatus AlsaDriver::startIOProc(AudioObjectID id, AudioDeviceIOProcID procId) {
  // Refused from inside a procedure: another thread may hold controlMutex_ while it waits for this
  // one to end, and waiting for that lock here would leave both stuck.
  if (tlsIODevice != nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard control(controlMutex_);
  Device* d;
  IOProcTable::Slot* slot;
  {
    std::lock_guard lock(mutex_);
    d = deviceLocked(id);
    if (!d || !d->alive) return kAudioHardwareBadDeviceError;
    slot = d->procs.find(procId);
    if (!slot) return kAudioHardwareBadObjectError;
  }
  // A thread that ended by itself (its last procedure stopped from inside,
  // or the device failed) is joined first.
  if (d->ioThread.joinable() && d->ioQuit.load()) d->ioThread.join();
  if (const OSStatus status = openPcm(*d); status != kAudioHardwareNoError) return status;
  // The procedure is marked as started before the thread exists, because ioLoop ends as soon as a
  // period finds nothing to run.
  IOProcTable::start(*slot);
  if (!d->ioThread.joinable()) startThread(*d);
  std::lock_guard lock(mutex_);
  // Announced only when the device goes from idle to running, not for further procedures.
  if (!d->running) {
    d->running = true;
    scheduler_.announce({{id, {global(kAudioDevicePropertyDeviceIsRunning)}}});
  }
  return kAudioHardwareNoError;
}

OSStatus AlsaDriver::stopIOProc(AudioObjectID id, AudioDeviceIOProcID procId) {
  if (tlsIODevice != nullptr) {
    // From inside a procedure: it calls no more; the thread ends after this
    // period when nothing else runs, and is joined by whoever comes next.
    std::lock_guard lock(mutex_);
    Device* d = deviceLocked(id);
    if (!d || d != tlsIODevice) return kAudioHardwareIllegalOperationError;
    IOProcTable::Slot* slot = d->procs.find(procId);
    if (!slot) return kAudioHardwareBadObjectError;
    IOProcTable::markStopped(*slot);
    return kAudioHardwareNoError;
  }
  std::lock_guard control(controlMutex_);
  Device* d;
  IOProcTable::Slot* slot;
  {
    std::lock_guard lock(mutex_);
    d = deviceLocked(id);
    if (!d) return kAudioHardwareBadDeviceError;
    slot = d->procs.find(procId);
    if (!slot) return kAudioHardwareBadObjectError;
    // Returns early only if nothing is left to tidy up. A procedure that stopped itself from
    // inside is already marked, but its thread may still need joining and its PCM closing, so the
    // call goes on in that case.
    if (!IOProcTable::markStopped(*slot) && !d->running && !d->ioThread.joinable())
      return kAudioHardwareNoError;
  }
  // Waits without mutex_, as the procedure may be reading a property at this moment and needs that
  // lock to finish.
  IOProcTable::waitForCallback(*slot);
  bool idle;
  {
    std::lock_guard lock(mutex_);
    idle = !d->procs.anyStarted();
  }
  if (!idle) return kAudioHardwareNoError;
  // The order matters: the thread is joined first, so that nobody writes to the PCM when it is
  // dropped and closed.
  stopThread(*d);
  if (d->pcm) d->pcm->drop();
  closePcmIfUnused(*d);
  std::lock_guard lock(mutex_);
  if (d->running) {
    d->running = false;
    scheduler_.announce({{id, {global(kAudioDevicePropertyDeviceIsRunning)}}});
  }
  return kAudioHardwareNoError;
}

OSStatus AlsaDriver::destroyIOProcID(AudioObjectID id, AudioDeviceIOProcID procId) {
  // A slot cannot be released while its own procedure runs in it, so this is refused on an I/O
  // thread.
  if (tlsIODevice != nullptr) return kAudioHardwareIllegalOperationError;
  {
    std::lock_guard lock(mutex_);
    Device* d = deviceLocked(id);
    if (!d) return kAudioHardwareBadDeviceError;
    if (!d->procs.find(procId)) return kAudioHardwareBadObjectError;
  }
  const OSStatus stopped = stopIOProc(id, procId);
  // A missing device is let through here, as the lookup below decides what can still be released.
  if (stopped != kAudioHardwareNoError && stopped != kAudioHardwareBadDeviceError) return stopped;
  std::lock_guard control(controlMutex_);
  std::lock_guard lock(mutex_);
  // Looked up once more because no lock was held between stopping and this point, and another
  // thread may have released the slot.
  Device* d = deviceLocked(id);
  IOProcTable::Slot* slot = d ? d->procs.find(procId) : nullptr;
  if (!slot) return kAudioHardwareBadObjectError;
  IOProcTable::release(*slot);
  return kAudioHardwareNoError;
}

void AlsaDriver::markGone(Device& d, bool fromIOThread) {
  const AudioObjectID id = d.id;
  {
    std::lock_guard lock(mutex_);
    // The monitor and the I/O thread may both notice the loss; whoever comes second returns here,
    // so it is handled and announced once.
    if (!d.alive) return;
    d.alive = false;
    d.listed = false;
    d.running = false;
    d.hogged = false;
  }
  // The I/O thread must neither join itself nor take controlMutex_, which a stopping thread may
  // hold while it waits for this one. It therefore only marks things, and its PCM is not closed
  // here.
  if (fromIOThread) {
    // Its own procedures are out of their calls; the thread ends next.
    for (auto& slot : d.procs) IOProcTable::markStopped(slot);
    d.ioQuit.store(true);
  } else {
    std::lock_guard control(controlMutex_);
    d.procs.stopAll();
    stopThread(d);
    {
      std::lock_guard lock(mutex_);
      d.pcmOpen = false;
    }
    d.pcm.reset();
    d.applied.reset();
    d.reservation.reset();
  }
  scheduler_.announce({{id, {global(kAudioDevicePropertyDeviceIsAlive)}},
                       {kAudioObjectSystemObject, {global(kAudioHardwarePropertyDevices)}}});
}

// ---------------------------------------------------------------- I/O thread

void AlsaDriver::ioLoop(Device* device) {
  // Lets startIOProc, stopIOProc and destroyIOProcID recognise calls made from inside a procedure,
  // which must not wait for this thread.
  tlsIODevice = device;
  pthread_setname_np(pthread_self(), "ALSA I/O");
  raiseToRealTime();

  // Set up before the first period; nothing below allocates until the end.
  AlsaPcm& pcm = *device->pcm;
  AlsaConfig config = *device->applied;
  AudioStreamBasicDescription physical;
  {
    std::lock_guard lock(mutex_);
    // Copied once, as the format cannot change under the running loop: scheduleConfigChange stops
    // the thread before it touches the records.
    physical = device->current;
  }
  const AlsaFormat* format = nullptr;
  for (const auto& f : alsaPlayableFormats())
    if (f.format == config.format) format = &f;
  const uint32_t channels = config.channels;
  const uint32_t frames = static_cast<uint32_t>(config.periodFrames);
  const bool floatClient =
      (physical.mFormatFlags & (kAudioFormatFlagIsNonMixable | kAudioFormatFlagIsFloat)) == 0;
  // The two sizes differ when floats are converted: stereo 24 bits in 3 bytes takes 6 bytes per
  // frame on the device and 8 from the client. Without conversion the client's buffer goes to the
  // device as it is, and deviceBuffer stays empty.
  const size_t deviceFrameBytes = size_t(format->bytes) * channels;
  const size_t clientFrameBytes = floatClient ? 4 * size_t(channels) : deviceFrameBytes;
  std::vector<uint8_t> clientBuffer(size_t(frames) * clientFrameBytes);
  std::vector<uint8_t> deviceBuffer(floatClient ? size_t(frames) * deviceFrameBytes : 0);
  std::array<AudioBufferListPtr, IOProcTable::kMaxProcs> lists;
  for (auto& list : lists) {
    list = makeAudioBufferList(audioBufferListSize(1));
    list->mNumberBuffers = 1;
  }
  // Four times the length of the whole buffer plus 200 ms. With 4 periods of 512 frames at 44100
  // that is 185 + 200 = 385 ms, so a write that takes longer points to a stalled device and not to
  // a full buffer.
  const int timeoutMs = static_cast<int>(4000.0 * config.periodFrames * config.periods / config.rate) + 200;
  double sampleTime = 0;
  int failures = 0;

  while (!device->ioQuit.load()) {
    // All procedures of the period share this buffer, so it is cleared first; a period in which
    // nobody writes is then silence and not a repeat of the last one.
    std::memset(clientBuffer.data(), 0, clientBuffer.size());
    AudioTimeStamp now;
    now.mSampleTime = sampleTime;
    now.mHostTime = static_cast<uint64_t>(ProcessClock::now().time_since_epoch().count());
    now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    AudioTimeStamp out = now;
    // The data is reported as heard one full buffer later: 2048 frames ahead with 4 periods of
    // 512.
    out.mSampleTime = sampleTime + double(frames) * config.periods;
    const bool anyRan = device->procs.runCycle(device->id, now, out, [&](size_t p, IOProcTable::Slot&) {
      AudioBuffer& b = lists[p]->buffer(0);
      const bool on = device->streamOn[p].load(std::memory_order_relaxed);
      b.mNumberChannels = channels;
      // A procedure whose stream is off is still called, but with no data pointer and a size of 0.
      // That is why each slot has a buffer list of its own.
      b.mData = on ? clientBuffer.data() : nullptr;
      b.mDataByteSize = on ? static_cast<uint32_t>(clientBuffer.size()) : 0;
      return lists[p].get();
    });
    // The device stops with its last procedure.
    if (!anyRan) break;
    const uint8_t* words = clientBuffer.data();
    if (floatClient) {
      const float* in = reinterpret_cast<const float*>(clientBuffer.data());
      uint8_t* o = deviceBuffer.data();
      // Goes sample by sample over all channels: in steps by one float while o moves by the size
      // of a device word.
      for (size_t i = 0, n = size_t(frames) * channels; i < n; ++i, o += format->bytes)
        floatToWord(in[i], *format, o);
      words = deviceBuffer.data();
    }
    snd_pcm_sframes_t written = pcm.write(words, frames, deviceFrameBytes, timeoutMs);
    bool gone = false;
    // Tries up to two recoveries, each followed by writing the same period again. A failed
    // recovery gives the period up, and the third in a row without a successful write between them
    // counts as the loss of the device.
    for (int attempt = 0; written < 0 && attempt < 2; ++attempt) {
      bool underrun = false;
      const auto recovery = pcm.recover(static_cast<int>(written), &underrun);
      if (underrun) device->underruns.fetch_add(1, std::memory_order_relaxed);
      if (recovery == AlsaPcm::Recovery::gone || (recovery == AlsaPcm::Recovery::failed && ++failures >= 3)) {
        gone = true;
        break;
      }
      if (recovery == AlsaPcm::Recovery::failed) break;
      // The period was not played: it goes out after the recovery.
      written = pcm.write(words, frames, deviceFrameBytes, timeoutMs);
    }
    if (gone) {
      markGone(*device, true);
      break;
    }
    if (written >= 0) failures = 0;
    // Counts on even if the period was lost, so the clients' time line has no step back or repeat.
    sampleTime += frames;
    device->cycles.fetch_add(1, std::memory_order_relaxed);
  }
  // Also needed when the loop ended by itself, so that startIOProc knows to join this thread and
  // start a new one.
  device->ioQuit.store(true);
  tlsIODevice = nullptr;
}

}  // namespace orvalis
