/*
 * Serves one connection at a time on a background thread: it reads the request head, answers or
 * holds the connection, records the request and wakes whoever waits for it. The lock guards the
 * recorded requests and the held connections, which the test's thread also uses. A byte in a pipe
 * ends the thread, even while it waits for a client.
 */
#include "app/LocalHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace orvalis::test {

LocalHttpServer::LocalHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, so tests can run side by side; getsockname() then
  // tells which.
  address.sin_port = 0;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  const char stop = 1;
  (void)!::write(stopPipe_[1], &stop, 1);
  // Joined before anything is closed: afterwards no connection can be added to the held ones, and
  // no descriptor is still being polled.
  thread_.join();
  releaseHeld();
  ::close(listener_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string LocalHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// Counts every request since construction and returns at once if enough have come. False means
// that the time ran out.
bool LocalHttpServer::waitForRequests(size_t count, std::chrono::seconds bound) {
  std::unique_lock guard(lock_);
  return arrived_.wait_for(guard, bound, [&] { return requests_.size() >= count; });
}

void LocalHttpServer::releaseHeld() {
  std::lock_guard guard(lock_);
  for (int fd : held_) ::close(fd);
  // Keeps the destructor from closing the same descriptors a second time.
  held_.clear();
}

std::vector<LocalHttpServer::Request> LocalHttpServer::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void LocalHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The head of the request: up to the blank line.
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd in[2] = {{client, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      // The stop byte is never read, so it stays visible: after this break the outer poll sees it
      // too and returns. A client silent for ten seconds is given up.
      if (::poll(in, 2, 10000) <= 0 || in[1].revents != 0) break;
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    const auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    // In "POST /collect?v=1 HTTP/1.1" the spaces are at 4 and 17, so the target is the 12
    // characters from position 5.
    const auto secondSpace = line.find(' ', firstSpace + 1);
    // An incomplete request line leaves both fields empty, but the request is still recorded and
    // counted.
    Request request;
    if (firstSpace != std::string::npos && secondSpace != std::string::npos) {
      request.method = line.substr(0, firstSpace);
      request.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    }
    // Read once, so a change meanwhile can't leave the connection both closed and held, or
    // neither.
    const bool answering = answering_;
    if (answering) {
      static constexpr char kAnswer[] =
          "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(client, kAnswer, sizeof kAnswer - 1);
      ::close(client);
    }
    {
      // Both lists change under one lock: a test that has seen the request arrive can call
      // releaseHeld() and be sure its connection is there.
      std::lock_guard guard(lock_);
      if (!answering) held_.push_back(client);
      requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
  }
}

}  // namespace orvalis::test
