#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvalis::test {

// An HTTP server on 127.0.0.1 at a free port, for the length of a test. It
// records each request's method and target and answers 204, or, while
// told to, answers nothing and holds the connection until it is destroyed.
class LocalHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query, as sent
  };

  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // "http://127.0.0.1:PORT/"
  std::string url() const;
  void setAnswering(bool answering) { answering_ = answering; }
  // Waits (real time, as a bound only) until `count` requests have come.
  bool waitForRequests(size_t count, std::chrono::seconds bound = std::chrono::seconds(20));
  std::vector<Request> requests() const;
  // Closes the connections held unanswered.
  void releaseHeld();

 private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> answering_{true};
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;  // under lock_
  std::vector<int> held_;          // under lock_
  std::thread thread_;
};

}  // namespace orvalis::test
