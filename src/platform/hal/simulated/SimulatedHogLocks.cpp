#include "platform/hal/simulated/SimulatedHogLocks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace orvalis {
namespace {

int32_t pidIn(int fd) {
  char text[16] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && pid > 0 && pid <= INT32_MAX ? static_cast<int32_t>(pid) : -1;
}

bool alive(int32_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::filesystem::path SimulatedHogLocks::defaultDirectory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
    return std::filesystem::path(runtime) / "orvalis";
  const char* temporary = std::getenv("TMPDIR");
  const std::filesystem::path base = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
  return base / ("orvalis-" + std::to_string(::geteuid()));
}

std::unique_ptr<SimulatedHogLocks> SimulatedHogLocks::open(const std::filesystem::path& directory,
                                                           std::string* error) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = directory.string() + " cannot be made (" + std::strerror(errno) + ")";
    return nullptr;
  }
  // Someone else's folder (or a link to one) in a shared place must not
  // decide who owns a device.
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    if (error) *error = directory.string() + " is not a folder private to this user";
    return nullptr;
  }
  return std::unique_ptr<SimulatedHogLocks>(new SimulatedHogLocks(directory));
}

SimulatedHogLocks::~SimulatedHogLocks() {
  while (!held_.empty()) release(held_.begin()->first);
}

std::filesystem::path SimulatedHogLocks::fileFor(const std::string& uid) const {
  // Any UID becomes a plain file name: bytes other than letters, digits,
  // '.', '_' and '-' are written as %XX.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name = "hog-";
  for (const unsigned char c : uid) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  if (name.size() > 200) {
    // Too long for a file name: a prefix and a hash of the whole.
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : uid) hash = (hash ^ c) * 1099511628211ull;
    name = name.substr(0, 180) + "-" + std::to_string(hash);
  }
  return directory_ / (name + ".lock");
}

int32_t SimulatedHogLocks::otherOwner(const std::string& uid) const {
  if (holds(uid)) return -1;
  const int fd = ::open(fileFor(uid).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  int32_t owner = -1;
  // A shared lock is refused only while an owner holds the file.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else {
    owner = pidIn(fd);
  }
  ::close(fd);
  return owner;
}

bool SimulatedHogLocks::acquire(const std::string& uid, int32_t* owner) {
  *owner = -1;
  if (holds(uid)) return true;
  const int fd = ::open(fileFor(uid).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // A look by another process (its shared lock) or an owner that has not
  // written its pid yet lasts microseconds: try again for a few ms.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        ::flock(fd, LOCK_UN);
        break;
      }
      held_[uid] = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    const int32_t pid = pidIn(fd);
    if (pid > 0 && pid != ::getpid() && alive(pid)) {
      *owner = pid;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ::close(fd);
  return false;
}

void SimulatedHogLocks::release(const std::string& uid) {
  const auto it = held_.find(uid);
  if (it == held_.end()) return;
  // Emptied first, so that nobody reads this pid as the owner any more.
  if (::ftruncate(it->second, 0) != 0) {
    // The lock below is what counts.
  }
  ::flock(it->second, LOCK_UN);
  ::close(it->second);
  held_.erase(it);
}

}  // namespace orvalis
