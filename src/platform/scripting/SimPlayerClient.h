#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/scripting/SimPlayerProtocol.h"

namespace orvalis {

// How a request ended.
enum class RequestOutcome {
  answered,
  notRunning,  // no player listens on the socket
  timedOut,    // no complete answer within the budget
  peerGone,    // the player closed the connection before answering
  malformed,   // the answer is not a protocol answer to this request
  refused,     // the player runs as another user
  failed,      // the player answered with an error (no such object, ...)
};
const char* describe(RequestOutcome outcome);

// Requests to the simulated library player. Each request has its own budget
// (2.0 s of process time by default): when it runs out, when the player is
// not there or goes away, or when the answer is malformed, the request
// answers nothing, and the connection it used is closed, so a late answer
// can never be taken for the answer to a later request. No thread is
// started: the caller's thread waits, in poll(2), for at most the budget.
//
// Any thread; concurrent requests use separate connections (idle ones are
// kept for reuse).
class SimPlayerClient final {
 public:
  static constexpr ProcessClock::duration kDefaultBudget = std::chrono::milliseconds(2000);

  explicit SimPlayerClient(std::filesystem::path socketPath = simplayer::defaultSocketPath(),
                           ProcessClock::duration budget = kDefaultBudget);
  SimPlayerClient(const SimPlayerClient&) = delete;
  SimPlayerClient& operator=(const SimPlayerClient&) = delete;

  // The "result" of the answer; nullopt on any failure (then *outcome, when
  // given, says which; *errorText, when given, receives the text of an
  // error answer). `arguments` must be an object; its fields join the
  // request beside "v", "id" and "op".
  std::optional<nlohmann::json> request(std::string_view op,
                                        const nlohmann::json& arguments = nlohmann::json::object(),
                                        RequestOutcome* outcome = nullptr, std::string* errorText = nullptr);

  // One request of a pipelined batch, and its answer.
  struct Request {
    std::string_view op;
    nlohmann::json arguments = nlohmann::json::object();
  };
  struct Answer {
    std::optional<nlohmann::json> result;  // as request() answers
    RequestOutcome outcome = RequestOutcome::answered;
    std::string errorText;
  };
  // Sends every request at once on one connection and reads their answers
  // in order: one round trip where request() after request() would take
  // one each. The player handles them one after the other, as it would
  // separate requests. Each answer has the budget of a request, counted
  // from the previous answer (the first from the call); once one fails,
  // it and every later one answer nothing with the same outcome.
  std::vector<Answer> requestAll(const std::vector<Request>& requests);

  // Whether the player's application is launched, from the file the player
  // keeps beside its socket: no request, no waiting. False when no player
  // serves there, or a player of another user does.
  bool playerRunning();

  ProcessClock::duration budget() const { return ProcessClock::duration(budget_.load()); }
  void setBudget(ProcessClock::duration budget) { budget_.store(budget.count()); }
  const std::filesystem::path& socketPath() const { return socketPath_; }
  // Connections kept open for the next requests.
  size_t idleConnections() const;
  // Closes the idle connections.
  void closeIdleConnections();

 private:
  // An idle connection, else a new one to the user's own player.
  simplayer::UniqueFd takeConnection(RequestOutcome* outcome);
  void giveBack(simplayer::UniqueFd connection);
  // Fills `answers` (one per request) over one connection.
  void exchange(const std::vector<Request>& requests, std::vector<Answer>& answers);

  const std::filesystem::path socketPath_;
  std::atomic<ProcessClock::rep> budget_;
  std::atomic<uint64_t> nextId_{1};
  mutable std::mutex lock_;
  std::vector<simplayer::UniqueFd> idle_;  // guarded by lock_
  std::mutex presenceLock_;
  simplayer::UniqueFd presence_;  // guarded by presenceLock_
};

}  // namespace orvalis
