// What following the library player costs: one controller poll (one round
// trip to the simulated player) and one object-model snapshot (six property
// reads), with their median and 99th percentile, and the CPU share of both
// processes' work at the monitor's rate of one poll per 0.2 s. Beside them
// one poll of a real MPRIS player (one GetAll of its Player interface): mpv
// with mpv-mpris on a session bus of the benchmark's own, through the
// controller script and through the object model (the same six reads).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "SimPlayerModel.h"
#include "SimPlayerServer.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/library/LibraryDescription.h"
#include "platform/scripting/SimPlayerController.h"
#include "platform/scripting/SimScriptingBridge.h"
#include "platform/scripting/mpris/MprisBus.h"
#include "platform/scripting/mpris/MprisController.h"
#include "platform/scripting/mpris/MprisScriptingBridge.h"

// Handed to posix_spawnp in spawn(), so a child sees the environment as it is at that moment,
// including the bus address set just before mpv starts.
extern char** environ;

namespace orvalis {
namespace {

// Turns CPU cost per call into a share of one core: 200 us per call at 5 calls a second is 0.1 %.
constexpr double kPollsPerSecond = 5;

// CPU time of all threads of this process, so work done on threads of the simulated server counts
// along with the caller's. Child processes such as mpv and dbus-daemon are not in it.
double processCpuSeconds() {
  timespec t;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A library of 2000 tracks in 200 albums, playing.
struct Player {
  std::filesystem::path dir;
  // Declared before the server, which is built from a reference to it, so that the server is
  // destroyed first.
  std::unique_ptr<SimPlayerModel> model;
  std::unique_ptr<SimPlayerServer> server;
  std::shared_ptr<SimPlayerClient> client;

  Player() {
    dir = std::filesystem::temp_directory_path() / ("orvalis-scripting-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    nlohmann::json tracks = nlohmann::json::array();
    for (int i = 0; i < 2000; ++i) {
      // Ten tracks share an album: i = 1500 gives /music/150/1500.flac, "Album 150", track number
      // 1.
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
    if (!server->open(&error)) std::fprintf(stderr, "cannot serve: %s\n", error.c_str());
    server->start();
    client = std::make_shared<SimPlayerClient>(server->socketPath());
    // Starts a track before anything is timed, so that the measured reads have a current track to
    // find.
    client->request("play", {{"track", "1500"}});
  }
  ~Player() {
    // The server is stopped and joined before its socket's folder is removed and before the
    // members go.
    server->stop();
    server->join();
    std::filesystem::remove_all(dir);
  }
};

// Sorts the samples in place. cpuSeconds is the total for the whole loop and is spread evenly over
// the calls, so it has no percentiles.
void report(benchmark::State& state, std::vector<double>& micros, double cpuSeconds) {
  std::sort(micros.begin(), micros.end());
  // Without samples there is no element to index and the division below would be by zero.
  if (micros.empty()) return;
  state.counters["median_us"] = micros[micros.size() / 2];
  // With 1000 samples this is index 990; with 100 or fewer it is the slowest one.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  const double cpuPerCall = cpuSeconds / double(micros.size());
  state.counters["cpu_us_per_call"] = cpuPerCall * 1e6;
  state.counters["cpu_share_pct_at_5Hz"] = cpuPerCall * kPollsPerSecond * 100;
}

template <class Call>
void measure(benchmark::State& state, Call call) {
  std::vector<double> micros;
  // Room set aside up front keeps the vector from reallocating during the loop until 100000
  // samples are in.
  micros.reserve(100000);
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    call();
    // The clock is read before push_back stores the value, so storing is outside the latency,
    // though its CPU time is in the total.
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  // The CPU clock is read before report() is entered, which keeps the sorting out of the figure.
  report(state, micros, processCpuSeconds() - cpuBefore);
}

void BM_ControllerPoll(benchmark::State& state) {
  Player player;
  SimPlayerController controller(player.client);
  measure(state, [&] {
    auto poll = controller.poll();
    if (!poll) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(poll);
  });
}
// A poll mostly waits for an answer, so iterations are set by wall time, not by the calling
// thread's CPU time.
BENCHMARK(BM_ControllerPoll)->UseRealTime()->MinTime(2);

// A poll that finds a new track: poll, then the track's snapshot.
void BM_ControllerPollAndSnapshot(benchmark::State& state) {
  Player player;
  SimPlayerController controller(player.client);
  // Both requests make up one sample, so the median and percentile are for the pair.
  measure(state, [&] {
    auto poll = controller.poll();
    auto snapshot = controller.snapshot();
    if (!poll || !snapshot) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(snapshot);
  });
}
BENCHMARK(BM_ControllerPollAndSnapshot)->UseRealTime()->MinTime(2);

void BM_ObjectModelSnapshot(benchmark::State& state) {
  Player player;
  SimScriptingApplication app(player.client);
  measure(state, [&] {
    const uint32_t playerState = app.playerState();
    const auto id = app.currentTrack()->persistentID();
    const int64_t volume = app.soundVolume();
    const double position = app.playerPosition();
    const auto comment = app.currentTrack()->comment();
    const auto playlist = app.currentPlaylist()->persistentID();
    if (!id || !comment || !playlist) state.SkipWithError("no answer");
    // The numeric reads have no failure test; their sum is used so that the compiler must keep
    // them.
    benchmark::DoNotOptimize(playerState + volume + position);
  });
}
BENCHMARK(BM_ObjectModelSnapshot)->UseRealTime()->MinTime(2);

// Returns the child's pid, or 0 when it could not be started. A stdoutFd of 0 or more becomes the
// child's standard output; otherwise it inherits ours. The argv pointers borrow from args, which
// outlives the call.
pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// mpv paused in a ten-second silent track, on a bus of our own.
struct MpvOnPrivateBus {
  std::filesystem::path dir;
  // 0 means not started, and the destructor skips it.
  pid_t daemon = 0, mpv = 0;
  std::string address;
  // Stays null when setup stops early, which is how the benchmarks recognise a failed start.
  std::shared_ptr<mpris::Bus> bus;

  // Each early return still leaves a complete object, so the destructor ends whatever was already
  // started.
  MpvOnPrivateBus() {
    dir = std::filesystem::temp_directory_path() / ("orvalis-mpris-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int out[2];
    if (::pipe(out) != 0) return;
    // With --nofork the pid is the daemon's own, so the later kill and waitpid reach it. The
    // address arrives through the pipe; our copy of the write end is closed so that a daemon that
    // fails gives end of file instead of a hang.
    daemon = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, out[1]);
    ::close(out[1]);
    // One byte at a time, ending at the newline, because the daemon keeps running and may hold the
    // pipe open.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.empty()) return;
    // A WAV of silence: 10 s of 16/44.1 stereo.
    const uint32_t bytes = 44100 * 4 * 10;
    std::string wav = "RIFF____WAVEfmt ";
    // Low byte first, as WAV requires: 44100 (0xAC44) becomes 44 AC 00 00.
    auto put32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) wav += char(v >> (8 * i));
    };
    auto put16 = [&](uint16_t v) {
      wav += char(v);
      wav += char(v >> 8);
    };
    // The format chunk: 16 bytes long, PCM, 2 channels, 44100 frames/s, 176400 bytes/s, 4 bytes
    // per frame, 16 bits per sample.
    put32(16);
    put16(1);
    put16(2);
    put32(44100);
    put32(44100 * 4);
    put16(4);
    put16(16);
    wav += "data";
    put32(bytes);
    wav.append(bytes, '\0');
    std::FILE* f = std::fopen((dir / "silence.wav").c_str(), "wb");
    if (!f) return;
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Paused, the short track cannot run out during the measurement, and the null output needs no
    // sound device.
    mpv = spawn({"mpv", "--no-config", "--script=/usr/lib/mpv-mpris/mpris.so", "--ao=null", "--idle=yes",
                 "--no-terminal", "--pause", (dir / "silence.wav").string()});
    bus = std::make_shared<mpris::Bus>(address);
    // Waits up to 4 s (200 times 20 ms) for the player's name. Running out of time is not reported
    // here, so callers ask hasOwner again.
    for (int i = 0; i < 200 && !bus->hasOwner("org.mpris.MediaPlayer2.mpv"); ++i) ::usleep(20000);
  }
  ~MpvOnPrivateBus() {
    // mpv ends first, while its bus is still up. Waiting for each child also means neither is
    // running when the folder is removed.
    for (pid_t p : {mpv, daemon}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
    std::filesystem::remove_all(dir);
  }
};

void BM_MprisPoll(benchmark::State& state) {
  MpvOnPrivateBus player;
  if (!player.bus || !player.bus->hasOwner("org.mpris.MediaPlayer2.mpv")) {
    state.SkipWithError("no mpv with mpv-mpris on a private bus (scripts/setup installs them)");
    return;
  }
  // Keeps its file in the player's folder, and being declared after player it is destroyed before
  // that folder is removed.
  UserDefaults store(player.dir / "defaults.json");
  MprisController controller(player.bus, "org.mpris.MediaPlayer2.mpv", store, false);
  measure(state, [&] {
    auto poll = controller.poll();
    if (!poll) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(poll);
  });
}
BENCHMARK(BM_MprisPoll)->UseRealTime()->MinTime(2);

void BM_MprisObjectModelSnapshot(benchmark::State& state) {
  MpvOnPrivateBus player;
  if (!player.bus || !player.bus->hasOwner("org.mpris.MediaPlayer2.mpv")) {
    state.SkipWithError("no mpv with mpv-mpris on a private bus (scripts/setup installs them)");
    return;
  }
  UserDefaults store(player.dir / "defaults.json");
  MprisScriptingApplication app(player.bus, "org.mpris.MediaPlayer2.mpv", store, false);
  // mpv is on the bus before it has opened its file.
  for (int i = 0; i < 200 && !(app.playerState() && app.currentTrack()->persistentID()); ++i) ::usleep(20000);
  measure(state, [&] {
    const uint32_t playerState = app.playerState();
    const auto id = app.currentTrack()->persistentID();
    const int64_t volume = app.soundVolume();
    const double position = app.playerPosition();
    // Reads the kind where the simulated player's snapshot reads the comment; the other five reads
    // are the same.
    const auto kind = app.currentTrack()->kind();
    const auto playlist = app.currentPlaylist()->persistentID();
    if (!id || !kind || !playlist) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(playerState + volume + position);
  });
}
BENCHMARK(BM_MprisObjectModelSnapshot)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace orvalis

BENCHMARK_MAIN();
