/*
 * Locates the player's socket and presence file, and checks by user id who owns the socket's
 * folder and who is at the other end of a connection. UniqueFd, which holds descriptors, closes
 * the old one when it takes another.
 */
#include "platform/scripting/SimPlayerProtocol.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvalis::simplayer {

namespace fs = std::filesystem;

std::filesystem::path defaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative value is passed over, as it would make the socket depend on the working
  // directory.
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / "orvalis" / "sim-player.sock";
  return fs::path("/tmp") / ("orvalis-" + std::to_string(::geteuid())) / "sim-player.sock";
}

std::filesystem::path presencePath(const std::filesystem::path& socketPath) {
  fs::path path = socketPath;
  // += adds to the file name, giving sim-player.sock.running; / would name a child of the socket.
  path += ".running";
  return path;
}

bool preparePrivateDirectory(const fs::path& folder, std::string* error) {
  // An existing folder is no error yet: the checks below decide.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + folder.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat info;
  // lstat does not follow a link, so a link to a directory fails the next test.
  if (::lstat(folder.c_str(), &info) != 0) {
    *error = "cannot inspect " + folder.string() + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = folder.string() + " is not a directory";
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    *error = folder.string() + " belongs to another user";
    return false;
  }
  // Any group or other bit refuses: 0750 & 077 leaves 050, 0700 leaves 0.
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", unsigned(info.st_mode & 0777));
    *error = folder.string() + " is open to other users (mode " + mode + ")";
    return false;
  }
  return true;
}

std::optional<uid_t> peerUid(int fd) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace orvalis::simplayer
