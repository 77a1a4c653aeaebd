/*
 * Tests a client that sends JSON requests, one per line, over a Unix socket, and checks its
 * results when the player answers, misbehaves or is absent. FakePlayer is the other end, inside
 * the test process: its accept thread gives connections threads of their own, which answer lines
 * as the chosen Behaviour asks. These threads share the atomic stop_ flag, which the destructor
 * sets before joining. The fixture creates the private folder for the socket, so it must run
 * before a player binds there. The last tests check that folder's rules and the default path
 * without a player.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/scripting/SimPlayerClient.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using simplayer::UniqueFd;

// The iterator holds a descriptor of its own while it walks the folder, so the count includes it.
// Compare two counts with each other rather than reading one as exact.
size_t openFileDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// An empty UniqueFd means that a step failed. bind refuses a path that already exists, so an
// earlier socket file must be unlinked first. Closing the returned descriptor leaves the file in
// place.
UniqueFd listenOn(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the field holds keeps the last zero of the initialiser as the
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  if (::listen(fd.get(), 16) != 0) return {};
  return fd;
}

// A stand-in for a library player that misbehaves in one chosen way.
enum class Behaviour {
  answer,
  garbage,
  wrongId,
  wrongVersion,
  partialLine,
  silent,
  closeAtOnce,
  lateFirst,
  trailing
};

class FakePlayer {
 public:
  // lateBy matters to lateFirst alone. The thread starts in the body, once the members it reads
  // have been initialised.
  FakePlayer(const fs::path& socket, Behaviour behaviour, ProcessClock::duration lateBy = 0s)
      : socket_(socket), behaviour_(behaviour), lateBy_(lateBy), listener_(listenOn(socket)) {
    EXPECT_TRUE(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag must be set before the join, or serve would loop forever. Unlinking afterwards lets
  // the next player bind the same path, as the table of failures does row after row.
  ~FakePlayer() {
    stop_.store(true);
    thread_.join();
    ::unlink(socket_.c_str());
  }
  int accepted() const { return accepted_.load(); }

 private:
  // Returns false on end of stream, a read error or stop, dropping any unfinished line. Reading
  // byte by byte leaves pipelined requests in the socket for the next call.
  bool readLine(int fd, std::string* line) {
    line->clear();
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms limit bounds how long a quiet connection can delay noticing stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      char c;
      const ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) return false;
      if (c == '\n') return true;
      *line += c;
    }
    return false;
  }

  void serve() {
    std::vector<std::thread> connections;
    while (!stop_.load()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      // fetch_add gives the count before the increment, so the first connection is number 0, the
      // one lateFirst delays.
      const int connection = accepted_.fetch_add(1);
      // Leaving the iteration destroys fd, which closes the connection without reading the
      // request.
      if (behaviour_ == Behaviour::closeAtOnce) continue;
      // A thread per connection lets a new request be answered while an older connection is still
      // waiting out its delay.
      connections.emplace_back(
          [this, connection, fd = std::move(fd)]() mutable { converse(connection, fd); });
    }
    // The connection threads use this object's members, so they must end before serve does; the
    // destructor then needs to join one thread only.
    for (auto& thread : connections) thread.join();
  }

  // Answers a connection's requests until it closes, then holds it open
  // until the end.
  void converse(int connection, UniqueFd& fd) {
    std::string line;
    while (readLine(fd.get(), &line)) {
      const auto request = nlohmann::json::parse(line);
      const uint64_t id = request["id"];
      // Echoing the operation as the result lets a test tell whose answer it received.
      std::string answer = nlohmann::json{{"v", 1}, {"id", id}, {"result", request["op"]}}.dump() + "\n";
      switch (behaviour_) {
        case Behaviour::garbage:
          answer = "this is not json\n";
          break;
        case Behaviour::wrongId:
          answer = nlohmann::json{{"v", 1}, {"id", id + 1}, {"result", 1}}.dump() + "\n";
          break;
        case Behaviour::wrongVersion:
          answer = nlohmann::json{{"v", 2}, {"id", id}, {"result", 1}}.dump() + "\n";
          break;
        case Behaviour::partialLine:
          // Without a newline the line never ends, so the client can only run out of time.
          answer = R"({"v":1,"id":)";
          break;
        case Behaviour::trailing:
          // Two complete lines go out in one send, the second answering nothing that was asked.
          answer += answer;
          break;
        case Behaviour::silent:
          answer.clear();
          break;
        case Behaviour::lateFirst:
          // The wait also watches stop_, so a delay of several seconds does not hold up the
          // destructor.
          if (connection == 0) {
            const auto due = ProcessClock::now() + lateBy_;
            while (!stop_.load() && ProcessClock::now() < due) std::this_thread::sleep_for(5ms);
          }
          break;
        default:
          break;
      }
      // A client that gave up may have closed its end. MSG_NOSIGNAL turns that into an error here
      // instead of a SIGPIPE that would end the test process.
      if (!answer.empty() && ::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    while (!stop_.load()) std::this_thread::sleep_for(5ms);
  }

  const fs::path socket_;
  const Behaviour behaviour_;
  const ProcessClock::duration lateBy_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class SimPlayerClientTest : public ::testing::Test {
 protected:
  SimPlayerClientTest() {
    std::string error;
    EXPECT_TRUE(simplayer::preparePrivateDirectory(dir_ / "orvalis", &error)) << error;
  }
  fs::path socket() const { return dir_ / "orvalis" / "sim-player.sock"; }
  test::TempDir dir_;
  static constexpr ProcessClock::duration kBudget = 300ms;
};

// One accepted connection after two requests proves reuse, and one idle connection shows that it
// went back to the client.
TEST_F(SimPlayerClientTest, AnswersAndKeepsTheConnectionForTheNextRequest) {
  FakePlayer player(socket(), Behaviour::answer);
  SimPlayerClient client(socket(), kBudget);
  RequestOutcome outcome;
  EXPECT_EQ(client.request("poll", {}, &outcome), nlohmann::json("poll"));
  EXPECT_EQ(outcome, RequestOutcome::answered);
  EXPECT_EQ(client.request("snapshot"), nlohmann::json("snapshot"));
  EXPECT_EQ(player.accepted(), 1);
  EXPECT_EQ(client.idleConnections(), 1u);
}

// The fake player answers in the order it reads, so each result names the request at its own
// index. The later snapshot shows that a finished pipeline leaves the connection usable.
TEST_F(SimPlayerClientTest, PipelinedRequestsAnswerInOrderOnOneConnection) {
  FakePlayer player(socket(), Behaviour::answer);
  SimPlayerClient client(socket(), kBudget);
  const auto answers = client.requestAll({{"isRunning"}, {"poll"}, {"fixedIndexing"}});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].result, nlohmann::json("isRunning"));
  EXPECT_EQ(answers[1].result, nlohmann::json("poll"));
  EXPECT_EQ(answers[2].result, nlohmann::json("fixedIndexing"));
  for (const auto& answer : answers) EXPECT_EQ(answer.outcome, RequestOutcome::answered);
  EXPECT_EQ(player.accepted(), 1);
  EXPECT_EQ(client.idleConnections(), 1u);
  EXPECT_EQ(client.request("snapshot"), nlohmann::json("snapshot"));
  EXPECT_EQ(player.accepted(), 1);
}

// With the first answer missing, the second request must report a timeout too, and the connection
// must not be kept.
TEST_F(SimPlayerClientTest, APipelineFailsFromTheFirstAnswerMissing) {
  FakePlayer player(socket(), Behaviour::silent);
  SimPlayerClient client(socket(), kBudget);
  const auto answers = client.requestAll({{"isRunning"}, {"poll"}});
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.result, std::nullopt);
    EXPECT_EQ(answer.outcome, RequestOutcome::timedOut);
  }
  EXPECT_EQ(client.idleConnections(), 0u);
}

TEST_F(SimPlayerClientTest, EveryFailureGivesNothingWithinTheBudgetAndLeavesNothingOpen) {
  struct Row {
    const char* label;
    Behaviour behaviour;
    RequestOutcome outcome;
    bool waitsOutTheBudget;
  };
  // Answers that can be judged wrong on arrival fail early; those that are missing, cut off or
  // late use up the budget.
  const Row rows[] = {
      {"garbage", Behaviour::garbage, RequestOutcome::malformed, false},
      {"another request's answer", Behaviour::wrongId, RequestOutcome::malformed, false},
      {"another protocol version", Behaviour::wrongVersion, RequestOutcome::malformed, false},
      {"two answers", Behaviour::trailing, RequestOutcome::malformed, false},
      {"closes at once", Behaviour::closeAtOnce, RequestOutcome::peerGone, false},
      {"half an answer", Behaviour::partialLine, RequestOutcome::timedOut, true},
      {"no answer", Behaviour::silent, RequestOutcome::timedOut, true},
      {"late answer", Behaviour::lateFirst, RequestOutcome::timedOut, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Counted before the client and player exist and again after the inner block has destroyed
    // both, so any difference is a leaked descriptor.
    const size_t fdsBefore = openFileDescriptors();
    {
      SimPlayerClient client(socket(), kBudget);
      // The late answer is due after 20 x 300 ms = 6 s, well past the 3 s limit below, so a client
      // that waited for it would fail the test.
      FakePlayer player(socket(), row.behaviour, 20 * kBudget);
      RequestOutcome outcome;
      const auto begin = ProcessClock::now();
      EXPECT_EQ(client.request("poll", {}, &outcome), std::nullopt);
      const auto took = ProcessClock::now() - begin;
      EXPECT_EQ(outcome, row.outcome) << describe(outcome);
      if (row.waitsOutTheBudget) {
        EXPECT_GE(took, kBudget);
      }
      // Never waits for what comes after the budget (the late answer).
      EXPECT_LT(took, 10 * kBudget);
      EXPECT_EQ(client.idleConnections(), 0u);
    }
    EXPECT_EQ(openFileDescriptors(), fdsBefore);
  }
}

TEST_F(SimPlayerClientTest, LateAnswerIsNeverTakenForTheNextOne) {
  // The first answer is due at 600 ms, after the client has given up at 300 ms. The second
  // connection is answered without delay, hence the two accepted connections below.
  FakePlayer player(socket(), Behaviour::lateFirst, 2 * kBudget);
  SimPlayerClient client(socket(), kBudget);
  RequestOutcome outcome;
  EXPECT_EQ(client.request("poll", {}, &outcome), std::nullopt);
  EXPECT_EQ(outcome, RequestOutcome::timedOut);
  // The late "poll" answer arrives while this request waits: on a fresh
  // connection it cannot be mistaken for the "snapshot" answer.
  EXPECT_EQ(client.request("snapshot", {}, &outcome), nlohmann::json("snapshot"));
  EXPECT_EQ(player.accepted(), 2);
}

TEST_F(SimPlayerClientTest, NoPlayerIsNotRunning) {
  SimPlayerClient client(socket(), kBudget);
  RequestOutcome outcome;
  EXPECT_EQ(client.request("poll", {}, &outcome), std::nullopt);
  EXPECT_EQ(outcome, RequestOutcome::notRunning);
  // A socket left behind by a player that ended.
  { UniqueFd stale = listenOn(socket()); }
  // The closed listener left its file behind, so connecting now meets a socket with nobody
  // listening instead of a missing path. Both count as notRunning, and neither may use up the
  // budget.
  const auto begin = ProcessClock::now();
  EXPECT_EQ(client.request("poll", {}, &outcome), std::nullopt);
  EXPECT_EQ(outcome, RequestOutcome::notRunning);
  EXPECT_LT(ProcessClock::now() - begin, kBudget);
}

TEST_F(SimPlayerClientTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  FakePlayer player(socket(), Behaviour::answer);
  // The longer budget keeps a busy machine from turning slow scheduling into timeouts.
  SimPlayerClient client(socket(), 2s);
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string op = "op" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        if (client.request(op) == nlohmann::json(op)) right.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads with 50 requests each make 200. At most four requests run at once, so more than
  // four idle connections would mean that free ones are not reused.
  EXPECT_EQ(right.load(), 200);
  EXPECT_LE(client.idleConnections(), 4u);
}

TEST_F(SimPlayerClientTest, PlayerOfAnotherUserIsNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // A folder anyone may use, as /tmp is: another user's process listens there.
  const fs::path open = dir_ / "open";
  fs::create_directory(open);
  ::chmod(dir_.path().c_str(), 0711);
  ::chmod(open.c_str(), 0777);
  const fs::path path = open / "sim-player.sock";
  // The child writes one byte once it listens, so the parent cannot connect too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group must change first, since after setuid the process no longer has the right to
    // change it. The exit codes 3 and 4 tell the failed step in the status printed below.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    UniqueFd listener = listenOn(path);
    if (!listener) ::_exit(4);
    ::chmod(path.c_str(), 0666);
    [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
    for (;;) {
      const int fd = ::accept(listener.get(), nullptr, nullptr);
      // The answer is well formed and sent without reading a request, so the client has to refuse
      // the peer for who it is.
      const char* answer = "{\"v\":1,\"id\":1,\"result\":\"spoofed\"}\n";
      n = ::write(fd, answer, std::strlen(answer));
    }
  }
  ::close(ready[1]);
  char byte;
  // The parent has closed its own write end, so if the child exits early this read returns 0
  // instead of blocking.
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!listening) {
    int status = 0;
    ::waitpid(child, &status, 0);
    FAIL() << "the other user's player did not start: " << status;
  }
  SimPlayerClient client(path, kBudget);
  RequestOutcome outcome;
  EXPECT_EQ(client.request("poll", {}, &outcome), std::nullopt);
  EXPECT_EQ(outcome, RequestOutcome::refused);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(SimPlayerProtocolTest, TheSocketFolderMustBeTheUsersAlone) {
  test::TempDir dir;
  std::string error;
  const fs::path folder = dir / "orvalis";
  ASSERT_TRUE(simplayer::preparePrivateDirectory(folder, &error)) << error;
  struct stat info;
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // An existing folder that already meets the rules is accepted, so the call can be repeated.
  EXPECT_TRUE(simplayer::preparePrivateDirectory(folder, &error));

  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(simplayer::preparePrivateDirectory(folder, &error));
  EXPECT_NE(error.find("open to other users"), std::string::npos) << error;

  const fs::path link = dir / "link";
  fs::create_directory_symlink(folder, link);
  // The link leads to a real folder, yet the error must be about the link itself: links are not
  // followed.
  EXPECT_FALSE(simplayer::preparePrivateDirectory(link, &error));
  EXPECT_NE(error.find("not a directory"), std::string::npos) << error;

  // Giving a folder to another user needs root, so this part is left out otherwise. Mode 0700
  // leaves the owner as the one thing wrong.
  if (::geteuid() == 0) {
    const fs::path theirs = dir / "theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(simplayer::preparePrivateDirectory(theirs, &error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
  }
}

TEST(SimPlayerProtocolTest, DefaultSocketIsInTheRuntimeFolderElseTmp) {
  {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(simplayer::defaultSocketPath(), "/run/user/1000/orvalis/sim-player.sock");
  }
  // Without the variable, the effective user id in the folder name keeps users apart under the
  // shared /tmp.
  test::ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(simplayer::defaultSocketPath(),
            fs::path("/tmp") / ("orvalis-" + std::to_string(::geteuid())) / "sim-player.sock");
}

}  // namespace
}  // namespace orvalis
