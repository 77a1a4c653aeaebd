/*
 * Answers IOKit-style registry queries from what the current driver reports about its engines and
 * streams. A match copies that report into a snapshot, which the iterators and entries reached
 * from it share, so a walk sees one unchanging picture. Callers hold plain numbers that map to
 * objects in one process-wide table under a single lock. Every handle given out occupies the table
 * until it is released, including each entry an iterator yields.
 */
#include "platform/hal/IORegistry.h"

#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/hal/HalDriver.h"

namespace orvalis {
namespace {

struct Entry {
  std::vector<std::string> classChain;
  IORegistryProperties properties;
  // Indices stay right while the entries vector grows during the build; pointers could be left
  // dangling.
  std::vector<size_t> children;  // indices into the snapshot
  bool canOpen = true;
};
struct Snapshot {
  std::vector<Entry> entries;
};
struct Iterator {
  std::shared_ptr<const Snapshot> snapshot;
  std::vector<size_t> items;
  size_t next = 0;
};
struct EntryRef {
  // Shared ownership keeps the entry readable after the iterator that yielded it is released.
  std::shared_ptr<const Snapshot> snapshot;
  size_t index;
};
// Carries no state: an open connection is just a handle present in the table.
struct Connection {};
using Object = std::variant<Iterator, EntryRef, Connection>;

struct Table {
  std::mutex lock;
  std::map<io_object_t, Object> objects;
  // Maps a class to its direct superclass. takeSnapshot adds the stream classes it meets, and they
  // stay for the life of the process. OSObject has no superclass here, which ends a walk up the
  // chain.
  std::map<std::string, std::string> superclass{{"IOAudioEngine", "IOService"},
                                                {"IOAudioStream", "IOService"},
                                                {"IOService", "IORegistryEntry"},
                                                {"IORegistryEntry", "OSObject"}};
  io_object_t next = 1;
};
Table& table() {
  static Table t;
  return t;
}

// The caller holds t.lock, which is not recursive, so this must not take it again.
io_object_t addLocked(Table& t, Object object) {
  const io_object_t handle = t.next++;
  t.objects.emplace(handle, std::move(object));
  return handle;
}

// Runs with t.lock held because it also writes t.superclass. The driver is queried under that
// lock, so its ioRegistryEngines must not call back into the registry functions here.
std::shared_ptr<const Snapshot> takeSnapshot(Table& t) {
  auto snapshot = std::make_shared<Snapshot>();
  for (const auto& engine : HardwareServer::driver()->ioRegistryEngines()) {
    Entry e;
    e.classChain = {"IOAudioEngine"};
    e.properties = {{"IOAudioEngineGlobalUniqueID", engine.globalUniqueId}};
    e.canOpen = engine.canOpen;
    const size_t engineIndex = snapshot->entries.size();
    snapshot->entries.push_back(std::move(e));
    for (const auto& stream : engine.streams) {
      Entry s;
      s.classChain = stream.classChain;
      // Writing i + 1 < size() rather than size() - 1 keeps an empty chain from wrapping around. A
      // chain of A, B, C records A under B and B under C.
      for (size_t i = 0; i + 1 < stream.classChain.size(); ++i)
        t.superclass[stream.classChain[i]] = stream.classChain[i + 1];
      auto formats = IORegistryProperties::array();
      for (const auto& f : stream.formats)
        formats.push_back({{"IOAudioStreamIsMixable", f.mixable},
                           {"IOAudioStreamNumericRepresentation", f.numericRepresentation}});
      s.properties = {{"IOAudioStreamAvailable", stream.available},
                      {"IOAudioStreamDirection", stream.direction},
                      {"IOAudioStreamAvailableFormats", formats}};
      // The size before the push is the index the stream is about to get: an engine at 0 with two
      // streams lists 1 and 2, and the next engine lands at 3.
      snapshot->entries[engineIndex].children.push_back(snapshot->entries.size());
      snapshot->entries.push_back(std::move(s));
    }
  }
  return snapshot;
}

// A class counts as derived from itself. IOAudioEngine against IOService misses at first, steps to
// its superclass and matches. The 64-step limit ends the walk if the recorded chains ever form a
// loop.
bool derivesFrom(const Table& t, std::string name, const std::string& base) {
  for (int guard = 0; guard < 64; ++guard) {
    if (name == base) return true;
    const auto it = t.superclass.find(name);
    if (it == t.superclass.end()) return false;
    name = it->second;
  }
  return false;
}

}  // namespace

uint32_t mach_task_self() {
  return 1;
}

IORegistryProperties IOServiceMatching(const char* className) {
  return {{"IOProviderClass", className ? className : ""}};
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, const IORegistryProperties& matching,
                                           io_iterator_t* existing) {
  if (existing == nullptr || !matching.contains("IOProviderClass")) return kIOReturnBadArgument;
  const std::string wanted = matching["IOProviderClass"].get<std::string>();
  Table& t = table();
  std::lock_guard lock(t.lock);
  Iterator it;
  // Must precede the matching below, as building the snapshot records the stream superclasses that
  // derivesFrom follows.
  it.snapshot = takeSnapshot(t);
  // Engines and streams are both tested, so asking for IOService can yield both. No match is still
  // success, with an iterator that is empty.
  for (size_t i = 0; i < it.snapshot->entries.size(); ++i)
    if (!it.snapshot->entries[i].classChain.empty() &&
        derivesFrom(t, it.snapshot->entries[i].classChain[0], wanted))
      it.items.push_back(i);
  *existing = addLocked(t, std::move(it));
  return KERN_SUCCESS;
}

// The null handle means the end of the list, an unknown handle or one that is not an iterator.
// Each entry returned is a new handle the caller must release separately.
io_object_t IOIteratorNext(io_iterator_t iterator) {
  Table& t = table();
  std::lock_guard lock(t.lock);
  const auto found = t.objects.find(iterator);
  if (found == t.objects.end()) return IO_OBJECT_NULL;
  auto* it = std::get_if<Iterator>(&found->second);
  if (!it || it->next >= it->items.size()) return IO_OBJECT_NULL;
  EntryRef ref{it->snapshot, it->items[it->next++]};
  return addLocked(t, std::move(ref));
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, IORegistryProperties* properties) {
  if (properties == nullptr) return kIOReturnBadArgument;
  Table& t = table();
  std::lock_guard lock(t.lock);
  const auto found = t.objects.find(entry);
  // get_if gives null for another kind of object, so an iterator or connection handle is reported
  // as not found.
  const auto* ref = found == t.objects.end() ? nullptr : std::get_if<EntryRef>(&found->second);
  if (!ref) return kIOReturnNotFound;
  *properties = ref->snapshot->entries[ref->index].properties;
  return KERN_SUCCESS;
}

kern_return_t IOServiceOpen(io_service_t service, uint32_t, uint32_t, io_connect_t* connect) {
  if (connect == nullptr) return kIOReturnBadArgument;
  Table& t = table();
  std::lock_guard lock(t.lock);
  const auto found = t.objects.find(service);
  const auto* ref = found == t.objects.end() ? nullptr : std::get_if<EntryRef>(&found->second);
  if (!ref) return kIOReturnNotFound;
  // This is the answer recorded when the snapshot was taken, not the device's present state.
  // Stream entries keep the default and can be opened.
  if (!ref->snapshot->entries[ref->index].canOpen) return kIOReturnNotOpen;
  *connect = addLocked(t, Connection{});
  return KERN_SUCCESS;
}

kern_return_t IOServiceClose(io_connect_t connect) {
  return IOObjectRelease(connect);
}

// The plane is compared as text, not by pointer. A stream has no children, so it yields success
// and an empty iterator.
kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane,
                                              io_iterator_t* iterator) {
  if (iterator == nullptr || plane == nullptr || std::string(plane) != kIOServicePlane)
    return kIOReturnBadArgument;
  Table& t = table();
  std::lock_guard lock(t.lock);
  const auto found = t.objects.find(entry);
  const auto* ref = found == t.objects.end() ? nullptr : std::get_if<EntryRef>(&found->second);
  if (!ref) return kIOReturnNotFound;
  // Child indices only mean something within their own snapshot, so the new iterator shares the
  // parent's instead of taking a fresh one.
  Iterator it{ref->snapshot, ref->snapshot->entries[ref->index].children, 0};
  *iterator = addLocked(t, std::move(it));
  return KERN_SUCCESS;
}

std::optional<std::string> IOObjectCopyClass(io_object_t object) {
  Table& t = table();
  std::lock_guard lock(t.lock);
  const auto found = t.objects.find(object);
  if (found == t.objects.end()) return std::nullopt;
  if (const auto* ref = std::get_if<EntryRef>(&found->second)) {
    const auto& chain = ref->snapshot->entries[ref->index].classChain;
    if (chain.empty()) return std::nullopt;
    return chain.front();
  }
  return std::holds_alternative<Iterator>(found->second) ? "IOIterator" : "IOUserClient";
}

// Knows the built-in classes and those learned from earlier matches, so a driver's own stream
// class has no answer until a match has met it.
std::optional<std::string> IOObjectCopySuperclassForClass(const std::string& className) {
  Table& t = table();
  std::lock_guard lock(t.lock);
  const auto it = t.superclass.find(className);
  if (it == t.superclass.end()) return std::nullopt;
  return it->second;
}

// Releasing one handle leaves others from the same walk usable; the snapshot is freed with the
// last one that holds it. A second release of the same handle returns kIOReturnBadArgument.
kern_return_t IOObjectRelease(io_object_t object) {
  Table& t = table();
  std::lock_guard lock(t.lock);
  return t.objects.erase(object) ? KERN_SUCCESS : kIOReturnBadArgument;
}

// Counts iterators, entries and connections alike, so a caller that releases everything it
// obtained brings the number back to where it was.
size_t IORegistryLiveObjects() {
  Table& t = table();
  std::lock_guard lock(t.lock);
  return t.objects.size();
}

}  // namespace orvalis
