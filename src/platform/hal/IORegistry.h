#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvalis {

// A small stand-in for the kernel's I/O registry, answering from the device
// server's driver: one "IOAudioEngine" entry per device (property
// "IOAudioEngineGlobalUniqueID" = the device UID) whose children in the
// "IOService" plane are its streams ("IOAudioStreamAvailable",
// "IOAudioStreamDirection", "IOAudioStreamAvailableFormats" with
// "IOAudioStreamIsMixable" and "IOAudioStreamNumericRepresentation").
// Property lists are JSON objects. Any thread.

using io_object_t = uint32_t;
using io_iterator_t = io_object_t;
using io_service_t = io_object_t;
using io_registry_entry_t = io_object_t;
using io_connect_t = io_object_t;
using kern_return_t = int32_t;
using mach_port_t = uint32_t;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t kIOReturnNotFound = 0x2f0;
inline constexpr kern_return_t kIOReturnBadArgument = 0x2c2;
inline constexpr kern_return_t kIOReturnNotOpen = 0x2cd;
inline constexpr mach_port_t kIOMainPortDefault = 0;
inline constexpr io_object_t IO_OBJECT_NULL = 0;
inline constexpr char kIOServicePlane[] = "IOService";

using IORegistryProperties = nlohmann::json;

// A matching dictionary for entries of the class (or a class derived from it).
IORegistryProperties IOServiceMatching(const char* className);
kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, const IORegistryProperties& matching,
                                           io_iterator_t* existing);
// IO_OBJECT_NULL at the end. The caller releases every object it receives.
io_object_t IOIteratorNext(io_iterator_t iterator);
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, IORegistryProperties* properties);
kern_return_t IOServiceOpen(io_service_t service, uint32_t owningTask, uint32_t type, io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane,
                                              io_iterator_t* iterator);
std::optional<std::string> IOObjectCopyClass(io_object_t object);
std::optional<std::string> IOObjectCopySuperclassForClass(const std::string& className);
kern_return_t IOObjectRelease(io_object_t object);

// Objects not yet released, for tests of release on every way out.
size_t IORegistryLiveObjects();

uint32_t mach_task_self();

}  // namespace orvalis
