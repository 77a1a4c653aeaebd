#pragma once

#include <optional>
#include <string>

#include "platform/hal/HalTypes.h"

namespace orvalis {

// The device layer's calls. Each goes to the installed driver
// (HardwareServer::driver()). Any thread; never from an I/O procedure.
// A non-zero status is failure.

bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        uint32_t qualifierSize, const void* qualifier, uint32_t* outSize);

// *ioSize holds the room at outData and receives the bytes written. Lists are
// cut to whole entries; a fixed-size value needs its full size.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier, uint32_t* ioSize,
                                    void* outData);

// For kAudioDevicePropertyHogMode the server toggles ownership (taken when
// free, given back when held by the caller) and writes the new owner's pid
// back into the caller's 32-bit value.
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier, uint32_t size,
                                    const void* data);

// Registering the same (object, address, proc, clientData) again is a no-op,
// so one removal undoes any number of additions. When removal returns, no
// call of that registration is in progress (except the one removing itself
// from inside the listener) and none will start.
OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc proc, void* clientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc proc, void* clientData);

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outId);
// The block is copied; queue must be null (see IODispatchQueue).
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outId, AudioObjectID device,
                                            IODispatchQueue* queue, AudioDeviceIOBlock block);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id);
// Returns when no call of the procedure runs or will run (unless called from
// inside the procedure itself, which only marks it stopped).
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id);
// Stops the procedure first when it still runs.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id);

// Reads of common shapes. Any thread.
OSStatus AudioObjectGetStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::string* out);
template <class T>
OSStatus AudioObjectGetValue(AudioObjectID object, const AudioObjectPropertyAddress& address, T* out) {
  uint32_t size = sizeof(T);
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, out);
}

// Move-only owner of an I/O procedure ID: destroys it when dropped.
class ScopedIOProcID final {
 public:
  ScopedIOProcID() = default;
  ScopedIOProcID(AudioObjectID device, AudioDeviceIOProcID id) : device_(device), id_(id) {}
  ScopedIOProcID(ScopedIOProcID&& other) noexcept : device_(other.device_), id_(other.id_) {
    other.id_ = nullptr;
  }
  ScopedIOProcID& operator=(ScopedIOProcID&& other) noexcept;
  ScopedIOProcID(const ScopedIOProcID&) = delete;
  ScopedIOProcID& operator=(const ScopedIOProcID&) = delete;
  ~ScopedIOProcID() { reset(); }

  AudioDeviceIOProcID get() const { return id_; }
  explicit operator bool() const { return id_ != nullptr; }
  // Destroys the procedure; answers the status (0 when there was none).
  OSStatus reset();

 private:
  AudioObjectID device_ = kAudioObjectUnknown;
  AudioDeviceIOProcID id_ = nullptr;
};

}  // namespace orvalis
