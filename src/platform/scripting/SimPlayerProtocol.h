#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace orvalis::simplayer {

// The simulated library player's protocol: one JSON object per line, each
// way, over a Unix stream socket private to the user.
//   request: {"v": 1, "id": <number>, "op": "<operation>", ...arguments}
//   answer:  {"v": 1, "id": <the request's>, "result": <value>}
//         or {"v": 1, "id": <the request's>, "error": "<text>"}
// Requests are built field by field and serialised by the JSON library;
// nothing received is ever run as code or spliced into text.
inline constexpr int kProtocolVersion = 1;
// Longer lines are garbage; the library listing is the longest answer.
inline constexpr size_t kMaxLineBytes = size_t(64) << 20;

// $XDG_RUNTIME_DIR/orvalis/sim-player.sock, else /tmp/orvalis-<uid>/sim-player.sock.
std::filesystem::path defaultSocketPath();

// Beside the socket, the player tells whether its application is launched,
// so that asking costs the asker no round trip, as looking a process up
// costs nothing of the application itself. The file holds one byte, '1'
// launched or '0' not, and the serving process holds an exclusive flock(2)
// on it while it lives: a file nobody holds belongs to a player that has
// gone, whatever byte it still holds.
std::filesystem::path presencePath(const std::filesystem::path& socketPath);

// The socket's folder made ready for a server: created with mode 0700 when
// missing (its parent must exist); an existing one must be a real directory
// (not a link) owned by this user, which others can neither enter nor list.
// False with a message otherwise.
bool preparePrivateDirectory(const std::filesystem::path& folder, std::string* error);

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peerUid(int fd);

// A file descriptor, closed on destruction. Move-only.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace orvalis::simplayer
