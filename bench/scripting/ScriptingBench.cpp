// What following the library player costs: one controller poll (one round
// trip to the simulated player) and one object-model snapshot (six property
// reads), with their median and 99th percentile, and the CPU share of both
// processes' work at the monitor's rate of one poll per 0.2 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "SimPlayerModel.h"
#include "SimPlayerServer.h"
#include "platform/library/LibraryDescription.h"
#include "platform/scripting/SimPlayerController.h"
#include "platform/scripting/SimScriptingBridge.h"

namespace orvalis {
namespace {

// Used only to turn the cost of one call into a CPU share; the benchmarks themselves call back to
// back, without pauses.
constexpr double kPollsPerSecond = 5;

// Covers all threads of the process, so the server that Player runs in here is counted together
// with the caller.
double processCpuSeconds() {
  timespec t;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A library of 2000 tracks in 200 albums, playing.
struct Player {
  // Members are destroyed in reverse order: the client goes first, then the server, and last the
  // model the server was built on.
  std::filesystem::path dir;
  std::unique_ptr<SimPlayerModel> model;
  std::unique_ptr<SimPlayerServer> server;
  std::shared_ptr<SimPlayerClient> client;

  Player() {
    // The process id keeps runs at the same time from sharing a folder and its socket.
    dir = std::filesystem::temp_directory_path() / ("orvalis-scripting-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    nlohmann::json tracks = nlohmann::json::array();
    // Ten tracks to an album: i = 1500 gives /music/150/1500.flac, in Album 150, as track number
    // 1.
    for (int i = 0; i < 2000; ++i) {
      tracks.push_back({{"path", "/music/" + std::to_string(i / 10) + "/" + std::to_string(i) + ".flac"},
                        {"album", "Album " + std::to_string(i / 10)},
                        {"trackNumber", i % 10 + 1},
                        {"duration", 3600},
                        {"comment", "monophonic volume: -2 db"}});
    }
    LibraryDescription library;
    std::string error;
    libraryFromJSON({{"tracks", tracks}}, "/", &library, &error);
    model = std::make_unique<SimPlayerModel>(std::move(library));
    server = std::make_unique<SimPlayerServer>(*model, dir / "orvalis" / "sim-player.sock");
    // The order counts: the server is opened, then started, and only then does the client send its
    // first request.
    if (!server->open(&error)) std::fprintf(stderr, "cannot serve: %s\n", error.c_str());
    server->start();
    client = std::make_shared<SimPlayerClient>(server->socketPath());
    // Puts the player into a playing state before measuring, so the snapshots have a current track
    // to read.
    client->request("play", {{"track", "1500"}});
  }
  // The folder holds the socket, so it is removed only after the server has been stopped and
  // joined.
  ~Player() {
    server->stop();
    server->join();
    std::filesystem::remove_all(dir);
  }
};

// Sorts the caller's vector in place.
void report(benchmark::State& state, std::vector<double>& micros, double cpuSeconds) {
  std::sort(micros.begin(), micros.end());
  // Without samples there is no element to index and no count to divide by, so no counters are
  // set.
  if (micros.empty()) return;
  state.counters["median_us"] = micros[micros.size() / 2];
  // With 1000 samples this is index 990, with a single one index 0. The median above takes the
  // upper of the two middle values when the count is even.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  const double cpuPerCall = cpuSeconds / double(micros.size());
  state.counters["cpu_us_per_call"] = cpuPerCall * 1e6;
  // A call costing 100 us of CPU gives 0.0001 * 5 * 100 = 0.05, in percent of one core.
  state.counters["cpu_share_pct_at_5Hz"] = cpuPerCall * kPollsPerSecond * 100;
}

// Times each call by itself, since the library reports only averages and report needs the spread.
template <class Call>
void measure(benchmark::State& state, Call call) {
  std::vector<double> micros;
  // Keeps the vector from growing inside the loop for the first 100000 calls, where a reallocation
  // would add to the CPU time.
  micros.reserve(100000);
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    call();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  // The CPU difference is taken before report is entered, so sorting is not charged to the calls.
  // The clock reads and push_back in the loop are.
  report(state, micros, processCpuSeconds() - cpuBefore);
}

// The player is set up before measure takes its first CPU reading, so building the library is not
// counted. The controller is declared after it and so is gone before the server stops.
void BM_ControllerPoll(benchmark::State& state) {
  Player player;
  SimPlayerController controller(player.client);
  measure(state, [&] {
    auto poll = controller.poll();
    if (!poll) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(poll);
  });
}
// Wall time, because a call also waits for the server's answer. Two seconds collect enough calls
// for the 99th percentile to mean something.
BENCHMARK(BM_ControllerPoll)->UseRealTime()->MinTime(2);

// A poll that finds a new track: poll, then the track's snapshot.
void BM_ControllerPollAndSnapshot(benchmark::State& state) {
  Player player;
  SimPlayerController controller(player.client);
  measure(state, [&] {
    auto poll = controller.poll();
    // Taken on every pass, whether or not the track changed, so each sample is the cost of the
    // dearer kind of poll.
    auto snapshot = controller.snapshot();
    if (!poll || !snapshot) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(snapshot);
  });
}
BENCHMARK(BM_ControllerPollAndSnapshot)->UseRealTime()->MinTime(2);

void BM_ObjectModelSnapshot(benchmark::State& state) {
  Player player;
  SimScriptingApplication app(player.client);
  // The track is fetched anew for its comment rather than kept from the identifier read, so that
  // lookup is paid twice.
  measure(state, [&] {
    const uint32_t playerState = app.playerState();
    const auto id = app.currentTrack()->persistentID();
    const int64_t volume = app.soundVolume();
    const double position = app.playerPosition();
    const auto comment = app.currentTrack()->comment();
    const auto playlist = app.currentPlaylist()->persistentID();
    // Only the two identifiers and the comment are tested for a missing answer; the numbers are
    // just added up below to keep their reads from being dropped.
    if (!id || !comment || !playlist) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(playerState + volume + position);
  });
}
BENCHMARK(BM_ObjectModelSnapshot)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace orvalis

BENCHMARK_MAIN();
