/*
 * Keeps the registered property listeners and calls those whose address matches an announced
 * change. deliver gathers the calls for a note under lock_, then makes each one with the lock
 * released, so a listener may add or remove registrations from inside its call. inFlight_ ties
 * deliver to remove: a running call is entered there, and remove waits on idle_ until no other
 * thread runs the same pair of proc and clientData.
 */
#include "platform/hal/ListenerRegistry.h"

#include <algorithm>

namespace orvalis {
namespace {

bool matches(uint32_t registered, uint32_t changed, uint32_t wildcard) {
  return registered == wildcard || changed == wildcard || registered == changed;
}

}  // namespace

bool propertyAddressMatches(const AudioObjectPropertyAddress& registered,
                            const AudioObjectPropertyAddress& changed) {
  // Selector, scope and element must all match, each with its own wildcard, so a registration with
  // wildcard scope hears of a change in the output scope only if selector and element agree too.
  return matches(registered.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
         matches(registered.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
         matches(registered.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

OSStatus ListenerRegistry::add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerProc proc, void* clientData) {
  if (proc == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(lock_);
  for (const auto& l : listeners_)
    if (l.object == object && l.address == address && l.proc == proc && l.clientData == clientData)
      return kAudioHardwareNoError;
  listeners_.push_back({object, address, proc, clientData});
  return kAudioHardwareNoError;
}

OSStatus ListenerRegistry::remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerProc proc, void* clientData) {
  std::unique_lock lock(lock_);
  const auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.object == object && l.address == address && l.proc == proc && l.clientData == clientData;
  });
  if (it == listeners_.end()) return kAudioHardwareIllegalOperationError;
  listeners_.erase(it);
  // A call on this very thread is the caller itself, which cannot be waited for.
  const auto self = std::this_thread::get_id();
  // The wait gives up lock_, which deliver needs to take its entry out. The caller must not hold a
  // lock that the listener takes, or both would wait for good.
  idle_.wait(lock, [&] {
    return std::none_of(inFlight_.begin(), inFlight_.end(), [&](const InFlight& f) {
      return f.proc == proc && f.clientData == clientData && f.thread != self;
    });
  });
  return kAudioHardwareNoError;
}

void ListenerRegistry::deliver(const PropertyNotes& notes) {
  struct Call {
    AudioObjectPropertyListenerProc proc;
    void* clientData;
    std::vector<AudioObjectPropertyAddress> addresses;
  };
  const auto self = std::this_thread::get_id();
  for (const auto& note : notes) {
    std::vector<Call> calls;
    {
      std::lock_guard lock(lock_);
      for (const auto& l : listeners_) {
        if (l.object != note.object) continue;
        // Registrations with the same proc and clientData on this object share one call, so a
        // listener registered for two changed properties gets both addresses at once.
        auto call = std::find_if(calls.begin(), calls.end(), [&](const Call& c) {
          return c.proc == l.proc && c.clientData == l.clientData;
        });
        for (const auto& changed : note.addresses) {
          if (!propertyAddressMatches(l.address, changed)) continue;
          if (call == calls.end()) {
            calls.push_back({l.proc, l.clientData, {}});
            // push_back may move the elements, so the iterator is set afresh.
            call = calls.end() - 1;
          }
          if (std::find(call->addresses.begin(), call->addresses.end(), changed) == call->addresses.end())
            call->addresses.push_back(changed);
        }
      }
    }
    for (const auto& call : calls) {
      {
        // The check and the in-flight entry share one hold of the lock: remove either erases the
        // listener first and the call is skipped, or it finds the entry and waits.
        std::lock_guard lock(lock_);
        const bool still = std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
          return l.object == note.object && l.proc == call.proc && l.clientData == call.clientData;
        });
        if (!still) continue;
        inFlight_.push_back({call.proc, call.clientData, self});
      }
      call.proc(note.object, static_cast<uint32_t>(call.addresses.size()), call.addresses.data(),
                call.clientData);
      {
        std::lock_guard lock(lock_);
        const auto done = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const InFlight& f) {
          return f.proc == call.proc && f.clientData == call.clientData && f.thread == self;
        });
        if (done != inFlight_.end()) inFlight_.erase(done);
      }
      idle_.notify_all();
    }
  }
}

}  // namespace orvalis
