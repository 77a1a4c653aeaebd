/*
 * Serves a SimPlayerModel over a Unix stream socket, as lines of JSON, from a single poll loop.
 * open() has to succeed before the loop runs, since it makes the listener, the wake pipe and the
 * locked presence file. Received bytes gather in a connection's input, whole lines go to the
 * model, and answers gather in its output, by way of delayed_ when the model has latency. A
 * connection is dropped by resetting its descriptor; the loop erases its map entry in the next
 * round.
 */
#include "SimPlayerServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orvalis {

using nlohmann::json;
using simplayer::UniqueFd;

namespace {

// False when the path and its terminating NUL do not fit: with a sun_path of 108 bytes, 107
// characters are the most.
bool fillAddress(const std::filesystem::path& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Unindented dump() escapes newlines inside strings, so the one added here is the only one and
// ends the message. Invalid UTF-8 is replaced, where the default handler would throw.
std::string answerLine(const json& id, json answer) {
  answer["v"] = simplayer::kProtocolVersion;
  answer["id"] = id;
  return answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

SimPlayerServer::SimPlayerServer(SimPlayerModel& model, std::filesystem::path socketPath)
    : model_(model), socketPath_(std::move(socketPath)) {}

// The thread uses this object, so it must end first; without stop(), join() could wait forever.
SimPlayerServer::~SimPlayerServer() {
  stop();
  join();
}

bool SimPlayerServer::open(std::string* error) {
  if (!simplayer::preparePrivateDirectory(socketPath_.parent_path(), error)) return false;
  sockaddr_un address;
  if (!fillAddress(socketPath_, &address)) {
    *error = "socket path too long: " + socketPath_.string();
    return false;
  }
  {
    // A connection that succeeds means a live listener. Otherwise a leftover socket file may
    // remain, and bind() would fail on it unless it is unlinked.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      *error = "a library player is already running on " + socketPath_.string();
      return false;
    }
  }
  ::unlink(socketPath_.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // The socket is made with no access for anyone else from the start.
  const mode_t oldMask = ::umask(0177);
  const int bound =
      listener ? ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) : -1;
  // Saved at once, as later calls may overwrite errno.
  const int bindError = errno;
  ::umask(oldMask);
  if (bound != 0) {
    *error = "cannot bind " + socketPath_.string() + ": " + std::strerror(bindError);
    return false;
  }
  ::chmod(socketPath_.c_str(), 0600);
  if (::listen(listener.get(), 64) != 0) {
    *error = "cannot listen on " + socketPath_.string() + ": " + std::strerror(errno);
    return false;
  }
  // Neither end blocks: stop() can write to a full pipe, and the loop's draining read ends when
  // the pipe is empty.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  wakeRead_.reset(pipeFds[0]);
  wakeWrite_.reset(pipeFds[1]);
  // A file left by a player that died is taken over: nobody holds its lock.
  const auto presencePath = simplayer::presencePath(socketPath_);
  presence_.reset(::open(presencePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!presence_ || ::flock(presence_.get(), LOCK_EX | LOCK_NB) != 0) {
    *error = "cannot hold " + presencePath.string() + ": " + std::strerror(errno);
    presence_.reset();
    ::unlink(socketPath_.c_str());
    return false;
  }
  // Equals neither 0 nor 1, so the first publishPresence() writes whatever the state is.
  publishedRunning_ = -1;
  publishPresence();
  listener_ = std::move(listener);
  return true;
}

void SimPlayerServer::stop() {
  // Set before the byte is written, so a loop woken by it finds the flag. A byte written while the
  // loop is busy stays in the pipe and ends the next poll().
  stopRequested_.store(true);
  if (wakeWrite_) {
    const char byte = 1;
    // Async-signal-safe; a full pipe already wakes the loop.
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
  }
}

void SimPlayerServer::start() {
  thread_ = std::thread([this] { run(); });
}

void SimPlayerServer::join() {
  if (thread_.joinable()) thread_.join();
}

void SimPlayerServer::accept() {
  for (;;) {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    // The socket's folder already keeps others out; this holds even when
    // someone loosens its mode.
    const auto uid = simplayer::peerUid(fd.get());
    if (!uid || *uid != ::geteuid()) {
      refusedPeers_.fetch_add(1);
      continue;
    }
    // Read before the move empties fd. The number stays as the map key after the descriptor is
    // closed.
    const int key = fd.get();
    connections_[key].fd = std::move(fd);
  }
}

void SimPlayerServer::handleLine(Connection& connection, const std::string& line) {
  const json request = json::parse(line, nullptr, false);
  const bool isObject = !request.is_discarded() && request.is_object();
  const json id = isObject && request.contains("id") ? request["id"] : json(nullptr);
  // A missing "v" yields null, which differs from the version. isObject is tested first because
  // value() throws on anything but an object.
  if (!isObject || request.value("v", json()) != simplayer::kProtocolVersion || !request.contains("op") ||
      !request["op"].is_string()) {
    connection.output += answerLine(id, {{"error", "malformed request"}});
    return;
  }
  const std::string op = request["op"];
  if (!SimPlayerModel::isScriptingRequest(op)) {
    connection.output += answerLine(id, model_.handle(request));
    return;
  }
  // Logged before the silence check, so requests left unanswered are in the log too.
  model_.logRequest(request);
  if (model_.silent()) return;
  // The request is carried out now; latency holds back only the answer.
  std::string answer = answerLine(id, model_.handle(request));
  if (model_.latency() > 0) {
    const auto due = ProcessClock::now() + std::chrono::duration_cast<ProcessClock::duration>(
                                               std::chrono::duration<double>(model_.latency()));
    // Holds the descriptor number, not a reference, as the connection may be gone when the answer
    // is due.
    delayed_.emplace(due, PendingAnswer{connection.fd.get(), std::move(answer)});
    return;
  }
  connection.output += answer;
}

void SimPlayerServer::readFrom(Connection& connection) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      connection.fd.reset();
      return;
    }
    connection.input.append(buffer, size_t(n));
    // Checked before lines are cut off, so the limit covers everything gathered, several short
    // lines included.
    if (connection.input.size() > simplayer::kMaxLineBytes) {
      connection.fd.reset();
      return;
    }
  }
  // With "a\nb\nc", begin goes 0, 2, 4: "a" and "b" are handled, and "c" stays until its newline
  // arrives.
  size_t begin = 0;
  for (size_t newline; (newline = connection.input.find('\n', begin)) != std::string::npos;
       begin = newline + 1) {
    handleLine(connection, connection.input.substr(begin, newline - begin));
    // Before the answer leaves, so whoever reads it also reads the new state.
    publishPresence();
  }
  connection.input.erase(0, begin);
}

// Sends what the socket takes now; the rest waits for POLLOUT. MSG_NOSIGNAL turns a vanished peer
// into an error here, where SIGPIPE could end the process.
void SimPlayerServer::flush(Connection& connection) {
  while (!connection.output.empty()) {
    const ssize_t n =
        ::send(connection.fd.get(), connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (n > 0) {
      connection.output.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    connection.fd.reset();
    return;
  }
}

void SimPlayerServer::publishPresence() {
  const int running = model_.running() ? 1 : 0;
  if (!presence_ || running == publishedRunning_) return;
  const char byte = running != 0 ? '1' : '0';
  // Remembered only once written, so a failed write is tried again at the next call.
  if (::pwrite(presence_.get(), &byte, 1, 0) == 1) publishedRunning_ = running;
}

void SimPlayerServer::closeAll() {
  connections_.clear();
  delayed_.clear();
  listener_.reset();
  ::unlink(socketPath_.c_str());
  if (presence_) {
    // A reader that already has the file open sees "not running" even after the name is gone. The
    // lock is released last.
    const char gone = '0';
    [[maybe_unused]] const ssize_t n = ::pwrite(presence_.get(), &gone, 1, 0);
    ::unlink(simplayer::presencePath(socketPath_).c_str());
    presence_.reset();
  }
}

void SimPlayerServer::run() {
  std::vector<pollfd> fds;
  while (!stopRequested_.load() && !model_.quitRequested()) {
    // Answers whose latency has passed join their connection's output.
    const auto now = ProcessClock::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      const auto it = connections_.find(delayed_.begin()->second.connection);
      if (it != connections_.end()) it->second.output += delayed_.begin()->second.line;
      delayed_.erase(delayed_.begin());
    }
    for (auto& [key, connection] : connections_) {
      if (connection.fd) flush(connection);
    }
    // Late answers must go with the entry: the next accept may reuse the descriptor number, and
    // they would reach the wrong client.
    std::erase_if(connections_, [&](const auto& entry) {
      if (entry.second.fd) return false;
      // A closed connection's late answers have nowhere to go.
      std::erase_if(delayed_, [&](const auto& pending) { return pending.second.connection == entry.first; });
      return true;
    });

    fds.clear();
    fds.push_back({wakeRead_.get(), POLLIN, 0});
    fds.push_back({listener_.get(), POLLIN, 0});
    for (const auto& [key, connection] : connections_) {
      // POLLOUT is asked for only while output is left; an idle socket is usually writable and
      // would keep poll() from sleeping.
      fds.push_back({key, short(POLLIN | (connection.output.empty() ? 0 : POLLOUT)), 0});
    }
    int timeout = -1;
    if (!delayed_.empty()) {
      // Due times are on the process clock, but poll() counts real milliseconds. Rounding up makes
      // 0.4 ms a wait of 1, not a busy loop at 0; the floor of 0 matters because a negative
      // timeout waits forever.
      const auto real = ProcessClock::toReal(delayed_.begin()->first - ProcessClock::now());
      timeout = int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(real).count()));
    }
    const int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
    }
    // Accepting comes before the reads below, which may close descriptors. A number freed there is
    // thus not reused until its old entry is erased in the next round.
    if ((fds[1].revents & POLLIN) != 0) accept();
    for (size_t i = 2; i < fds.size(); ++i) {
      const auto it = connections_.find(fds[i].fd);
      if (it == connections_.end() || !it->second.fd) continue;
      // Hang-ups and errors go to readFrom() as well, where recv() reports them and the connection
      // is closed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readFrom(it->second);
      // Tested again, since readFrom() may just have closed it.
      if (it->second.fd && (fds[i].revents & POLLOUT) != 0) flush(it->second);
    }
  }
  // The answer to "quit" goes out before the socket closes.
  for (auto& [key, connection] : connections_) {
    if (connection.fd) flush(connection);
  }
  closeAll();
}

}  // namespace orvalis
