#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/hal/HalTypes.h"

namespace orvalis {

// One announcement: an object and the addresses of its properties that
// changed.
struct PropertyNote {
  AudioObjectID object = kAudioObjectUnknown;
  std::vector<AudioObjectPropertyAddress> addresses;
};
using PropertyNotes = std::vector<PropertyNote>;

// Whether a registered address covers a changed one (wildcards on either side).
bool propertyAddressMatches(const AudioObjectPropertyAddress& registered,
                            const AudioObjectPropertyAddress& changed);

// The property listeners of one driver. Any thread, except deliver (the
// driver's notification thread). Never calls a listener under its lock.
class ListenerRegistry final {
 public:
  ListenerRegistry() = default;
  ListenerRegistry(const ListenerRegistry&) = delete;
  ListenerRegistry& operator=(const ListenerRegistry&) = delete;

  // Adding the same registration again is a no-op.
  OSStatus add(AudioObjectID object, const AudioObjectPropertyAddress& address,
               AudioObjectPropertyListenerProc proc, void* clientData);
  // When this returns, no call of (proc, clientData) runs on another thread
  // and none starts; a listener may remove itself from inside its call.
  OSStatus remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                  AudioObjectPropertyListenerProc proc, void* clientData);

  // Notification thread: calls every listener that matches, once per note
  // with the matching addresses of that note. A listener removed meanwhile is
  // not called.
  void deliver(const PropertyNotes& notes);

 private:
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* clientData;
  };
  struct InFlight {
    AudioObjectPropertyListenerProc proc;
    void* clientData;
    std::thread::id thread;
  };

  std::mutex lock_;
  std::condition_variable idle_;
  std::vector<Listener> listeners_;  // under lock_
  std::vector<InFlight> inFlight_;   // under lock_
};

}  // namespace orvalis
