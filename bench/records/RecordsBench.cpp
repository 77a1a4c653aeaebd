// Costs of the audio records: recycling chunks against fresh mappings,
// appending to a chain buffer against a plain memcpy, and the resident memory
// of the chain-buffer pool.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/AudioChunk.h"

namespace orvalis {
namespace {

constexpr int64_t kSecondFrames = 44'100;
constexpr int64_t kSecondBytes = kSecondFrames * 16;

// Build and dispose of a one-second chunk whose size sits in the cache: no
// mapping, only the lock and unlock of its pages.
void BM_ChunkRecycled(benchmark::State& state) {
  AudioChunk::clearRecycleCache();
  AudioChunk::buildWithSampleCapacity(kSecondFrames)->dispose();
  for (auto _ : state) {
    auto chunk = AudioChunk::buildWithSampleCapacity(kSecondFrames);
    benchmark::DoNotOptimize(chunk->rawBuffer());
    chunk->dispose();
  }
  AudioChunk::clearRecycleCache();
}
BENCHMARK(BM_ChunkRecycled);

// The same chunk mapped afresh each time (map, lock, which faults the pages
// in, and unmap at the end).
void BM_ChunkFreshMapping(benchmark::State& state) {
  AudioChunk::clearRecycleCache();
  for (auto _ : state) {
    auto chunk = AudioChunk::buildWithSampleCapacity(kSecondFrames);
    benchmark::DoNotOptimize(chunk->rawBuffer());
  }
}
BENCHMARK(BM_ChunkFreshMapping);

// Appending one-second chunks to a 64 MB chain buffer, starting over when it
// is full, against memcpy of the same chunks to the same places.
constexpr int64_t kChainBufferBytes = 64 << 20;

void BM_AppendChunk(benchmark::State& state) {
  auto pool = AudioChainBufferRepository::buildWithBufferBytes(kChainBufferBytes, 1);
  auto proxy = pool->popBuffer();
  auto chunk = AudioChunk::buildWithSampleCapacity(kSecondFrames);
  std::memset(chunk->rawBuffer(), 0x3C, size_t(kSecondBytes));
  AudioChainBuffer& buffer = proxy->buffer();
  for (auto _ : state) {
    if (!buffer.appendChunk(*chunk) || buffer.isFull()) buffer.configure();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSecondBytes);
}
BENCHMARK(BM_AppendChunk);

void BM_MemcpySameSize(benchmark::State& state) {
  auto pool = AudioChainBufferRepository::buildWithBufferBytes(kChainBufferBytes, 1);
  auto proxy = pool->popBuffer();
  auto chunk = AudioChunk::buildWithSampleCapacity(kSecondFrames);
  std::memset(chunk->rawBuffer(), 0x3C, size_t(kSecondBytes));
  uint8_t* const destination = proxy->buffer().buffer();
  const int64_t slots = kChainBufferBytes / kSecondBytes;
  int64_t slot = 0;
  for (auto _ : state) {
    std::memcpy(destination + slot * kSecondBytes, chunk->rawBuffer(), size_t(kSecondBytes));
    benchmark::ClobberMemory();
    // The same walk as appendChunk: it starts over one chunk before the end.
    if (++slot >= slots - 1) slot = 0;
  }
  state.SetBytesProcessed(state.iterations() * kSecondBytes);
}
BENCHMARK(BM_MemcpySameSize);

long peakRssKiB() {
  FILE* status = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  if (status) std::fclose(status);
  return kib;
}

// Peak RSS of a fresh process (a child, so each size starts from nothing):
// before the pool, after creating it, and after lending all three buffers,
// each of which then has only its first part resident, ahead of a writer.
void BM_PoolPeakRss(benchmark::State& state) {
  const int64_t bufferSize = state.range(0);
  long measured[4] = {-1, -1, -1, -1};
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      long out[4];
      out[0] = peakRssKiB();
      auto pool = AudioChainBufferRepository::buildWithBufferBytes(
          AudioChainBufferRepository::bufferBytesForBufferSize(bufferSize));
      out[1] = peakRssKiB();
      std::vector<std::shared_ptr<AudioChainBufferProxy>> lent;
      while (auto proxy = pool->popBuffer()) lent.push_back(proxy);
      out[2] = peakRssKiB();
      out[3] = static_cast<long>(lent.size());
      const bool ok = write(fds[1], out, sizeof out) == sizeof out;
      _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    if (read(fds[0], measured, sizeof measured) != sizeof measured) state.SkipWithError("child");
    close(fds[0]);
    waitpid(child, nullptr, 0);
  }
  const double configuredMB =
      3.0 * double(AudioChainBufferRepository::bufferBytesForBufferSize(bufferSize)) / 1e6;
  state.counters["configured_MB"] = configuredMB;
  state.counters["rss_before_MB"] = double(measured[0]) * 1024 / 1e6;
  state.counters["rss_created_MB"] = double(measured[1]) * 1024 / 1e6;
  state.counters["rss_lent_MB"] = double(measured[2]) * 1024 / 1e6;
  state.counters["lent"] = double(measured[3]);
}
BENCHMARK(BM_PoolPeakRss)->Arg(256)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

long rssKiB() {
  FILE* status = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  if (status) std::fclose(status);
  return kib;
}

// Current RSS as the default-size pool's buffers are lent and filled one
// by one, and after all are back: a returned buffer gives its memory back,
// but for the first part of the one to be lent next, kept ahead of need.
void BM_PoolRssAfterReturn(benchmark::State& state) {
  long before = -1, filled[3] = {-1, -1, -1}, returned = -1;
  for (auto _ : state) {
    auto pool =
        AudioChainBufferRepository::buildWithBufferBytes(AudioChainBufferRepository::defaultBufferBytes());
    pool->waitUntilSettled();
    before = rssKiB();
    std::vector<std::shared_ptr<AudioChainBufferProxy>> lent;
    for (int i = 0; i < 3; ++i) {
      auto proxy = pool->popBuffer();
      if (!proxy) break;
      std::memset(proxy->buffer().buffer(), 0x3C, proxy->buffer().allocSize());
      lent.push_back(std::move(proxy));
      pool->waitUntilSettled();
      filled[i] = rssKiB();
    }
    lent.clear();
    pool->waitUntilSettled();
    returned = rssKiB();
  }
  const auto mb = [](long kib) { return double(kib) * 1024 / 1e6; };
  state.counters["buffer_MB"] = double(AudioChainBufferRepository::defaultBufferBytes()) / 1e6;
  state.counters["rss_before_MB"] = mb(before);
  state.counters["rss_1_filled_MB"] = mb(filled[0]);
  state.counters["rss_2_filled_MB"] = mb(filled[1]);
  state.counters["rss_3_filled_MB"] = mb(filled[2]);
  state.counters["rss_all_back_MB"] = mb(returned);
}
BENCHMARK(BM_PoolRssAfterReturn)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvalis

BENCHMARK_MAIN();
