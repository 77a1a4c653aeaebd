#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/AudioChunk.h"

namespace orvalis {
namespace {

// The chain's two sides over a small pool: a writer reads ahead into buffer
// after buffer, as the reading operation does, and a reader plays them in
// order, as the preout worker does, both without locks on the positions.
// Chunk sizes vary, so chunks that no longer fit are carried over to the next
// buffer. Every frame k holds (k, -k); each must arrive once and in order.
TEST(ChainBufferConcurrencyTest, EveryFrameArrivesOnceInOrder) {
  constexpr int64_t kTotalFrames = 300'000;
  auto pool = AudioChainBufferRepository::buildWithBufferBytes(16 * 4096);
  ASSERT_EQ(pool->bufferCount(), 3);

  std::mutex playLock;
  std::deque<std::shared_ptr<AudioChainBufferProxy>> playList;  // guarded by playLock
  std::atomic<bool> writerDone{false};

  std::thread writer([&] {
    int64_t next = 0;
    int step = 0;
    std::shared_ptr<AudioChainBufferProxy> current;
    std::shared_ptr<AudioChunk> pending;
    while (next < kTotalFrames || pending) {
      if (!current || current->buffer().isFull()) {
        current.reset();
        while (!(current = pool->popBuffer())) std::this_thread::yield();
        std::lock_guard guard(playLock);
        playList.push_back(current);
      }
      if (!pending) {
        const int64_t frames = std::min<int64_t>(1 + (step++ * 97) % 1500, kTotalFrames - next);
        pending = AudioChunk::buildWithSampleCapacity(frames);
        for (int64_t i = 0; i < frames; ++i) {
          pending->buffer()[2 * i] = double(next + i);
          pending->buffer()[2 * i + 1] = -double(next + i);
        }
        next += frames;
      }
      // Refused frames stay in `pending` for the next buffer.
      if (current->buffer().appendChunk(*pending)) {
        pending->dispose();
        pending.reset();
      }
    }
    current->buffer().markAsFull();
    current.reset();
    writerDone.store(true, std::memory_order_release);
  });

  int64_t expected = 0;
  int64_t firstWrong = 0;
  bool inOrder = true;
  // After a fault the reader goes on draining, so the writer can finish.
  for (;;) {
    std::shared_ptr<AudioChainBufferProxy> head;
    {
      std::lock_guard guard(playLock);
      if (!playList.empty()) head = playList.front();
    }
    if (!head) {
      if (writerDone.load(std::memory_order_acquire)) {
        std::lock_guard guard(playLock);
        if (playList.empty()) break;
      }
      std::this_thread::yield();
      continue;
    }
    const bool full = head->buffer().isFull();
    const uint64_t produced = head->producerPos();
    const uint64_t consumed = head->consumerPos();
    const auto* frames = reinterpret_cast<const double*>(head->consumerPtr());
    for (uint64_t i = 0; i < produced - consumed; ++i) {
      if (inOrder) firstWrong = expected;
      inOrder = inOrder && frames[2 * i] == double(expected) && frames[2 * i + 1] == -double(expected);
      ++expected;
    }
    head->setConsumerPos(produced);
    if (full) {
      // Full was seen before producerPos: nothing more comes into this one.
      std::lock_guard guard(playLock);
      playList.pop_front();
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_TRUE(inOrder) << "frame " << firstWrong << " out of place";
  EXPECT_EQ(expected, kTotalFrames);
  EXPECT_EQ(pool->freeBufferCount(), 3);
}

// Threads building and disposing chunks of a few sizes at once: no chunk
// may be handed to two users, which each one's own pattern would show.
TEST(AudioChunkConcurrencyTest, RecyclingNeverSharesAChunk) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clashes] {
      for (int r = 0; r < kRounds; ++r) {
        auto chunk = AudioChunk::buildWithSampleCapacity(64 * (1 + r % 3));
        const double mark = t * 1'000'000.0 + r;
        for (int64_t i = 0; i < chunk->samples() * 2; ++i) chunk->buffer()[i] = mark;
        std::this_thread::yield();
        for (int64_t i = 0; i < chunk->samples() * 2; ++i) {
          if (chunk->buffer()[i] != mark) {
            clashes.fetch_add(1);
            break;
          }
        }
        chunk->dispose();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LE(AudioChunk::recycleCacheCount(), AudioChunk::kRecycleCacheCapacity);
}

}  // namespace
}  // namespace orvalis
