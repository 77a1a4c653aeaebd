#pragma once

#include <cstdint>
#include <string>

namespace orvalis {

// One top-level atom of an MPEG-4 file, as the atom walk found it. A value.
struct MP4Atom {
  // The four type bytes as characters.
  std::string name;
  // The atom's 32-bit size field: the whole atom, its 8-byte header included.
  uint64_t size = 0;
  // The first 4 payload bytes as a big-endian unsigned number; 0 for an atom
  // with fewer than 4 payload bytes.
  int64_t integerValue = 0;
  // File offset of the payload (the atom's start + 8).
  uint64_t dataOffset = 0;

  // The payload's length: size - 8.
  uint64_t payloadSize() const { return size >= 8 ? size - 8 : 0; }
};

}  // namespace orvalis
