// The reading operation on the chain's queue: filling, replacing and
// announcing buffers, ending, resuming and cancelling; the delegate calls
// it causes arrive on the main thread, which the tests pump.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CorePlayer/ChainFixture.h"
#include "CorePlayer/records/AudioChunk.h"
#include "Plugins/CoreAudioSRC/CoreAudioSRCPlugin.h"
#include "platform/foundation/Clock.h"
#include "processing/SoxLinearSRC.h"

namespace orvalis {
namespace {

using test::GeneratedStrategy;
using Event = test::RecordingDelegate::Event;

constexpr uint64_t kSecond = 44100;
// 4.5 seconds at 44.1 kHz.
constexpr uint64_t kBufferFrames = 198450;

// Frame i of the track carries (i, -i): every buffer holds the frames from
// its startingFrame on, without a gap or a repeat.
void expectTrackFrames(const AudioChainBuffer& buffer) {
  const auto* samples = reinterpret_cast<const double*>(buffer.buffer());
  const uint64_t first = buffer.startingFrame();
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < buffer.producerPos(); ++i) {
    if (samples[2 * i] != double(first + i) || samples[2 * i + 1] != -double(first + i)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "frames out of place in the buffer starting at " << first;
}

class ReadingFixture : public test::ChainFixture {
 protected:
  explicit ReadingFixture(uint64_t bufferFrames = kBufferFrames, int bufferCount = 3)
      : ChainFixture(bufferFrames, bufferCount) {}

  void TearDown() override { EXPECT_EQ(delegate.offMainThreadCalls(), 0); }

  // A chain on a device already set for the file, configured, not started.
  std::shared_ptr<AudioChain> configured(const GeneratedStrategy::Shape& shape = {}) {
    auto chain = build(shape, makeDevice(44100, 16));
    EXPECT_NE(chain, nullptr);
    if (chain) {
      EXPECT_FALSE(chain->deviceRequiresReconfiguration());
    }
    return chain;
  }

  bool pumpUntilDone(int count = 1) {
    return test::pumpUntil([&] { return delegate.count(Event::done) >= count; });
  }

  std::vector<std::shared_ptr<AudioChainBufferProxy>> readyBuffers() const {
    std::vector<std::shared_ptr<AudioChainBufferProxy>> out;
    for (const Event& e : delegate.events()) {
      if (e.kind == Event::ready) out.push_back(e.buffer);
    }
    return out;
  }

  std::vector<Event::Kind> kinds() const {
    std::vector<Event::Kind> out;
    for (const Event& e : delegate.events()) out.push_back(e.kind);
    return out;
  }
};

class FileIOOperationTest : public ReadingFixture {};

TEST_F(FileIOOperationTest, TenSecondsFillThreeBuffersOfFourAndAHalf) {
  auto chain = configured();
  chain->start();
  ASSERT_TRUE(pumpUntilDone());
  test::pumpPending();
  EXPECT_EQ(kinds(), (std::vector<Event::Kind>{Event::ready, Event::full, Event::ready, Event::full,
                                               Event::ready, Event::done}));
  const auto buffers = readyBuffers();
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(delegate.events()[1].buffer, buffers[0]);
  EXPECT_EQ(delegate.events()[3].buffer, buffers[1]);
  const uint64_t starts[] = {0, 4 * kSecond, 8 * kSecond};
  const uint64_t lengths[] = {4 * kSecond, 4 * kSecond, 2 * kSecond};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const AudioChainBuffer& b = buffers[i]->buffer();
    EXPECT_EQ(b.startingFrame(), starts[i]);
    EXPECT_EQ(b.producerPos(), lengths[i]);
    EXPECT_TRUE(b.isFull());
    EXPECT_EQ(b.trackTotalFrames(), 10 * kSecond);
    EXPECT_EQ(b.sampleRate(), 44100.0);
    EXPECT_EQ(b.url(), "file:///Music/generated.wav");
    expectTrackFrames(b);
  }
  EXPECT_EQ(chain->framesWritten(), 10 * kSecond);
  EXPECT_TRUE(reader->eof());
  EXPECT_FALSE(chain->hasUnwrittenFrames());
  // Cleared before chainDone was called.
  EXPECT_FALSE(delegate.events().back().chainHadBuffer);
  EXPECT_EQ(chain->buffer(), nullptr);
}

TEST_F(FileIOOperationTest, AnnouncesABufferAfterItsFirstChunk) {
  auto chain = configured();
  test::Gate gate;
  reader->setBeforeRead([&](int read) {
    if (read == 1) gate.wait();
  });
  chain->start();
  ASSERT_TRUE(test::pumpUntil([&] { return delegate.count(Event::ready) == 1; }));
  const AudioChainBuffer& first = delegate.events()[0].buffer->buffer();
  EXPECT_EQ(first.startingFrame(), 0u);
  EXPECT_EQ(first.producerPos(), kSecond);
  EXPECT_FALSE(first.isFull());
  gate.open();
  ASSERT_TRUE(pumpUntilDone());
}

TEST_F(FileIOOperationTest, ResumesWhereItStoppedWhenABufferComesFree) {
  // One buffer is held elsewhere: the chain gets two.
  auto held = pool->popBuffer();
  auto chain = configured();
  // What the player does on chainDone: with a buffer free and the reader not
  // at its end, start again. A buffer comes free the first time.
  delegate.onDone = [&](AudioChain& c) {
    held.reset();
    if (pool->hasFreeBuffer() && !c.strategy()->eof()) c.start();
  };
  chain->start();
  ASSERT_TRUE(pumpUntilDone(2));
  test::pumpPending();
  EXPECT_EQ(kinds(), (std::vector<Event::Kind>{Event::ready, Event::full, Event::ready, Event::full,
                                               Event::done, Event::ready, Event::done}));
  const auto buffers = readyBuffers();
  ASSERT_EQ(buffers.size(), 3u);
  // The second reading began in a fresh buffer and left the full one alone.
  EXPECT_EQ(buffers[1]->buffer().startingFrame(), 4 * kSecond);
  EXPECT_EQ(buffers[2]->buffer().startingFrame(), 8 * kSecond);
  EXPECT_EQ(buffers[2]->buffer().producerPos(), 2 * kSecond);
  EXPECT_TRUE(buffers[2]->buffer().isFull());
  EXPECT_EQ(buffers[2]->buffer().trackTotalFrames(), 10 * kSecond);
  for (const auto& b : buffers) expectTrackFrames(b->buffer());
  for (const Event& e : delegate.events()) {
    if (e.kind == Event::done) {
      EXPECT_FALSE(e.chainHadBuffer);
    }
  }
}

TEST_F(FileIOOperationTest, WithoutAFreeBufferEndsAtOnceWithoutReading) {
  auto chain = configured();
  chain->setBuffer(nullptr);
  std::vector<std::shared_ptr<AudioChainBufferProxy>> held;
  while (auto b = pool->popBuffer()) held.push_back(b);
  chain->start();
  ASSERT_TRUE(pumpUntilDone());
  EXPECT_EQ(kinds(), std::vector<Event::Kind>{Event::done});
  EXPECT_EQ(reader->readCount(), 0);
}

TEST_F(FileIOOperationTest, AReaderAtItsEndGivesTheEmptyBufferBack) {
  GeneratedStrategy::Shape shape;
  shape.totalFrames = 0;
  auto chain = configured(shape);
  chain->start();
  ASSERT_TRUE(pumpUntilDone());
  EXPECT_EQ(kinds(), std::vector<Event::Kind>{Event::done});
  EXPECT_EQ(chain->buffer(), nullptr);
  EXPECT_EQ(pool->freeBufferCount(), 3);
}

TEST_F(FileIOOperationTest, AReaderThatFailsEarlyEndsLikeTheEndOfData) {
  GeneratedStrategy::Shape shape;
  shape.failFrom = 2 * kSecond;
  auto chain = configured(shape);
  chain->start();
  ASSERT_TRUE(pumpUntilDone());
  EXPECT_EQ(kinds(), (std::vector<Event::Kind>{Event::ready, Event::done}));
  const AudioChainBuffer& b = readyBuffers()[0]->buffer();
  EXPECT_EQ(b.producerPos(), 2 * kSecond);
  EXPECT_FALSE(b.isFull());
  EXPECT_FALSE(reader->eof());
}

TEST_F(FileIOOperationTest, StartTwiceRunsOneOperation) {
  auto chain = configured();
  test::Gate gate;
  reader->setBeforeRead([&](int read) {
    if (read == 0) gate.wait();
  });
  chain->start();
  ASSERT_TRUE(gate.waitUntilReached());
  chain->start();
  gate.open();
  ASSERT_TRUE(pumpUntilDone());
  // A second operation would have ended with a second chainDone.
  chain->stop();
  test::pumpPending();
  EXPECT_EQ(delegate.count(Event::done), 1);
  EXPECT_EQ(delegate.count(Event::ready), 3);
}

TEST_F(FileIOOperationTest, CallsPostedBeforeAStopAreDropped) {
  auto chain = configured();
  test::Gate finished;
  reader->setBeforeRead([&](int read) {
    // The read that finds the end: every call of the track but chainDone
    // has been posted.
    if (read == 10) finished.open();
  });
  chain->start();
  finished.wait();
  chain->stop();
  test::pumpPending();
  EXPECT_TRUE(delegate.events().empty());
}

TEST_F(FileIOOperationTest, CancellingMidReadLeavesNoDelegateCallBehind) {
  auto track = std::make_shared<SimpleTrackContext>("file:///Music/generated.wav");
  track->setInvertPolarity(true);
  auto chain = build({}, makeDevice(44100, 16), track);
  ASSERT_NE(chain, nullptr);
  ASSERT_FALSE(chain->deviceRequiresReconfiguration());
  test::Gate gate;
  std::atomic<bool> stopping{false};
  reader->setBeforeRead([&](int read) {
    if (read == 2) gate.wait();
  });
  chain->start();
  ASSERT_TRUE(test::pumpUntil([&] { return delegate.count(Event::ready) == 1; }));
  ASSERT_TRUE(gate.waitUntilReached());
  const size_t before = delegate.events().size();
  // The reading thread is let go once the stop is under way; whenever it
  // sees the cancellation, nothing it posts may reach the delegate.
  std::thread opener([&] {
    while (!stopping.load()) std::this_thread::yield();
    ProcessClock::sleepFor(std::chrono::milliseconds(20));
    gate.open();
  });
  stopping = true;
  chain->stop();
  opener.join();
  test::pumpPending();
  EXPECT_EQ(delegate.events().size(), before);
  EXPECT_EQ(delegate.count(Event::done), 0);
  EXPECT_LT(reader->readCount(), 11);
  EXPECT_EQ(chain->buffer(), nullptr);
}

TEST_F(FileIOOperationTest, AFilterErrorReachesTheDelegateOnTheMainThread) {
  auto chain = configured();
  std::thread([&] { chain->fatalError(); }).join();
  EXPECT_TRUE(delegate.events().empty());
  test::pumpPending();
  EXPECT_EQ(kinds(), std::vector<Event::Kind>{Event::error});
}

// Chunk sizes that grow: a chunk larger than the room left goes whole to
// the next buffer, now or, with no buffer free, in the next reading.
class UnevenChunksTest : public ReadingFixture {
 protected:
  UnevenChunksTest() : ReadingFixture(2500, 3) {}
};

TEST_F(UnevenChunksTest, AChunkWithoutRoomGoesToTheNextBuffer) {
  GeneratedStrategy::Shape shape;
  shape.chunkSizes = {1000, 1600, 700};
  shape.totalFrames = 3300;
  auto chain = configured(shape);
  chain->start();
  ASSERT_TRUE(pumpUntilDone());
  const auto buffers = readyBuffers();
  ASSERT_EQ(buffers.size(), 3u);
  const uint64_t starts[] = {0, 1000, 2600};
  const uint64_t lengths[] = {1000, 1600, 700};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buffers[i]->buffer().startingFrame(), starts[i]);
    EXPECT_EQ(buffers[i]->buffer().producerPos(), lengths[i]);
    EXPECT_TRUE(buffers[i]->buffer().isFull());
    expectTrackFrames(buffers[i]->buffer());
  }
  EXPECT_EQ(delegate.count(Event::full), 2);
}

TEST_F(UnevenChunksTest, AChunkWithoutAnyFreeBufferWaitsForTheNextReading) {
  auto held = pool->popBuffer();
  auto held2 = pool->popBuffer();
  GeneratedStrategy::Shape shape;
  shape.chunkSizes = {1000, 1600};
  shape.totalFrames = 2600;
  auto chain = configured(shape);
  chain->start();
  ASSERT_TRUE(pumpUntilDone());
  EXPECT_TRUE(chain->hasUnwrittenFrames());
  held.reset();
  chain->start();
  ASSERT_TRUE(pumpUntilDone(2));
  const auto buffers = readyBuffers();
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[1]->buffer().startingFrame(), 1000u);
  EXPECT_EQ(buffers[1]->buffer().producerPos(), 1600u);
  expectTrackFrames(buffers[1]->buffer());
  EXPECT_FALSE(chain->hasUnwrittenFrames());
  EXPECT_EQ(chain->framesWritten(), 2600u);
}

// The frame count of a chunk is read before it is disposed: another thread
// may take it from the recycling cache and cut it at once.
TEST_F(FileIOOperationTest, CountsEveryChunkWhileOthersRecycleThem) {
  auto chain = configured();
  std::atomic<bool> done{false};
  std::thread recycler([&] {
    while (!done.load()) {
      if (auto c = AudioChunk::buildWithRawCapacity(int64_t(kSecond * 16))) {
        c->truncateToSamples(1);
        c->dispose();
      }
    }
  });
  chain->start();
  const bool finished = pumpUntilDone();
  done = true;
  recycler.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(chain->framesWritten(), 10 * kSecond);
  const auto buffers = readyBuffers();
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(buffers[1]->buffer().startingFrame(), 4 * kSecond);
  EXPECT_EQ(buffers[2]->buffer().startingFrame(), 8 * kSecond);
  AudioChunk::clearRecycleCache();
}

// A resampled track delivers round(n × out / in) frames, the converter's
// last frames coming in passes with null input after the file has ended.
struct Resampling {
  const char* label;
  int64_t in;
  int64_t out;
  uint64_t frames;
  // Downsampling comes from a rate limit, upsampling from the forced rate.
  bool limited;
  // The configured converter.
  const char* src = "SoX 14.3.2 VHQ Linear";
};

void PrintTo(const Resampling& r, std::ostream* os) {
  *os << r.label;
}

class ResampledReadingTest : public ReadingFixture, public ::testing::WithParamInterface<Resampling> {
 protected:
  // 4.5 seconds at 88.2 kHz each.
  ResampledReadingTest() : ReadingFixture(2 * kBufferFrames, 3) {}
};

TEST_P(ResampledReadingTest, DeliversEveryFrameTheRatioImplies) {
  const Resampling& r = GetParam();
  CoreAudioSRCPlugin().onLoad();
  prefs().setSrcStrategy(r.src);
  prefs().setPow2Upsampling(false);
  if (r.limited) {
    prefs().setLimitSampleRate(r.out);
  } else {
    prefs().setForcedUpsampling(r.out);
  }
  GeneratedStrategy::Shape shape;
  shape.sampleRate = r.in;
  shape.chunkFrames = uint64_t(r.in);
  shape.totalFrames = r.frames;
  auto chain = build(shape, makeDevice(r.out, 24, true, {44100, 48000, 88200, 96000}));
  ASSERT_NE(chain, nullptr);
  ASSERT_FALSE(chain->deviceRequiresReconfiguration());
  ASSERT_EQ(chain->audioFilters().size(), 1u);
  chain->start();
  ASSERT_TRUE(pumpUntilDone());
  uint64_t delivered = 0;
  for (const auto& b : readyBuffers()) {
    EXPECT_EQ(b->buffer().startingFrame(), delivered);
    delivered += b->buffer().producerPos();
  }
  EXPECT_EQ(delivered, uint64_t(std::llround(double(r.frames) * double(r.out) / double(r.in))));
  EXPECT_EQ(chain->framesWritten(), delivered);
  EXPECT_FALSE(chain->hasUnwrittenFrames());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResampledReadingTest,
    ::testing::Values(Resampling{"tenSecondsDoubled", 44100, 88200, 10 * kSecond, false},
                      Resampling{"up44To48", 44100, 48000, 100003, false},
                      Resampling{"down48To44", 48000, 44100, 100003, true},
                      Resampling{"down96To48", 96000, 48000, 2 * 96000 + 1, true},
                      Resampling{"up48To96", 48000, 96000, 3 * 48000 + 17, false},
                      // Shorter than the platform filter: they must end too.
                      Resampling{"platform92", 44100, 48000, 92, false, "Core Audio"},
                      Resampling{"platform156", 44100, 48000, 156, false, "Core Audio"},
                      Resampling{"platformUp44To48", 44100, 48000, 100003, false, "Core Audio"},
                      Resampling{"platformDown48To44", 48000, 44100, 100003, true, "Core Audio"}),
    [](const auto& info) { return std::string(info.param.label); });

// Gapless joins of resampled tracks: the first chain holds its end, the
// queued one continues its resampler, and the buffers of the two tracks end
// to end are the continuous resampling of both; given up, the first track
// ends as it would alone.
class ContinuedJoinTest : public ReadingFixture {
 protected:
  ContinuedJoinTest() : ReadingFixture(2 * kBufferFrames, 3) {
    prefs().setPow2Upsampling(false);
    prefs().setForcedUpsampling(88200);
  }

  std::shared_ptr<AudioChain> track(uint64_t frames, const char* url) {
    GeneratedStrategy::Shape shape;
    shape.totalFrames = frames;
    shape.chunkFrames = 30011;
    shape.url = url;
    auto chain = build(shape, device_);
    EXPECT_NE(chain, nullptr);
    if (!chain) return nullptr;
    chain->setHoldsResampledEnd(true);
    EXPECT_FALSE(chain->deviceRequiresReconfiguration());
    EXPECT_EQ(chain->audioFilters().size(), 1u);
    return chain;
  }

  // The frames of a track's buffers, in order, once its last one is full.
  std::vector<double> framesOf(const char* url) {
    std::vector<double> out;
    for (const auto& b : readyBuffers()) {
      if (b->buffer().url() != url) continue;
      EXPECT_TRUE(b->buffer().isFull());
      const auto* v = reinterpret_cast<const double*>(b->buffer().buffer());
      out.insert(out.end(), v, v + 2 * b->buffer().producerPos());
    }
    return out;
  }

  bool lastBufferFull(const char* url) {
    const auto buffers = readyBuffers();
    for (auto it = buffers.rbegin(); it != buffers.rend(); ++it) {
      if ((*it)->buffer().url() == url) return (*it)->buffer().isFull();
    }
    return false;
  }

  // The generated frames (i, -i) of tracks of these lengths, end to end,
  // through one converter of the configured kind.
  static std::vector<double> continuous(const std::vector<uint64_t>& lengths) {
    auto src = SoxLinearSRC::buildWithInputRate(44100, 88200);
    std::vector<double> out;
    auto take = [&](const std::shared_ptr<AudioChunk>& c) {
      if (c) out.insert(out.end(), c->buffer(), c->buffer() + 2 * c->samples());
      return c != nullptr;
    };
    for (const uint64_t n : lengths) {
      for (uint64_t at = 0; at < n; at += 30011) {
        const uint64_t frames = std::min<uint64_t>(30011, n - at);
        auto c = AudioChunk::buildWithSampleCapacity(int64_t(frames));
        for (uint64_t i = 0; i < frames; ++i) {
          c->buffer()[2 * i] = double(at + i);
          c->buffer()[2 * i + 1] = -double(at + i);
        }
        take(src->applyWithCurrentChunk(c));
      }
    }
    while (take(src->applyWithCurrentChunk(nullptr))) {
    }
    return out;
  }

  static double worstRelativeDb(const std::vector<double>& a, const std::vector<double>& b) {
    double worst = 0, peak = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      worst = std::max(worst, std::abs(a[i] - b[i]));
      peak = std::max(peak, std::abs(b[i]));
    }
    return worst > 0 ? 20 * std::log10(worst / peak) : -400;
  }

  std::shared_ptr<OutputDeviceProxy> device_ = makeDevice(88200, 24, true, {44100, 48000, 88200, 96000});
};

TEST_F(ContinuedJoinTest, TheQueuedTrackContinuesTheResampling) {
  const uint64_t first = 100003, second = 70001;
  auto one = track(first, "file:///one.wav");
  std::shared_ptr<AudioChain> two;
  // Queued from chainDone, as the player queues.
  delegate.onDone = [&](AudioChain& done) {
    if (&done != one.get() || two) return;
    // Read to its end, its end held: the buffer stays open for it.
    EXPECT_FALSE(lastBufferFull("file:///one.wav"));
    two = track(second, "file:///two.wav");
    EXPECT_TRUE(two->continueResamplingFrom(*one));
    EXPECT_TRUE(lastBufferFull("file:///one.wav"));
    two->start();
  };
  one->start();
  ASSERT_TRUE(test::pumpUntil([&] { return lastBufferFull("file:///two.wav"); }));

  auto joined = framesOf("file:///one.wav");
  const size_t firstPart = joined.size() / 2;
  const auto rest = framesOf("file:///two.wav");
  joined.insert(joined.end(), rest.begin(), rest.end());
  const auto reference = continuous({first, second});
  ASSERT_EQ(joined.size(), reference.size());
  const double db = worstRelativeDb(joined, reference);
  std::printf(
      "chain join against the continuous resampling: %.1f dB; %zu frames of the first track held over\n", db,
      size_t(2 * first) - firstPart);
  EXPECT_LT(db, -120.0);
  // Each track resampled on its own differs at the join.
  auto apart = continuous({first});
  const auto alone = continuous({second});
  apart.insert(apart.end(), alone.begin(), alone.end());
  EXPECT_GT(worstRelativeDb(apart, reference), -60.0);
}

TEST_F(ContinuedJoinTest, WithoutAQueuedTrackOrWhenItIsDroppedTheTrackEndsAsAlone) {
  const uint64_t first = 100003;
  const auto alone = continuous({first});
  {
    SCOPED_TRACE("nothing queued");
    auto one = track(first, "file:///one.wav");
    one->start();
    ASSERT_TRUE(test::pumpUntil([&] { return lastBufferFull("file:///one.wav"); }));
    EXPECT_EQ(framesOf("file:///one.wav"), alone);
    EXPECT_FALSE(one->hasUnwrittenFrames());
  }
  delegate.clear();
  {
    SCOPED_TRACE("queued, then dropped");
    auto one = track(first, "file:///one.wav");
    delegate.onDone = [&](AudioChain& done) {
      if (&done != one.get() || delegate.count(Event::done) > 1) return;
      auto two = track(5000, "file:///two.wav");
      EXPECT_TRUE(two->continueResamplingFrom(*one));
      // Dropped before it read: the first track writes its own end.
    };
    one->start();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return lastBufferFull("file:///one.wav") && delegate.count(Event::done) >= 2; }));
    EXPECT_EQ(framesOf("file:///one.wav"), alone);
    delegate.onDone = nullptr;
  }
}

}  // namespace
}  // namespace orvalis
