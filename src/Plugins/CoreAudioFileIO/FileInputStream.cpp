/*
 * Wraps a file descriptor with a position of its own and a size taken once through fstat. open()
 * passes its descriptor to adopt(), which either keeps it or closes it. Reads use pread at the
 * kept position, so the descriptor's own offset plays no part.
 */
#include "Plugins/CoreAudioFileIO/FileInputStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace orvalis {

std::unique_ptr<FileInputStream> FileInputStream::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return adopt(fd);
}

std::unique_ptr<FileInputStream> FileInputStream::adopt(int fd) {
  struct stat info {};
  if (fd < 0) return nullptr;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileInputStream>(new FileInputStream(fd, uint64_t(info.st_size)));
}

FileInputStream::~FileInputStream() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, which keeps its destructor from closing the descriptor now owned
// here.
FileInputStream::FileInputStream(FileInputStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), position_(other.position_) {}

FileInputStream& FileInputStream::operator=(FileInputStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    position_ = other.position_;
  }
  return *this;
}

int64_t FileInputStream::read(void* buffer, int64_t bytes) {
  if (fd_ < 0 || bytes < 0) return -1;
  if (position_ >= size_) return 0;
  const uint64_t wanted = std::min<uint64_t>(uint64_t(bytes), size_ - position_);
  auto* out = static_cast<unsigned char*>(buffer);
  uint64_t done = 0;
  while (done < wanted) {
    const ssize_t n = ::pread(fd_, out + done, size_t(wanted - done), off_t(position_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error after some bytes have arrived is answered as a short read; the next call starts
      // at the failing offset and gives -1 if it fails again.
      if (done == 0) return -1;
      break;
    }
    if (n == 0) break;  // The file shrank since it was opened.
    done += uint64_t(n);
  }
  position_ += done;
  return int64_t(done);
}

}  // namespace orvalis
