#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Plugins/CoreAudioFileIO/FileInputStream.h"
#include "Plugins/CoreAudioFileIO/MP4Atom.h"

namespace orvalis {

// Walks the top-level atoms of an MPEG-4 file (no descent into containers,
// 32-bit sizes only) and keeps them by type; a later atom of a type replaces
// an earlier one.
//
// The walk trusts nothing in the file: a size field of 0 or 1 (to the end of
// the file, or a 64-bit size), a size smaller than the header, or one that
// reaches past the end of the file ends it, as does the end of the file.
// Every step moves forward by at least one header, so it cannot loop; it
// reads only inside the file, allocates nothing from a size field, and stops
// after kMaxAtoms atoms. One thread at a time.
class MP4AtomicParser final {
 public:
  static constexpr size_t kMaxAtoms = 4096;

  // A parser with the file's atoms read; null when the file cannot be opened.
  static std::shared_ptr<MP4AtomicParser> buildWithFileURL(const std::string& path);
  // The same over an open stream, walked from its start.
  static std::shared_ptr<MP4AtomicParser> buildWithStream(std::unique_ptr<FileInputStream> stream);

  explicit MP4AtomicParser(std::unique_ptr<FileInputStream> stream);
  MP4AtomicParser(const MP4AtomicParser&) = delete;
  MP4AtomicParser& operator=(const MP4AtomicParser&) = delete;

  // The walk from the stream's start: fills atoms().
  void readAtoms();
  // One step from the stream's position: the atom there, with the stream
  // moved to the next one; nullopt ends the walk.
  std::optional<MP4Atom> readAtom();

  const std::map<std::string, MP4Atom>& atoms() const { return atoms_; }
  // The atom of the type, or null.
  const MP4Atom* atom(std::string_view name) const;

 private:
  std::map<std::string, MP4Atom> atoms_;
  std::unique_ptr<FileInputStream> stream_;
};

}  // namespace orvalis
