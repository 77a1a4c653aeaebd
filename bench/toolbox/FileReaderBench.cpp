// Decoding speed of the file reader against the ffmpeg command-line tool on
// the same file, in the same run: a 5-minute 24-bit / 96 kHz stereo FLAC,
// generated once per run. Both report x_realtime (seconds of audio decoded
// per second of wall time).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/FileURL.h"
#include "CorePlayer/records/TrackContext.h"
#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategy.h"
#include "support/audio/AudioFixtures.h"

extern char** environ;

namespace orvalis {
namespace {

constexpr int kRate = 96000;
constexpr double kSeconds = 300;

// The generated file in a folder of its own, removed at exit.
class BenchFile final {
 public:
  BenchFile()
      : dir_(std::filesystem::temp_directory_path() / ("orvalis-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "five-minutes-24-96.flac";
    const std::string error = test::writeAudioFile(path_, test::AudioFileKind::flac, musicLikeSignal());
    if (!error.empty()) std::fprintf(stderr, "cannot write the bench file: %s\n", error.c_str());
  }
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  // Music-like rather than noise (which FLAC cannot compress): a few
  // partials with a quiet noise floor, different on each channel.
  static test::PcmSignal musicLikeSignal() {
    const int64_t frames = int64_t(kSeconds * kRate);
    test::PcmSignal signal = test::makeSineSignal(kRate, 2, 24, frames, 220.0, 0.3);
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 2000.0);
    for (int64_t i = 0; i < frames; ++i) {
      for (int c = 0; c < 2; ++c) {
        const double partials = 0.1 * std::sin(2 * std::numbers::pi * 1375.0 * (c + 1) * double(i) / kRate) +
                                0.05 * std::sin(2 * std::numbers::pi * 5120.0 * double(i) / kRate);
        auto& s = signal.samples[size_t(i * 2 + c)];
        s = int32_t(std::lround(std::clamp(s + partials * 8388607.0 + noise(random), -8388608.0, 8388607.0)));
      }
    }
    return signal;
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

const std::filesystem::path& benchFile() {
  static const BenchFile file;
  return file.path();
}

void BM_ReaderDecodesFlac24_96IntoChunks(benchmark::State& state) {
  const auto context = std::make_shared<SimpleTrackContext>(fileURLFromPath(benchFile().string()));
  int64_t frames = 0;
  for (auto _ : state) {
    auto reader = CoreAudioFileIOStrategy::buildWithTrackContext(context, nullptr);
    if (!reader) {
      state.SkipWithError("cannot open the bench file");
      return;
    }
    reader->seek(0);
    while (auto chunk = reader->readChunk()) {
      frames += chunk->samples();
      benchmark::DoNotOptimize(chunk->buffer()[0]);
      chunk->dispose();
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(double(frames) / kRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderDecodesFlac24_96IntoChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The tool as Debian ships it (its decoder may use several threads), and
// held to one decoding thread as the reader is.
void BM_FfmpegToolDecodesFlac24_96ToNull(benchmark::State& state, bool oneThread) {
  const std::string input = benchFile().string();
  int64_t runs = 0;
  for (auto _ : state) {
    std::vector<const char*> argv = {"ffmpeg", "-nostdin", "-v", "quiet"};
    if (oneThread) argv.insert(argv.end(), {"-threads", "1"});
    argv.insert(argv.end(), {"-i", input.c_str(), "-f", "null", "-", nullptr});
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) !=
        0) {
      state.SkipWithError("ffmpeg is not installed");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    ++runs;
  }
  state.counters["x_realtime"] = benchmark::Counter(double(runs) * kSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_FfmpegToolDecodesFlac24_96ToNull, defaultThreads, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FfmpegToolDecodesFlac24_96ToNull, oneThread, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace orvalis

BENCHMARK_MAIN();
