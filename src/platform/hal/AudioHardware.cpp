/*
 * Forwards the C-style device calls to one process-wide driver, which is built on first use, with
 * simulated devices standing in when no other driver can be made. A forwarded call fetches the
 * driver as a shared pointer under a lock and runs after that lock is released, so a driver
 * replaced meanwhile lives until the call returns. Texts recorded while building the driver are
 * kept for later queries. The remaining code words status codes, allocates buffer lists and
 * manages ownership of I/O procedure IDs.
 */
#include "platform/hal/AudioHardware.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/hal/DriverTable.h"
#include "platform/hal/HalDriver.h"
#include "platform/hal/simulated/SimulatedDriver.h"

namespace orvalis {
namespace {

// Guards the three objects below, whose accessors hand out bare references: hold this lock for as
// long as one is used. Being function-local statics, they are constructed on first use, so a call
// during another file's static initialisation finds them ready.
std::mutex& serverLock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<HalDriver>& installed() {
  static std::shared_ptr<HalDriver> driver;
  return driver;
}
std::string& problem() {
  static std::string text;
  return text;
}
std::string& note() {
  static std::string text;
  return text;
}

}  // namespace

// Builds under the lock, so two threads arriving first cannot make two drivers. The mutex is not
// recursive: nothing called while building may come back here.
std::shared_ptr<HalDriver> HardwareServer::driver() {
  std::lock_guard lock(serverLock());
  // A reference, so the assignments below install the driver for later calls.
  auto& driver = installed();
  if (driver) return driver;
  const std::string choice = halDriverChoice();
  std::string why;
  driver = buildHalDriver(choice, &why);
  // When another kind of driver was built, neither branch runs and `why` is dropped.
  if (driver && std::dynamic_pointer_cast<SimulatedDriver>(driver)) {
    problem() = why;  // about the device file of the simulated driver
    if (choice == "auto") note() = "no sound card: the simulated devices stand in";
  } else if (!driver) {
    // With "alsa" and the reason "busy" this reads "no ALSA device (busy): the simulated devices
    // stand in"; for other choices the reason itself opens the text.
    note() = (choice == "alsa" ? "no ALSA device (" + why + ")" : why) + ": the simulated devices stand in";
    driver = SimulatedDriver::createDefault(&problem());
  }
  if (!problem().empty()) problem() += "; using the built-in devices instead";
  return driver;
}

// Does not build the driver, so the text is empty until driver() has run.
std::string HardwareServer::defaultDriverNote() {
  std::lock_guard lock(serverLock());
  return note();
}

std::string HardwareServer::defaultDriverProblem(bool withDevices) {
  // Made here when not yet, so that a tool can tell before it starts.
  const auto current = driver();
  // Taken only after driver() has returned, because driver() locks the same mutex and would
  // deadlock under it.
  std::lock_guard lock(serverLock());
  std::string text = problem();
  if (!withDevices) return text;
  // `current` keeps this driver alive even if install() has replaced it since. Each device gets
  // its own line, with a line break only between lines.
  if (const auto simulated = std::dynamic_pointer_cast<SimulatedDriver>(current))
    for (const auto& line : simulated->unplayableDevices()) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// Hands the previous driver back, null when there was none, so a caller can restore it later and
// its destructor does not run under the lock. Installing null makes the next driver() call build
// one again.
std::shared_ptr<HalDriver> HardwareServer::install(std::shared_ptr<HalDriver> driver) {
  std::lock_guard lock(serverLock());
  auto previous = std::move(installed());
  installed() = std::move(driver);
  return previous;
}

// Takes the highest byte first: 0x61626364 gives "abcd". Bytes that are not printable go through
// unchanged.
std::string fourCharCodeText(uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[size_t(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

std::string AudioHardwareStatusText(OSStatus status) {
  switch (status) {
    case kAudioHardwareNoError:
      return "The operation succeeded.";
    case kAudioHardwareNotRunningError:
      return "The device server is not running.";
    case kAudioHardwareGeneralError:
      return "The device layer failed.";
    case kAudioHardwareUnknownPropertyError:
      return "The object does not have the property.";
    case kAudioHardwareBadPropertySizeError:
      return "The property data has the wrong size.";
    case kAudioHardwareIllegalOperationError:
      return "The operation is not allowed now.";
    case kAudioHardwareBadObjectError:
      return "The object does not exist.";
    case kAudioHardwareBadDeviceError:
      return "The device does not exist or is gone.";
    case kAudioHardwareBadStreamError:
      return "The stream does not exist or is gone.";
    case kAudioHardwareUnsupportedOperationError:
      return "The operation is not supported.";
    case kAudioDeviceUnsupportedFormatError:
      return "The device does not support the format or rate.";
    case kAudioDevicePermissionsError:
      return "Another process holds the device exclusively.";
    case kAudioHardwareValueOutOfRangeError:
      return "The value is outside the property's range.";
    default:
      return "Unknown status " + std::to_string(status) + ".";
  }
}

// Must mirror the allocation in makeAudioBufferList: memory from the aligned operator new has to
// go back through the aligned delete with the same alignment.
void AudioBufferListDeleter::operator()(AudioBufferList* list) const noexcept {
  ::operator delete(static_cast<void*>(list), std::align_val_t(alignof(AudioBufferList)));
}

// Raises a smaller request, 0 included, to the size of a list with one buffer, so that the
// struct's own fields lie inside the allocation. All bytes start as zero, and the caller fills in
// the buffer count and sizes.
AudioBufferListPtr makeAudioBufferList(size_t byteSize) {
  byteSize = std::max(byteSize, audioBufferListSize(1));
  void* memory = ::operator new(byteSize, std::align_val_t(alignof(AudioBufferList)));
  std::memset(memory, 0, byteSize);
  return AudioBufferListPtr(static_cast<AudioBufferList*>(memory));
}

bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  return address != nullptr && HardwareServer::driver()->hasProperty(object, *address);
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        uint32_t qualifierSize, const void* qualifier, uint32_t* outSize) {
  // The driver takes the address by reference, so null has to be stopped before the dereference.
  // The property calls below do the same; their other pointers go to the driver unchecked.
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  return HardwareServer::driver()->getPropertyDataSize(object, *address, qualifierSize, qualifier, outSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier, uint32_t* ioSize,
                                    void* outData) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  return HardwareServer::driver()->getPropertyData(object, *address, qualifierSize, qualifier, ioSize,
                                                   outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier, uint32_t size,
                                    const void* data) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  return HardwareServer::driver()->setPropertyData(object, *address, qualifierSize, qualifier, size, data);
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc proc, void* clientData) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  return HardwareServer::driver()->addPropertyListener(object, *address, proc, clientData);
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc proc, void* clientData) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  return HardwareServer::driver()->removePropertyListener(object, *address, proc, clientData);
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outId) {
  return HardwareServer::driver()->createIOProcID(device, proc, clientData, outId);
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outId, AudioObjectID device,
                                            IODispatchQueue* queue, AudioDeviceIOBlock block) {
  return HardwareServer::driver()->createIOProcIDWithBlock(outId, device, queue, std::move(block));
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
  return HardwareServer::driver()->startIOProc(device, id);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
  return HardwareServer::driver()->stopIOProc(device, id);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
  return HardwareServer::driver()->destroyIOProcID(device, id);
}

// Asks for the size, then reads into a buffer of that size. On failure *out keeps its old value,
// since it is assigned only at the end.
OSStatus AudioObjectGetStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::string* out) {
  uint32_t size = 0;
  OSStatus status = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
  if (status != kAudioHardwareNoError) return status;
  std::string text(size, '\0');
  status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, text.data());
  if (status != kAudioHardwareNoError) return status;
  // The read stores the bytes actually written in `size`: if 12 were announced and 9 arrive, the
  // three trailing nulls are cut off.
  text.resize(size);
  *out = std::move(text);
  return kAudioHardwareNoError;
}

// The ID held so far is destroyed first, as nobody else would do it afterwards. Without the self
// check, reset() would destroy the very ID being moved.
ScopedIOProcID& ScopedIOProcID::operator=(ScopedIOProcID&& other) noexcept {
  if (this != &other) {
    reset();
    device_ = other.device_;
    id_ = other.id_;
    // Leaves the source empty, so its destructor does not destroy the same ID again.
    other.id_ = nullptr;
  }
  return *this;
}

// Forgets the ID even when destroying it fails, so there is no second attempt and a repeated call
// answers no error. The destructor and the move assignment ignore this status.
OSStatus ScopedIOProcID::reset() {
  if (id_ == nullptr) return kAudioHardwareNoError;
  const OSStatus status = AudioDeviceDestroyIOProcID(device_, id_);
  id_ = nullptr;
  return status;
}

}  // namespace orvalis
