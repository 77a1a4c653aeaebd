#pragma once

#include <atomic>
#include <string>

#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchQueue.h"

namespace orvalis {

// Fire-and-forget HTTP requests, one after another on a background queue
// of their own, each given up after a short time-out. Only http and https
// URLs are fetched, and redirections are not followed. The answer, its
// status and any error are dropped.
class HttpRequestQueue final {
 public:
  // `timeout` is process time, for the whole of one request.
  explicit HttpRequestQueue(std::string label, ProcessClock::duration timeout);
  // Waits for the request in flight (at most its time-out); drops the rest.
  ~HttpRequestQueue();
  HttpRequestQueue(const HttpRequestQueue&) = delete;
  HttpRequestQueue& operator=(const HttpRequestQueue&) = delete;

  // Any thread; returns at once. A POST with an empty body.
  void post(std::string url);

  // How many requests have been performed (answered, failed or timed out).
  uint64_t performed() const { return performed_.load(std::memory_order_acquire); }

 private:
  void performI(const std::string& url);

  const ProcessClock::duration timeout_;
  std::atomic<uint64_t> performed_{0};  // written by the queue, read anywhere
  DispatchQueue queue_;                 // last: stopped before the rest goes
};

}  // namespace orvalis
