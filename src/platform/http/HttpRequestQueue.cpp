/*
 * Sends each posted URL as one blocking libcurl POST with an easy handle of its own, run by
 * queue_, so the thread that posts never waits for the network. The result of the transfer is not
 * looked at; performed_ is the only trace a request leaves.
 */
#include "platform/http/HttpRequestQueue.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace orvalis {
namespace {

void initialiseOnce() {
  static std::once_flag once;
  // libcurl's global set-up must come before the first easy handle, and queues may be constructed
  // on several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Claims the whole block as handled: a smaller number would make libcurl abort the transfer, and
// with no callback it would write the body to stdout.
size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// Rounds up and never gives 0, which libcurl would not take as a short limit: 0.2 ms becomes 1.
long milliseconds(ProcessClock::duration d) {
  const auto real = std::chrono::ceil<std::chrono::milliseconds>(ProcessClock::toReal(d)).count();
  return static_cast<long>(std::max<int64_t>(real, 1));
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

HttpRequestQueue::HttpRequestQueue(std::string label, ProcessClock::duration timeout)
    : timeout_(timeout), queue_(std::move(label)) {
  initialiseOnce();
}

HttpRequestQueue::~HttpRequestQueue() = default;

void HttpRequestQueue::post(std::string url) {
  queue_.async([this, url = std::move(url)] { performI(url); });
}

void HttpRequestQueue::performI(const std::string& url) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (easy) {
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, milliseconds(timeout_));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(timeout_));
    // Signals belong to the application; name resolution must not use them.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_perform(h);
  }
  // Counts a request even when no handle could be made.
  performed_.fetch_add(1, std::memory_order_release);
}

}  // namespace orvalis
