// What a simulated device's I/O thread writes to a sink is handed to another
// thread: the writer never allocates, and nothing written is lost or reordered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "platform/hal/simulated/AudioSink.h"
#include "platform/hal/simulated/SimulatedDeviceSet.h"
#include "support/TestSupport.h"

namespace {

// Allocations made by a thread that has raised the flag.
thread_local bool countAllocations = false;
std::atomic<uint64_t> allocations{0};

}  // namespace

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (countAllocations) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace orvalis {
namespace {

// 32 MiB: past the sizes at which a growing vector would reallocate 8 and 16 MiB.
constexpr size_t kTotal = size_t(32) << 20;
constexpr size_t kCycle = 4096;  // 512 frames of 32-bit stereo

// Writes kTotal bytes in cycles on a thread of its own, at about 16 MB a
// second (more than a 192-kHz device of 8-byte frames at 8 times real
// time), in two formats.
uint64_t writeLikeADevice(AudioSink& sink) {
  uint64_t made = 0;
  std::thread writer([&] {
    const auto a = makeLinearPCMFormat(32, 4, false, true, 2, 192000);
    const auto b = makeLinearPCMFormat(24, 4, false, false, 2, 96000);
    std::vector<uint8_t> cycle(kCycle);
    countAllocations = true;
    sink.begin(a);
    for (size_t at = 0; at < kTotal; at += kCycle) {
      if (at == kTotal / 2) sink.begin(b);
      for (size_t i = 0; i < kCycle; ++i) cycle[i] = uint8_t((at + i) * 131 >> 8);
      sink.write(cycle.data(), cycle.size());
      if ((at / kCycle) % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sink.end();
    countAllocations = false;
    made = allocations.exchange(0);
  });
  writer.join();
  return made;
}

TEST(AudioSinkFeedTest, TheWriterNeverAllocatesAndEveryByteArrivesInOrder) {
  MemorySink sink(size_t(1) << 30);
  EXPECT_EQ(writeLikeADevice(sink), 0u);
  EXPECT_EQ(sink.droppedBytes(), 0u);
  const auto segments = sink.segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].format.mSampleRate, 192000);
  EXPECT_EQ(segments[1].format.mSampleRate, 96000);
  size_t at = 0;
  bool same = true;
  for (const auto& segment : segments) {
    EXPECT_EQ(segment.bytes.size(), kTotal / 2);
    for (uint8_t byte : segment.bytes) same = same && byte == uint8_t(at++ * 131 >> 8);
  }
  EXPECT_TRUE(same);
}

TEST(AudioSinkFeedTest, AWavFileIsWrittenOffTheWritersThread) {
  test::TempDir dir;
  {
    WavFileSink sink(dir / "take.wav");
    EXPECT_EQ(writeLikeADevice(sink), 0u);
    EXPECT_TRUE(sink.ok());
    ASSERT_EQ(sink.files().size(), 2u);
  }
  // The second format (24 valid bits high in 32) carries a layout note.
  const auto a = makeLinearPCMFormat(32, 4, false, true, 2, 192000);
  const auto b = makeLinearPCMFormat(24, 4, false, false, 2, 96000);
  EXPECT_EQ(std::filesystem::file_size(dir / "take.wav"), wavHeader(a, 0).size() + kTotal / 2);
  EXPECT_EQ(std::filesystem::file_size(dir / "take-2.wav"), wavHeader(b, 0).size() + kTotal / 2);
}

// Bytes written just now are seen by a reader before their block is full,
// and clear() forgets them.
TEST(AudioSinkFeedTest, AReaderSeesTheBytesOfTheBlockBeingWritten) {
  MemorySink sink;
  const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  sink.begin(makeLinearPCMFormat(16, 2, false, true, 2, 44100));
  sink.write(bytes, 6);
  EXPECT_EQ(sink.bytes(), std::vector<uint8_t>(bytes, bytes + 6));
  sink.clear();
  EXPECT_TRUE(sink.bytes().empty());
  sink.write(bytes, 2);
  EXPECT_EQ(sink.bytes(), std::vector<uint8_t>(bytes, bytes + 2));
  ASSERT_EQ(sink.segments().size(), 1u);
}

}  // namespace
}  // namespace orvalis
