/*
 * Checks how a buffer over memory supplied by its caller takes in chunks and tracks its frame
 * positions. The fixture's make() fills the memory with a guard byte and calls configure(), which
 * sets maxPos from the byte size; appendChunk() then copies frames in at producerPos and advances
 * it, while setConsumerPos() moves the read pointer. A full buffer has its maxPos lowered to
 * producerPos. Chunks hold consecutive numbers, so the raw memory shows both what was copied and
 * what was left alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CorePlayer/records/AudioChainBuffer.h"
#include "CorePlayer/records/AudioChunk.h"

namespace orvalis {
namespace {

// Two interleaved doubles of 8 bytes. Positions count frames, whereas allocSize() and the memory
// count bytes.
constexpr uint64_t kFrameBytes = 16;

// A buffer over heap memory with room for `frames` frames and a guard region
// behind it, so a copy past maxPos shows.
class ChainBufferFixture : public ::testing::Test {
 protected:
  // The memory must be filled before its address is taken, since assign() may reallocate; each
  // call therefore builds a new buffer too. The buffer is told of `frames` frames only, not of the
  // guard region.
  void make(uint64_t frames) {
    memory_.assign((frames + kGuardFrames) * kFrameBytes, kGuard);
    buffer_ = AudioChainBuffer::bufferOfSize(frames * kFrameBytes, memory_.data());
    buffer_->configure();
  }

  // Samples count up by one from `first`, two to a frame: chunk(2, 6) holds 6, 7, 8, 9.
  static std::shared_ptr<AudioChunk> chunk(int64_t frames, double first = 0) {
    auto c = AudioChunk::buildWithSampleCapacity(frames);
    for (int64_t i = 0; i < frames * 2; ++i) c->buffer()[i] = first + double(i);
    return c;
  }

  bool untouchedFrom(uint64_t frame) const {
    for (size_t i = frame * kFrameBytes; i < memory_.size(); ++i) {
      if (memory_[i] != kGuard) return false;
    }
    return true;
  }

  static constexpr uint64_t kGuardFrames = 64;
  static constexpr uint8_t kGuard = 0xCD;
  std::vector<uint8_t> memory_;
  std::shared_ptr<AudioChainBuffer> buffer_;
};

TEST_F(ChainBufferFixture, NewBufferHasOnlyItsMemory) {
  uint8_t memory[64];
  auto b = AudioChainBuffer::bufferOfSize(sizeof memory, memory);
  EXPECT_EQ(b->buffer(), memory);
  EXPECT_EQ(b->allocSize(), sizeof memory);
  EXPECT_EQ(b->maxPos(), 0u);
  EXPECT_EQ(b->producerPos(), 0u);
  EXPECT_EQ(b->consumerPos(), 0u);
  EXPECT_EQ(b->url(), "");
  EXPECT_TRUE(b->isEmpty());
  b->configure();
  // 64 bytes / 16 per frame.
  EXPECT_EQ(b->maxPos(), 4u);
  EXPECT_FALSE(b->isFull());
}

struct AppendCase {
  const char* name;
  uint64_t capacity;
  std::vector<int64_t> chunks;
  std::vector<bool> appended;
  uint64_t producerPos;
  uint64_t maxPos;
  bool full;
};

// The room left after a copy is compared with the chunk just copied: 1000 into 2500 leaves 1500,
// enough for another, but the second leaves 500, so maxPos drops to 2000. A refused chunk also
// marks the buffer full: 1200 exceeds the 1100 left after 1000 and 400.
TEST_F(ChainBufferFixture, AppendMarksFullWhenAnotherChunkOfTheSameSizeWouldNotFit) {
  const AppendCase cases[] = {
      {"one of 1000 into 2500 leaves 1500", 2500, {1000}, {true}, 1000, 2500, false},
      {"two of 1000 into 2500 leave 500", 2500, {1000, 1000}, {true, true}, 2000, 2000, true},
      {"a third after full is refused", 2500, {1000, 1000, 1000}, {true, true, false}, 2000, 2000, true},
      {"exact fill leaves 0", 2000, {1000, 1000}, {true, true}, 2000, 2000, true},
      {"larger than the room is not copied", 2500, {1000, 400, 1200}, {true, true, false}, 1400, 1400, true},
      {"larger than the capacity", 100, {101}, {false}, 0, 0, true},
      {"empty chunks change nothing", 100, {0, 0}, {true, true}, 0, 100, false},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.capacity);
    uint64_t expected = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // Continues the numbering of the accepted frames: after 1000 of them the next chunk starts
      // at sample 2000.
      auto ch = chunk(c.chunks[i], double(expected * 2));
      EXPECT_EQ(buffer_->appendChunk(*ch), c.appended[i]) << "chunk " << i;
      if (c.appended[i]) expected += uint64_t(c.chunks[i]);
      EXPECT_LE(buffer_->producerPos(), buffer_->maxPos());
    }
    EXPECT_EQ(buffer_->producerPos(), c.producerPos);
    EXPECT_EQ(buffer_->maxPos(), c.maxPos);
    EXPECT_EQ(buffer_->isFull(), c.full);
    // Frames 0..producerPos hold the samples in order; nothing behind them.
    const auto* samples = reinterpret_cast<const double*>(memory_.data());
    bool inOrder = true;
    for (uint64_t i = 0; i < c.producerPos * 2; ++i) inOrder = inOrder && samples[i] == double(i);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(untouchedFrom(c.producerPos));
  }
}

// Lowering maxPos to 10 gives up the 90 free frames, so even a single frame is refused.
TEST_F(ChainBufferFixture, MarkAsFullStopsFurtherAppends) {
  make(100);
  ASSERT_TRUE(buffer_->appendChunk(*chunk(10)));
  buffer_->markAsFull();
  EXPECT_TRUE(buffer_->isFull());
  EXPECT_EQ(buffer_->maxPos(), 10u);
  EXPECT_FALSE(buffer_->appendChunk(*chunk(1)));
  EXPECT_EQ(buffer_->producerPos(), 10u);
  EXPECT_TRUE(untouchedFrom(10));
}

TEST_F(ChainBufferFixture, ConsumerPointerFollowsConsumerPosition) {
  make(100);
  ASSERT_TRUE(buffer_->appendChunk(*chunk(30)));
  EXPECT_EQ(buffer_->consumerPtr(), memory_.data());
  buffer_->setConsumerPos(25);
  EXPECT_EQ(buffer_->consumerPos(), 25u);
  EXPECT_EQ(buffer_->consumerPtr(), memory_.data() + 25 * kFrameBytes);
  // Frame 25 starts at sample 25 * 2.
  EXPECT_EQ(reinterpret_cast<const double*>(buffer_->consumerPtr())[0], 50.0);
}

// With maxPos back at 0 the buffer has no room until it is configured again.
TEST_F(ChainBufferFixture, ResetClearsPositionsButKeepsTrackDescription) {
  make(100);
  ASSERT_TRUE(buffer_->appendChunk(*chunk(30)));
  buffer_->setConsumerPos(20);
  buffer_->setStartingFrame(441000);
  buffer_->setTrackTotalFrames(9000000);
  buffer_->setSampleRate(44100);
  buffer_->setVolumeAdjustment(-3.5);
  buffer_->setUrl("file:///a.m4a");
  EXPECT_NE(buffer_->description().find("file:///a.m4a"), std::string::npos);
  buffer_->reset();
  EXPECT_EQ(buffer_->maxPos(), 0u);
  EXPECT_EQ(buffer_->producerPos(), 0u);
  EXPECT_EQ(buffer_->consumerPos(), 0u);
  EXPECT_EQ(buffer_->startingFrame(), 0u);
  EXPECT_EQ(buffer_->url(), "");
  EXPECT_EQ(buffer_->trackTotalFrames(), 9000000u);
  EXPECT_EQ(buffer_->sampleRate(), 44100.0);
  EXPECT_EQ(buffer_->volumeAdjustment(), -3.5);
}

}  // namespace
}  // namespace orvalis
