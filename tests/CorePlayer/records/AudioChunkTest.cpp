#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/LockedMemory.h"
#include "CorePlayer/records/PageMemory.h"
#include "support/CapturingLogger.h"

namespace orvalis {
namespace {

// Every case starts and ends with an empty recycling cache.
class AudioChunkTest : public ::testing::Test {
 protected:
  void SetUp() override { AudioChunk::clearRecycleCache(); }
  void TearDown() override { AudioChunk::clearRecycleCache(); }
};

TEST_F(AudioChunkTest, BuildsPageAlignedChunksOfTheRequestedSize) {
  auto chunk = AudioChunk::buildWithSampleCapacity(100);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->allocSize(), 1600);
  EXPECT_EQ(chunk->bufferSize(), 1600);
  EXPECT_EQ(chunk->samples(), 100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk->rawBuffer()) % uintptr_t(sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_EQ(static_cast<void*>(chunk->buffer()), static_cast<void*>(chunk->rawBuffer()));
  // The whole capacity is writable.
  std::memset(chunk->rawBuffer(), 0xA5, 1600);

  auto odd = AudioChunk::buildWithRawCapacity(170);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->samples(), 10);
  EXPECT_EQ(odd->bufferSize(), 170);

  auto empty = AudioChunk::buildWithSampleCapacity(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->samples(), 0);
  EXPECT_NE(empty->rawBuffer(), nullptr);
}

TEST_F(AudioChunkTest, RefusesSizesThatCannotBeMapped) {
  EXPECT_EQ(AudioChunk::buildWithRawCapacity(-1), nullptr);
  EXPECT_EQ(AudioChunk::buildWithSampleCapacity(-1), nullptr);
  EXPECT_EQ(AudioChunk::buildWithSampleCapacity(std::numeric_limits<int64_t>::max() / 8), nullptr);
  EXPECT_EQ(AudioChunk::buildWithRawCapacity(int64_t(1) << 62), nullptr);
}

TEST_F(AudioChunkTest, TruncationAndRestoreKeepSamplesAndBytesInStep) {
  auto chunk = AudioChunk::buildWithSampleCapacity(64);
  ASSERT_NE(chunk, nullptr);
  chunk->truncateToSamples(10);
  EXPECT_EQ(chunk->samples(), 10);
  EXPECT_EQ(chunk->bufferSize(), 160);
  chunk->truncateToCapacity(170);
  EXPECT_EQ(chunk->samples(), 10);
  EXPECT_EQ(chunk->bufferSize(), 170);
  chunk->restoreCapacity();
  EXPECT_EQ(chunk->samples(), 64);
  EXPECT_EQ(chunk->bufferSize(), 1024);
  EXPECT_EQ(chunk->allocSize(), 1024);
}

TEST_F(AudioChunkTest, CopyTakesOnlyTheFramesInUse) {
  auto chunk = AudioChunk::buildWithSampleCapacity(100);
  ASSERT_NE(chunk, nullptr);
  for (int i = 0; i < 200; ++i) chunk->buffer()[i] = i * 0.25 - 3;
  chunk->truncateToSamples(10);
  auto copy = chunk->copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->rawBuffer(), chunk->rawBuffer());
  EXPECT_EQ(copy->samples(), 10);
  EXPECT_EQ(copy->bufferSize(), 160);
  EXPECT_EQ(copy->allocSize(), 160);
  EXPECT_EQ(std::memcmp(copy->rawBuffer(), chunk->rawBuffer(), 160), 0);
}

TEST_F(AudioChunkTest, DisposedChunkComesBackForItsExactSizeOnly) {
  auto large = AudioChunk::buildWithSampleCapacity(200);
  ASSERT_NE(large, nullptr);
  AudioChunk* const cached = large.get();
  large->dispose();
  large.reset();

  auto smaller = AudioChunk::buildWithSampleCapacity(100);
  ASSERT_NE(smaller, nullptr);
  EXPECT_NE(smaller.get(), cached);
  EXPECT_EQ(smaller->allocSize(), 1600);
  EXPECT_EQ(AudioChunk::recycleCacheCount(), 1);

  auto same = AudioChunk::buildWithSampleCapacity(200);
  EXPECT_EQ(same.get(), cached);
  EXPECT_EQ(AudioChunk::recycleCacheCount(), 0);
}

TEST_F(AudioChunkTest, TruncatedChunkIsFoundByItsTruncatedSizeAndComesBackTruncated) {
  auto chunk = AudioChunk::buildWithSampleCapacity(100);
  ASSERT_NE(chunk, nullptr);
  AudioChunk* const cached = chunk.get();
  chunk->truncateToSamples(40);
  chunk->dispose();
  chunk.reset();

  auto byAllocSize = AudioChunk::buildWithSampleCapacity(100);
  EXPECT_NE(byAllocSize.get(), cached);

  auto byTruncatedSize = AudioChunk::buildWithSampleCapacity(40);
  ASSERT_EQ(byTruncatedSize.get(), cached);
  EXPECT_EQ(byTruncatedSize->samples(), 40);
  EXPECT_EQ(byTruncatedSize->bufferSize(), 640);
  EXPECT_EQ(byTruncatedSize->allocSize(), 1600);
}

TEST_F(AudioChunkTest, SixthDisposalDropsTheOldestCachedChunk) {
  std::vector<std::weak_ptr<AudioChunk>> disposed;
  for (int i = 1; i <= 6; ++i) {
    auto chunk = AudioChunk::buildWithSampleCapacity(i * 16);
    ASSERT_NE(chunk, nullptr);
    chunk->dispose();
    disposed.push_back(chunk);
  }
  EXPECT_EQ(AudioChunk::recycleCacheCount(), 5);
  // The cache held the only reference to the oldest: it is unmapped.
  EXPECT_TRUE(disposed[0].expired());
  for (int i = 2; i <= 6; ++i) {
    SCOPED_TRACE(i);
    auto chunk = AudioChunk::buildWithSampleCapacity(i * 16);
    EXPECT_EQ(chunk, disposed[size_t(i - 1)].lock());
  }
}

TEST_F(AudioChunkTest, ChunksOfOneSizeComeBackOldestFirst) {
  auto first = AudioChunk::buildWithSampleCapacity(32);
  auto second = AudioChunk::buildWithSampleCapacity(32);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  first->dispose();
  second->dispose();
  EXPECT_EQ(AudioChunk::buildWithSampleCapacity(32), first);
  EXPECT_EQ(AudioChunk::buildWithSampleCapacity(32), second);
}

TEST_F(AudioChunkTest, DisposingTwiceDoesNotLendOneChunkToTwoBuilders) {
  auto chunk = AudioChunk::buildWithSampleCapacity(32);
  ASSERT_NE(chunk, nullptr);
  chunk->dispose();
  chunk->dispose();
  EXPECT_EQ(AudioChunk::recycleCacheCount(), 1);
  auto a = AudioChunk::buildWithSampleCapacity(32);
  auto b = AudioChunk::buildWithSampleCapacity(32);
  EXPECT_EQ(a, chunk);
  EXPECT_NE(b, chunk);
}

// Recycled chunks stay locked, so a build from the cache locks nothing
// anew; memory leaves only with chunks dropped from the cache.
TEST_F(AudioChunkTest, RecycledMemoryStaysResidentUntilDroppedFromTheCache) {
  if (!test::lockingIsObservable()) GTEST_SKIP() << "locked memory cannot be observed here";
  const long before = test::lockedKiB();
  auto chunk = AudioChunk::buildWithRawCapacity(1 << 20);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(test::lockedKiB() - before, 1024);
  chunk->dispose();
  EXPECT_EQ(test::lockedKiB() - before, 1024);
  auto again = AudioChunk::buildWithRawCapacity(1 << 20);
  EXPECT_EQ(again, chunk);
  EXPECT_EQ(test::lockedKiB() - before, 1024);
  again->dispose();
  chunk.reset();
  again.reset();
  AudioChunk::clearRecycleCache();
  EXPECT_EQ(test::lockedKiB(), before);
}

// A scratch set serves the builds of the thread it is installed on from its
// own locked chunks, sized to each request, and takes them back still
// locked; requests it cannot serve (too large, none free) take the ordinary
// path, and other threads never see it.
TEST_F(AudioChunkTest, ScratchSetLendsItsLockedChunksToItsThreadOnly) {
  constexpr int64_t kRoom = 64 * 1024;
  const auto scratch = AudioChunkScratch::make(2, kRoom);
  ASSERT_NE(scratch, nullptr);
  const long before = test::lockedKiB();
  std::shared_ptr<AudioChunk> a, b, c, big, elsewhere;
  {
    const AudioChunkScratch::Scope scope(scratch);
    a = AudioChunk::buildWithSampleCapacity(1000);
    b = AudioChunk::buildWithRawCapacity(kRoom);
    c = AudioChunk::buildWithSampleCapacity(10);  // none free
    std::thread([&] { elsewhere = AudioChunk::buildWithSampleCapacity(10); }).join();
    EXPECT_EQ(scratch->freeCount(), 0);
    a->dispose();
    a->dispose();                                       // a second dispose must not lend it twice
    big = AudioChunk::buildWithRawCapacity(kRoom + 1);  // too large
    EXPECT_EQ(scratch->freeCount(), 1);
  }
  EXPECT_EQ(a->samples(), 1000);
  EXPECT_EQ(a->allocSize(), 1000 * 16);
  EXPECT_EQ(b->bufferSize(), kRoom);
  EXPECT_EQ(scratch->misses(), 2u);
  // The ordinary chunks are not the set's: disposed, they go to the cache.
  for (const auto& chunk : {c, big, elsewhere}) chunk->dispose();
  EXPECT_EQ(AudioChunk::recycleCacheCount(), 3);
  EXPECT_EQ(scratch->freeCount(), 1);
  // Cached chunks stay locked until they leave the cache.
  c.reset();
  big.reset();
  elsewhere.reset();
  AudioChunk::clearRecycleCache();
  if (test::lockingIsObservable()) {
    // The set stays locked in use and at rest.
    EXPECT_EQ(test::lockedKiB(), before);
    b->dispose();
    EXPECT_EQ(test::lockedKiB(), before);
  }
  // Without a Scope the set lends nothing.
  const auto plain = AudioChunk::buildWithSampleCapacity(1000);
  EXPECT_NE(plain, a);
}

TEST_F(AudioChunkTest, ScratchChunkOutlivingItsSetIsSimplyReleased) {
  auto scratch = AudioChunkScratch::make(1, 4096);
  ASSERT_NE(scratch, nullptr);
  std::shared_ptr<AudioChunk> chunk;
  {
    const AudioChunkScratch::Scope scope(scratch);
    chunk = AudioChunk::buildWithRawCapacity(4096);
  }
  scratch.reset();
  chunk->dispose();
  EXPECT_EQ(AudioChunk::recycleCacheCount(), 0);
}

// Locking fails for an unprivileged process with RLIMIT_MEMLOCK 0. That is
// provoked in a child process (giving up the right to lock cannot be undone)
// and reported through its exit status: 0 when the failure was logged exactly
// once over several failing locks, 3 when locking could not be made to fail.
int runLockFailureChild() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  syscall(SYS_capset, &header, data);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_MEMLOCK, &none);
  void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return 4;
  if (mlock(probe, 4096) == 0) return 3;

  test::ScopedCapturingLogger log;
  for (int i = 1; i <= 3; ++i) {
    auto chunk = AudioChunk::buildWithSampleCapacity(1024 * i);
    if (!chunk) return 5;
    // Memory that could not be locked is still good memory.
    std::memset(chunk->rawBuffer(), 1, size_t(chunk->allocSize()));
  }
  if (!PageMemory::lockHasFailed()) return 6;
  if (log->count("Could not lock") != 1) return 7;
  if (!log->contains("RLIMIT_MEMLOCK")) return 8;
  return 0;
}

TEST_F(AudioChunkTest, FailedLockIsIgnoredButLoggedOncePerProcess) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(runLockFailureChild());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "locking cannot be made to fail here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvalis
