/*
 * Talks to the simulated player over a Unix socket, one JSON object per line each way. A request
 * takes an idle connection or opens one, sends its lines, reads the answers in the same order and
 * returns the connection for reuse only if every line was sound. Failures come back as outcomes in
 * the answers. Whether the player runs is learned separately, from a lock on a presence file,
 * without connecting. The idle connections and the presence file have a mutex each, and neither is
 * held during an exchange.
 */
#include "platform/scripting/SimPlayerClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvalis {

using simplayer::UniqueFd;

namespace {

// Connections given back beyond this number are dropped, so a burst of parallel requests does not
// leave its sockets open.
constexpr size_t kMaxIdleConnections = 4;

// Milliseconds of real time until the deadline, rounded up; 0 when past.
int realMillisecondsUntil(ProcessClock::time_point deadline) {
  const auto left = deadline - ProcessClock::now();
  if (left <= ProcessClock::duration::zero()) return 0;
  const auto real = ProcessClock::toReal(left);
  // Rounding down would turn the last fraction of a millisecond into a zero timeout and end the
  // wait early: 1.2 ms left becomes 2, not 1.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(real).count();
  return ms > 3600000 ? 3600000 : int(ms);
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool waitFor(int fd, short events, ProcessClock::time_point deadline, bool* hangup) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Worked out anew on each pass, so interruptions by signals do not extend the wait. Past the
    // deadline it is 0, and poll() still reports what is ready already.
    const int timeout = realMillisecondsUntil(deadline);
    const int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
      *hangup = true;
      return false;
    }
    // Tested before POLLHUP: a peer that answered and then closed raises both, and its last bytes
    // must still be read.
    if ((p.revents & events) != 0) return true;
    if ((p.revents & POLLHUP) != 0) {
      *hangup = true;
      return false;
    }
  }
}

}  // namespace

const char* describe(RequestOutcome outcome) {
  switch (outcome) {
    case RequestOutcome::answered:
      return "answered";
    case RequestOutcome::notRunning:
      return "not running";
    case RequestOutcome::timedOut:
      return "timed out";
    case RequestOutcome::peerGone:
      return "connection closed";
    case RequestOutcome::malformed:
      return "malformed answer";
    case RequestOutcome::refused:
      return "peer of another user";
    case RequestOutcome::failed:
      return "error answer";
  }
  return "?";
}

SimPlayerClient::SimPlayerClient(std::filesystem::path socketPath, ProcessClock::duration budget)
    : socketPath_(std::move(socketPath)), budget_(budget.count()) {}

// Tells from the presence file whether the player is up. The descriptor is kept between calls
// while the file is locked, so a repeated question costs one flock() and one read.
bool SimPlayerClient::playerRunning() {
  std::lock_guard<std::mutex> hold(presenceLock_);
  // A second look when the file held was left behind by a player that has
  // gone: its successor may have made a new one.
  for (int look = 0; look < 2; ++look) {
    if (!presence_) {
      const auto path = simplayer::presencePath(socketPath_);
      // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO.
      // The checks below then accept only a regular file of the user's own.
      presence_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (!presence_) return false;
      struct stat info;
      if (::fstat(presence_.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        presence_.reset();
        return false;
      }
    }
    // A shared lock is granted only if nobody holds an exclusive one. Getting it means that no
    // live player stands behind this file, so it is let go and the path opened once more.
    if (::flock(presence_.get(), LOCK_SH | LOCK_NB) == 0) {
      ::flock(presence_.get(), LOCK_UN);
      presence_.reset();
      continue;
    }
    if (errno != EWOULDBLOCK) {
      presence_.reset();
      return false;
    }
    // The file is locked, but the player counts as running only if its first byte is '1'. pread()
    // reads from offset 0 each time, so the kept descriptor sees the present value.
    char state = 0;
    return ::pread(presence_.get(), &state, 1, 0) == 1 && state == '1';
  }
  return false;
}

size_t SimPlayerClient::idleConnections() const {
  std::lock_guard<std::mutex> hold(lock_);
  return idle_.size();
}

void SimPlayerClient::closeIdleConnections() {
  std::vector<UniqueFd> closing;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Swapped out under the lock, so the descriptors are released only after lock_ is free again.
    closing.swap(idle_);
  }
}

// Gives a connected socket, or an empty one with the reason in `outcome`, which is left untouched
// on success.
UniqueFd SimPlayerClient::takeConnection(RequestOutcome* outcome) {
  for (;;) {
    UniqueFd idle;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (idle_.empty()) break;
      idle = std::move(idle_.back());
      idle_.pop_back();
    }
    // An idle connection that is readable was closed by the player (or holds
    // stray bytes): either way it is of no use.
    pollfd p{idle.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return idle;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath_.string();
  // The path needs room for its closing zero: with Linux's 108-byte sun_path, 107 characters fit
  // and 108 do not.
  if (path.size() >= sizeof address.sun_path) {
    *outcome = RequestOutcome::notRunning;
    return {};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *outcome = RequestOutcome::notRunning;
    return {};
  }
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // EAGAIN: the player's backlog is full, it does not keep up.
    *outcome = errno == EAGAIN ? RequestOutcome::timedOut : RequestOutcome::notRunning;
    return {};
  }
  // Anyone may bind a socket where a path is free; only the user's own
  // player is believed.
  const auto uid = simplayer::peerUid(fd.get());
  if (!uid || *uid != ::geteuid()) {
    *outcome = RequestOutcome::refused;
    return {};
  }
  return fd;
}

void SimPlayerClient::giveBack(UniqueFd connection) {
  std::lock_guard<std::mutex> hold(lock_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(connection));
}

// A single request sent as a batch of one. `errorText` is written only when the player answered
// with an error; for other failures the outcome alone tells.
std::optional<nlohmann::json> SimPlayerClient::request(std::string_view op, const nlohmann::json& arguments,
                                                       RequestOutcome* outcomeOut, std::string* errorText) {
  std::vector<Answer> answers(1);
  exchange({Request{op, arguments}}, answers);
  Answer& answer = answers.front();
  if (outcomeOut != nullptr) *outcomeOut = answer.outcome;
  if (errorText != nullptr && answer.outcome == RequestOutcome::failed)
    *errorText = std::move(answer.errorText);
  return std::move(answer.result);
}

std::vector<SimPlayerClient::Answer> SimPlayerClient::requestAll(const std::vector<Request>& requests) {
  std::vector<Answer> answers(requests.size());
  // An empty batch returns at once, without opening a connection.
  if (!requests.empty()) exchange(requests, answers);
  return answers;
}

// Sends all requests before reading any answer, so a batch does not wait for a round trip per
// request. `answers` must already have one entry for each request. When the connection fails
// midway, the answers read before stay valid and the rest share one outcome.
void SimPlayerClient::exchange(const std::vector<Request>& requests, std::vector<Answer>& answers) {
  auto deadline = ProcessClock::now() + budget();
  // From the `first` answer on, every answer fails as the connection did.
  const auto failFrom = [&](size_t first, RequestOutcome outcome) {
    for (size_t i = first; i < answers.size(); ++i) answers[i].outcome = outcome;
  };

  std::string lines;
  std::vector<uint64_t> ids;
  ids.reserve(requests.size());
  for (const Request& request : requests) {
    // Arguments that are no object are replaced by an empty one. The three protocol fields are set
    // afterwards, so they override arguments of the same name.
    nlohmann::json message = request.arguments.is_object() ? request.arguments : nlohmann::json::object();
    const uint64_t id = nextId_.fetch_add(1);
    ids.push_back(id);
    message["v"] = simplayer::kProtocolVersion;
    message["id"] = id;
    message["op"] = std::string(request.op);
    // The compact form escapes line breaks inside strings, so '\n' occurs only at the end of a
    // message. Invalid UTF-8 is replaced, where the default handler would throw.
    lines += message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    lines += '\n';
  }

  RequestOutcome connected = RequestOutcome::answered;
  UniqueFd fd = takeConnection(&connected);
  if (!fd) return failFrom(0, connected);

  bool hangup = false;
  // The socket does not block, so send() may take only part of the text; `sent` marks where to go
  // on.
  for (size_t sent = 0; sent < lines.size();) {
    const ssize_t n = ::send(fd.get(), lines.data() + sent, lines.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFor(fd.get(), POLLOUT, deadline, &hangup)) continue;
      return failFrom(0, hangup ? RequestOutcome::peerGone : RequestOutcome::timedOut);
    }
    return failFrom(0, RequestOutcome::peerGone);
  }

  std::string received;
  size_t begin = 0;  // of the line not read yet
  char buffer[65536];
  for (size_t i = 0; i < requests.size(); ++i) {
    // One recv() may bring several answers, so what is left from the last read is searched before
    // waiting for more.
    size_t newline = received.find('\n', begin);
    while (newline == std::string::npos) {
      if (!waitFor(fd.get(), POLLIN, deadline, &hangup))
        return failFrom(i, hangup ? RequestOutcome::peerGone : RequestOutcome::timedOut);
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return failFrom(i, RequestOutcome::peerGone);
      const size_t before = received.size();
      received.append(buffer, size_t(n));
      // Only the new bytes are searched, as the earlier ones are known to hold no line break.
      newline = received.find('\n', before);
      if (received.size() - begin > simplayer::kMaxLineBytes) return failFrom(i, RequestOutcome::malformed);
    }
    const std::string_view line(received.data() + begin, newline - begin);
    begin = newline + 1;
    const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
    // The ID must be the one sent at this position: an answer out of order, or left from another
    // request, is rejected, not handed to the wrong caller.
    const bool wellFormed = !answer.is_discarded() && answer.is_object() &&
                            answer.value("v", nlohmann::json()) == simplayer::kProtocolVersion &&
                            answer.contains("id") && answer["id"].is_number_unsigned() &&
                            answer["id"].get<uint64_t>() == ids[i] &&
                            (answer.contains("result") || answer.contains("error"));
    // One request, one line: anything after the last answer is not ours to read.
    const bool trailing = i + 1 == requests.size() && begin != received.size();
    // Bytes after the last answer discard that answer too, since the connection can no longer be
    // matched to its requests.
    if (!wellFormed || trailing) return failFrom(i, RequestOutcome::malformed);
    Answer& out = answers[i];
    if (answer.contains("error")) {
      // An error answer is still a sound line: it fails this request alone, and the loop goes on
      // to the next.
      out.outcome = RequestOutcome::failed;
      if (answer["error"].is_string()) out.errorText = answer["error"].get<std::string>();
    } else {
      out.result = answer["result"];
    }
    // Each answer gets the full budget again, so a batch of n requests may take about n budgets in
    // all.
    deadline = ProcessClock::now() + budget();
  }
  // Reached only when every answer was read. The early returns drop the socket instead, so a late
  // answer cannot turn up in a later exchange.
  giveBack(std::move(fd));
}

}  // namespace orvalis
