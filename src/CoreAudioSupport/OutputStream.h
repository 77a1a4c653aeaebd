#pragma once

#include <cstdint>

namespace orvalis {

// One stream of an output device as the preout worker sees it: where its
// buffer sits in the device's I/O buffer list and which device channel its
// first channel is. Any thread.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual int64_t streamIdx() const = 0;
  virtual int64_t startingChannel() const = 0;
};

}  // namespace orvalis
