#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "SimPlayerModel.h"
#include "platform/foundation/Clock.h"
#include "platform/scripting/SimPlayerProtocol.h"

namespace orvalis {

// Serves the simulated library player on its Unix socket: one thread, one
// poll(2) loop over the listening socket and every connection; answers that
// carry latency wait in a queue without holding other connections up.
// Connections from processes of another user are closed unanswered.
class SimPlayerServer final {
 public:
  SimPlayerServer(SimPlayerModel& model, std::filesystem::path socketPath);
  ~SimPlayerServer();
  SimPlayerServer(const SimPlayerServer&) = delete;
  SimPlayerServer& operator=(const SimPlayerServer&) = delete;

  // Makes the private folder, refuses when a player already answers on the
  // socket, removes a stale one, binds (mode 0600) and listens. False with a
  // message.
  bool open(std::string* error);
  // The calling thread serves until stop() or a "quit" request; removes the
  // socket before returning.
  void run();
  // Any thread, also a signal handler: run() returns soon.
  void stop();
  // For tests: run() on a thread of its own, stop() and join.
  void start();
  void join();

  // Connections refused because their peer is another user.
  uint64_t refusedPeers() const { return refusedPeers_.load(); }
  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  struct Connection {
    simplayer::UniqueFd fd;
    std::string input;
    std::string output;
    bool closeAfterOutput = false;
  };
  struct PendingAnswer {
    int connection;
    std::string line;
  };

  void accept();
  void readFrom(Connection& connection);
  void handleLine(Connection& connection, const std::string& line);
  void flush(Connection& connection);
  void closeAll();
  // Writes the model's launched state to the presence file when it changed.
  void publishPresence();

  SimPlayerModel& model_;
  const std::filesystem::path socketPath_;
  simplayer::UniqueFd listener_;
  simplayer::UniqueFd wakeRead_;
  simplayer::UniqueFd wakeWrite_;
  simplayer::UniqueFd presence_;  // flock'ed while we serve
  int publishedRunning_ = -1;     // the byte last written: -1 none yet
  std::atomic<bool> stopRequested_{false};
  std::atomic<uint64_t> refusedPeers_{0};
  std::map<int, Connection> connections_;                           // the serving thread only
  std::multimap<ProcessClock::time_point, PendingAnswer> delayed_;  // the serving thread only
  std::thread thread_;
};

}  // namespace orvalis
