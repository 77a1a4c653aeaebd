#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "CorePlayer/records/LockedMemory.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

constexpr int64_t kSmallBufferBytes = 64 * 1024;

// A small pool of its own: the process-wide one would map hundreds of MB.
class ChainBufferPoolTest : public ::testing::Test {
 protected:
  test::ScopedCapturingLogger log_;
  std::shared_ptr<AudioChainBufferRepository> pool_ =
      AudioChainBufferRepository::buildWithBufferBytes(kSmallBufferBytes);
};

TEST_F(ChainBufferPoolTest, LendsThreeBuffersThenNone) {
  ASSERT_EQ(pool_->bufferCount(), 3);
  std::vector<std::shared_ptr<AudioChainBufferProxy>> lent;
  std::set<uint8_t*> memory;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(pool_->hasFreeBuffer());
    auto proxy = pool_->popBuffer();
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->buffer().allocSize(), uint64_t(kSmallBufferBytes));
    EXPECT_EQ(proxy->buffer().maxPos(), uint64_t(kSmallBufferBytes / 16));
    memory.insert(proxy->buffer().buffer());
    lent.push_back(proxy);
  }
  EXPECT_EQ(memory.size(), 3u);
  EXPECT_FALSE(pool_->hasFreeBuffer());
  EXPECT_EQ(pool_->popBuffer(), nullptr);
}

TEST_F(ChainBufferPoolTest, EndOfTheLastHolderReturnsTheBufferToBePoppedNext) {
  auto first = pool_->popBuffer();
  auto second = pool_->popBuffer();
  ASSERT_NE(second, nullptr);
  AudioChainBuffer* const returned = &first->buffer();
  const std::string description = first->description();
  auto otherHolder = first;
  first.reset();
  EXPECT_EQ(pool_->freeBufferCount(), 1);  // still held
  otherHolder.reset();
  EXPECT_EQ(pool_->freeBufferCount(), 2);
  EXPECT_EQ(log_->count("Buffer Disposed: " + description), 1u);
  auto next = pool_->popBuffer();
  EXPECT_EQ(&next->buffer(), returned);
}

TEST_F(ChainBufferPoolTest, ReusedBufferStartsClean) {
  auto proxy = pool_->popBuffer();
  AudioChainBuffer* const used = &proxy->buffer();
  auto chunk = AudioChunk::buildWithSampleCapacity(1000);
  ASSERT_TRUE(proxy->buffer().appendChunk(*chunk));
  proxy->setConsumerPos(600);
  proxy->buffer().setUrl("file:///old.m4a");
  proxy->buffer().setStartingFrame(12345);
  proxy->buffer().markAsFull();
  proxy.reset();

  auto again = pool_->popBuffer();
  ASSERT_EQ(&again->buffer(), used);
  EXPECT_EQ(again->producerPos(), 0u);
  EXPECT_EQ(again->consumerPos(), 0u);
  EXPECT_EQ(again->consumerPtr(), again->buffer().buffer());
  EXPECT_EQ(again->buffer().startingFrame(), 0u);
  EXPECT_EQ(again->buffer().url(), "");
  EXPECT_EQ(again->buffer().maxPos(), uint64_t(kSmallBufferBytes / 16));
  EXPECT_FALSE(again->buffer().isFull());
  EXPECT_TRUE(again->buffer().isEmpty());
}

// Locked by the pool's thread, not by the caller: lent buffers and the
// free one to be lent next are resident, the other free ones are not.
TEST_F(ChainBufferPoolTest, LentBuffersAndTheNextToBeLentAreResident) {
  // Settled first: the pool's thread locking meanwhile would spoil the probe.
  pool_->waitUntilSettled();
  if (!test::lockingIsObservable()) GTEST_SKIP() << "locked memory cannot be observed here";
  constexpr long kBuffer = kSmallBufferBytes / 1024;
  // Of the pool, only the buffer to be lent first.
  const long base = test::lockedKiB() - kBuffer;
  auto a = pool_->popBuffer();
  auto b = pool_->popBuffer();
  pool_->waitUntilSettled();
  EXPECT_EQ(test::lockedKiB() - base, 3 * kBuffer);
  auto c = pool_->popBuffer();
  pool_->waitUntilSettled();
  EXPECT_EQ(test::lockedKiB() - base, 3 * kBuffer);
  c.reset();
  a.reset();
  pool_->waitUntilSettled();
  // b lent, a next to be lent, c unlocked.
  EXPECT_EQ(test::lockedKiB() - base, 2 * kBuffer);
  b.reset();
  pool_->waitUntilSettled();
  EXPECT_EQ(test::lockedKiB() - base, kBuffer);
}

// Pages of [memory, memory + bytes) in RAM.
size_t residentPages(const uint8_t* memory, size_t bytes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (mincore(const_cast<uint8_t*>(memory), bytes, in.data()) != 0) return size_t(-1);
  return size_t(std::count_if(in.begin(), in.end(), [](unsigned char v) { return (v & 1) != 0; }));
}

// A returned buffer that is not the next to be lent holds no memory; the
// next to be lent keeps its pages.
TEST_F(ChainBufferPoolTest, AReturnedBufferGivesItsPagesBack) {
  constexpr size_t kPages = kSmallBufferBytes / 4096;
  auto a = pool_->popBuffer();
  auto b = pool_->popBuffer();
  uint8_t* aMemory = a->buffer().buffer();
  uint8_t* bMemory = b->buffer().buffer();
  std::memset(aMemory, 1, kSmallBufferBytes);
  std::memset(bMemory, 1, kSmallBufferBytes);
  ASSERT_EQ(residentPages(bMemory, kSmallBufferBytes), kPages);
  b.reset();
  a.reset();  // next to be lent
  pool_->waitUntilSettled();
  EXPECT_EQ(residentPages(bMemory, kSmallBufferBytes), 0u);
  EXPECT_EQ(residentPages(aMemory, kSmallBufferBytes), kPages);
  // Lent again, it is whole and usable.
  auto again = pool_->popBuffer();
  auto other = pool_->popBuffer();
  ASSERT_NE(other, nullptr);
  std::memset(other->buffer().buffer(), 2, kSmallBufferBytes);
  EXPECT_EQ(other->buffer().buffer()[kSmallBufferBytes - 1], 2);
}

// Of a lent buffer, what is written and not yet read is resident, and a
// little ahead of the writer; behind the reader the pages go back, and a
// returned buffer keeps only the first part it will be written from next.
// (Where locking cannot be seen, as under AddressSanitizer, the part ahead
// may not be faulted in: it is only checked where locking shows.)
TEST(ChainBufferResidency, FollowsWhatIsBuffered) {
  constexpr size_t kStep = 64 * 1024, kAhead = 2 * kStep, kBytes = 16 * kStep;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const auto pages = [&](size_t bytes) { return bytes / page; };
  auto pool = AudioChainBufferRepository::buildWithBufferBytes(kBytes, 2, kStep, kAhead);
  // Written through chunks, as the reading operation does.
  auto chunk = AudioChunk::buildWithRawCapacity(int64_t(kStep));
  std::memset(chunk->rawBuffer(), 7, kStep);
  pool->waitUntilSettled();
  // Only now: the pool's thread locking meanwhile would spoil the probe.
  const bool locks = test::lockingIsObservable();
  const long base = test::lockedKiB();
  auto lent = pool->popBuffer();
  uint8_t* memory = lent->buffer().buffer();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(lent->buffer().appendChunk(*chunk));
  pool->waitUntilSettled();
  EXPECT_EQ(residentPages(memory, 4 * kStep), pages(4 * kStep));
  EXPECT_EQ(residentPages(memory + 4 * kStep + kAhead, kBytes - 4 * kStep - kAhead), 0u);
  if (locks) {
    EXPECT_EQ(residentPages(memory + 4 * kStep, kAhead), pages(kAhead));
    // The other buffer, next to be lent, had its first part locked already.
    EXPECT_EQ(test::lockedKiB() - base, long(4 * kStep + kAhead) / 1024);
  }

  // The reader three and a half steps in: three steps go back.
  lent->setConsumerPos(uint64_t(7 * kStep / 2 / 16));
  pool->waitUntilSettled();
  EXPECT_EQ(residentPages(memory, 3 * kStep), 0u);
  EXPECT_EQ(residentPages(memory + 3 * kStep, kStep), pages(kStep));
  EXPECT_EQ(memory[7 * kStep / 2], 7);
  if (locks) {
    EXPECT_EQ(test::lockedKiB() - base, long(kStep + kAhead) / 1024);
  }

  // Written on, the resident part moves along with the writer.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(lent->buffer().appendChunk(*chunk));
  pool->waitUntilSettled();
  EXPECT_EQ(residentPages(memory + 3 * kStep, 7 * kStep), pages(7 * kStep));
  EXPECT_EQ(residentPages(memory + 10 * kStep + kAhead, kBytes - 10 * kStep - kAhead), 0u);
  if (locks) {
    EXPECT_EQ(test::lockedKiB() - base, long(7 * kStep + kAhead) / 1024);
  }

  // Marked full, it takes no more frames: once the pool looks again (the
  // reader two steps on), the part ahead of its end goes back too.
  lent->buffer().markAsFull();
  lent->setConsumerPos(uint64_t(11 * kStep / 2 / 16));
  pool->waitUntilSettled();
  EXPECT_EQ(residentPages(memory + 10 * kStep, kBytes - 10 * kStep), 0u);
  EXPECT_EQ(residentPages(memory + 5 * kStep, 5 * kStep), pages(5 * kStep));
  if (locks) {
    EXPECT_EQ(test::lockedKiB() - base, long(5 * kStep) / 1024);
  }

  // Returned, it is the next to be lent: only its first part stays, and
  // the other buffer gives its part back.
  lent.reset();
  pool->waitUntilSettled();
  EXPECT_EQ(residentPages(memory + kAhead, kBytes - kAhead), 0u);
  if (locks) {
    EXPECT_EQ(test::lockedKiB() - base, 0);
  }
  auto again = pool->popBuffer();
  ASSERT_EQ(again->buffer().buffer(), memory);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(again->buffer().appendChunk(*chunk));
  EXPECT_EQ(memory[kBytes - 1], 7);
}

TEST_F(ChainBufferPoolTest, ProxyOverForeignBufferIsConfiguredAndOnlyReset) {
  EXPECT_EQ(AudioChainBufferProxy::buildWithBuffer(nullptr), nullptr);
  std::vector<uint8_t> memory(1600);
  auto buffer = AudioChainBuffer::bufferOfSize(memory.size(), memory.data());
  auto proxy = AudioChainBufferProxy::buildWithBuffer(buffer);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->buffer().maxPos(), 100u);
  proxy.reset();
  EXPECT_EQ(buffer->maxPos(), 0u);
  EXPECT_EQ(pool_->freeBufferCount(), 3);
}

TEST_F(ChainBufferPoolTest, PushIgnoresNullForeignAndAlreadyFreeBuffers) {
  auto proxy = pool_->popBuffer();
  std::shared_ptr<AudioChainBuffer> lent(proxy, &proxy->buffer());
  pool_->pushBuffer(nullptr);
  std::vector<uint8_t> memory(1600);
  pool_->pushBuffer(AudioChainBuffer::bufferOfSize(memory.size(), memory.data()));
  EXPECT_EQ(pool_->freeBufferCount(), 2);

  auto other = pool_->popBuffer();
  std::shared_ptr<AudioChainBuffer> free(other, &other->buffer());
  other.reset();
  free.reset();
  EXPECT_EQ(pool_->freeBufferCount(), 2);
  // A second return of a buffer already free must not let it be lent twice.
  auto a = pool_->popBuffer();
  pool_->pushBuffer(std::shared_ptr<AudioChainBuffer>(a, &a->buffer()));
  pool_->pushBuffer(std::shared_ptr<AudioChainBuffer>(a, &a->buffer()));
  EXPECT_EQ(pool_->freeBufferCount(), 2);
}

TEST_F(ChainBufferPoolTest, LentProxiesKeepTheirPoolAlive) {
  auto proxy = pool_->popBuffer();
  std::weak_ptr<AudioChainBufferRepository> pool = pool_;
  pool_.reset();
  EXPECT_FALSE(pool.expired());
  // The memory is still mapped and writable.
  std::memset(proxy->buffer().buffer(), 0x11, size_t(kSmallBufferBytes));
  proxy.reset();
  EXPECT_TRUE(pool.expired());
}

TEST(ChainBufferPoolSizeTest, BufferBytesFollowTheBufferSizeSetting) {
  struct Case {
    int64_t bufferSize;
    int64_t bytes;
  };
  const Case cases[] = {{256, 178'956'970}, {32, 22'369'621}, {16, 11'184'810}, {2048, 1'431'655'765}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    EXPECT_EQ(AudioChainBufferRepository::bufferBytesForBufferSize(c.bufferSize), c.bytes);
  }
  EXPECT_EQ(178'956'970 / 16, 11'184'810);
}

TEST(ChainBufferPoolSizeTest, UnusableBufferSizeFallsBackToTheDefaultAndIsLogged) {
  // 1 and 15 make buffers smaller than one reading chunk and a flush.
  for (int64_t bad : {int64_t(0), int64_t(-4), int64_t(1), int64_t(15), std::numeric_limits<int64_t>::max(),
                      std::numeric_limits<int64_t>::max() / 2'097'152 + 1}) {
    SCOPED_TRACE(bad);
    test::ScopedCapturingLogger log;
    EXPECT_EQ(AudioChainBufferRepository::bufferBytesForBufferSize(bad), 178'956'970);
    EXPECT_EQ(log->count("Invalid _BufferSize"), 1u);
  }
}

// 10^9 asks for buffers of 699 TB, which cannot be mapped: the pool falls
// back (here to small buffers, standing for the default) and says so.
TEST(ChainBufferPoolSizeTest, ABufferSizeThatCannotBeMappedFallsBack) {
  test::ScopedCapturingLogger log;
  const auto pool = AudioChainBufferRepository::buildForBufferSize(1'000'000'000, kSmallBufferBytes);
  EXPECT_EQ(pool->bufferCount(), 3);
  EXPECT_EQ(pool->bufferBytes(), kSmallBufferBytes);
  EXPECT_EQ(log->count("Invalid _BufferSize 1000000000, using 256"), 1u);
  EXPECT_NE(pool->popBuffer(), nullptr);
}

TEST(ChainBufferPoolSizeTest, BufferWithoutMemoryIsNeverLent) {
  for (int64_t bytes : {int64_t(1) << 62, int64_t(0), int64_t(-16)}) {
    SCOPED_TRACE(bytes);
    test::ScopedCapturingLogger log;
    auto pool = AudioChainBufferRepository::buildWithBufferBytes(bytes);
    EXPECT_EQ(pool->bufferCount(), 0);
    EXPECT_FALSE(pool->hasFreeBuffer());
    EXPECT_EQ(pool->popBuffer(), nullptr);
    EXPECT_EQ(log->count("Chain buffer memory could not be mapped"), 3u);
  }
}

// The only case that touches the process-wide pool: it sets a small
// "_BufferSize" before the pool's first use.
TEST(ChainBufferPoolSizeTest, ProcessPoolReadsBufferSizeOnce) {
  test::ScopedTestSettings settings;
  CorePlayerPreferences::instance().registerDefaults();
  settings->commitDefaults();
  CorePlayerPreferences::instance().setBufferSize(16);
  AudioChainBufferRepository& pool = AudioChainBufferRepository::instance();
  EXPECT_EQ(pool.bufferBytes(), 11'184'810);
  EXPECT_EQ(pool.bufferCount(), 3);
  CorePlayerPreferences::instance().setBufferSize(32);
  EXPECT_EQ(&AudioChainBufferRepository::instance(), &pool);
  EXPECT_EQ(AudioChainBufferRepository::instance().bufferBytes(), 11'184'810);
  auto proxy = pool.popBuffer();
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->buffer().maxPos(), uint64_t(11'184'810 / 16));
}

}  // namespace
}  // namespace orvalis
