#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hal/HalTypes.h"

namespace orvalis {

// The size and data answers of a driver, from one read of a property's value
// as bytes. `read(outData, capacity, bytes, elementSize)` answers the status
// and fills bytes; elementSize is the size of one element of a list (a
// shorter answer keeps whole elements) or 0 for a value that must fit whole.
// Any thread, under the driver's lock.
template <class Read>
OSStatus answerPropertyDataSize(Read&& read, uint32_t* outSize) {
  if (outSize == nullptr) return kAudioHardwareIllegalOperationError;
  std::vector<uint8_t> bytes;
  size_t elementSize = 0;
  const OSStatus status = read(nullptr, 0u, &bytes, &elementSize);
  if (status != kAudioHardwareNoError) return status;
  *outSize = static_cast<uint32_t>(bytes.size());
  return kAudioHardwareNoError;
}

template <class Read>
OSStatus answerPropertyData(Read&& read, uint32_t* ioSize, void* outData) {
  if (ioSize == nullptr || (outData == nullptr && *ioSize != 0)) return kAudioHardwareIllegalOperationError;
  std::vector<uint8_t> bytes;
  size_t elementSize = 0;
  const OSStatus status = read(outData, *ioSize, &bytes, &elementSize);
  if (status != kAudioHardwareNoError) return status;
  size_t n = bytes.size();
  if (elementSize == 0) {
    if (*ioSize < n) return kAudioHardwareBadPropertySizeError;
  } else {
    n = std::min<size_t>(n, *ioSize / elementSize * elementSize);
  }
  if (n) std::memcpy(outData, bytes.data(), n);
  *ioSize = static_cast<uint32_t>(n);
  return kAudioHardwareNoError;
}

// How a driver writes a property's value as bytes, and the addresses it
// names most.
namespace property_bytes {

inline AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};
}
inline AudioObjectPropertyAddress output(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMaster};
}

template <class T>
void putValue(std::vector<uint8_t>* bytes, const T& value) {
  bytes->resize(sizeof(T));
  std::memcpy(bytes->data(), &value, sizeof(T));
}
template <class T>
void putList(std::vector<uint8_t>* bytes, const std::vector<T>& values, size_t* elementSize) {
  bytes->resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(bytes->data(), values.data(), bytes->size());
  *elementSize = sizeof(T);
}
inline void putString(std::vector<uint8_t>* bytes, const std::string& text, size_t* elementSize) {
  bytes->assign(text.begin(), text.end());
  *elementSize = 1;
}

}  // namespace property_bytes

}  // namespace orvalis
