#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvalis {

// A file opened for reading, with its own position: what the atom walk and
// the DSD reader read through. Owns its descriptor (move-only). Reads never
// go past the size the file had when it was opened. One thread at a time.
class FileInputStream final {
 public:
  // Null when the file cannot be opened or is not a regular file.
  static std::unique_ptr<FileInputStream> open(const std::string& path);
  // Takes ownership of an open descriptor (e.g. an in-memory file); null for
  // a descriptor that cannot be examined.
  static std::unique_ptr<FileInputStream> adopt(int fd);

  ~FileInputStream();
  FileInputStream(FileInputStream&& other) noexcept;
  FileInputStream& operator=(FileInputStream&& other) noexcept;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  // Up to `bytes` bytes from the position, which advances by what was read:
  // fewer only at the end of the file. 0 at the end, -1 on a read error.
  int64_t read(void* buffer, int64_t bytes);
  // Moves the position; a position past the end reads nothing.
  void seek(uint64_t offset) { position_ = offset; }
  uint64_t position() const { return position_; }
  uint64_t size() const { return size_; }

 private:
  FileInputStream(int fd, uint64_t size) : fd_(fd), size_(size) {}

  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

}  // namespace orvalis
