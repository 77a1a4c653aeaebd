/*
 * Checks how the reader treats hybrid files holding both a DSD stream and a PCM track: it yields
 * DoP frames when the capability record allows the file's DSD rate, and otherwise plays the PCM.
 * The fixture writes a fresh file for each test, and build() opens it with the capability and stop
 * time under test. Tests then pull chunks until null and compare the unpacked bytes with the
 * generated stream. Position, length and end state are checked along the way, since seeks, stop
 * times and reads all move them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/FileURL.h"
#include "CorePlayer/records/TrackContext.h"
#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategy.h"
#include "Plugins/CoreAudioFileIO/DoPTestSupport.h"
#include "dsd/DSDCapability.h"
#include "support/TestSupport.h"
#include "support/hybrid/HybridFiles.h"

namespace orvalis {
namespace {

// Bits per second for each channel. A DoP frame carries 16 of them per channel, so the frame rate
// is 2822400 / 16 = 176400.
constexpr uint32_t kDSD64 = 2822400;
constexpr uint32_t kDSD128 = 5644800;

std::shared_ptr<DSDCapability> enabling(bool dsd64, bool dsd128, bool dsd256, bool dcs = false) {
  auto r = std::make_shared<DSDCapabilityRecord>();
  r->setDsd64Enabled(dsd64);
  r->setDsd128Enabled(dsd128);
  r->setDsd256Enabled(dsd256);
  r->setDCSDoP(dcs);
  return r;
}

// The reader over hybrid files: 1.5 s of DSD64 stereo behind 0.1 s of PCM.
class CoreAudioFileIODSDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2822400 / 8 * 3 / 2 = 529200 bytes per channel. At two bytes per channel in each DoP frame,
    // that makes the 264600 frames the tests expect.
    atoms_.dsd = test::makeDSDStream(2, kDSD64 / 8 * 3 / 2);
    path_ = write(atoms_, "hybrid.m4a");
  }
  std::string write(const test::HybridAtoms& atoms, const std::string& name) {
    const auto path = dir_ / name;
    EXPECT_EQ(test::writeHybridFile(path, atoms, &dataOffset_), "");
    return path.string();
  }
  // A null capability is a legal argument and selects the PCM track. A stop time of 0 sets no
  // limit.
  static std::shared_ptr<CoreAudioFileIOStrategy> build(const std::string& path,
                                                        std::shared_ptr<DSDCapability> capability,
                                                        double stopTime = 0) {
    auto context = std::make_shared<SimpleTrackContext>(fileURLFromPath(path));
    context->setStopTime(stopTime);
    return CoreAudioFileIOStrategy::buildWithTrackContext(context, std::move(capability));
  }
  // Compares a chunk with the DSD stream from frame `first`; answers the
  // markers of its frames.
  std::vector<uint8_t> check(const AudioChunk& chunk, uint64_t first) const {
    std::vector<uint8_t> markers;
    for (int64_t j = 0; j < chunk.samples(); ++j) {
      // The stream interleaves single bytes by channel, so a stereo frame takes four: frame 1
      // starts at byte 4, with left in bytes 4 and 6 and right in 5 and 7.
      const size_t base = size_t(first + uint64_t(j)) * 4;
      const test::DoPBytes l = test::unpack24(chunk.buffer()[2 * j]);
      const test::DoPBytes r = test::unpack24(chunk.buffer()[2 * j + 1]);
      if (l.first != atoms_.dsd[base] || l.second != atoms_.dsd[base + 2] ||
          r.first != atoms_.dsd[base + 1] || r.second != atoms_.dsd[base + 3] || l.marker != r.marker) {
        ADD_FAILURE() << "frame " << first + uint64_t(j);
        // Stops at the first mismatch to avoid a flood of failures, so the returned markers can be
        // fewer than the chunk's frames.
        break;
      }
      markers.push_back(l.marker);
    }
    return markers;
  }

  test::TempDir dir_;
  test::HybridAtoms atoms_;
  std::string path_;
  uint64_t dataOffset_ = 0;
};

TEST_F(CoreAudioFileIODSDTest, EnabledDeviceReadsTheDsdStreamAsOneSecondDoPChunks) {
  const auto reader = build(path_, enabling(true, false, false));
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->dsd());
  EXPECT_EQ(reader->sampleRate(), 176400);
  EXPECT_EQ(reader->totalFrames(), 264600u);

  std::vector<uint8_t> markers;
  std::vector<int64_t> sizes;
  while (auto chunk = reader->readChunk()) {
    // The position has already moved past the chunk, so its first frame is found by subtraction:
    // 264600 - 88200 = 176400 for the second one.
    const auto m = check(*chunk, reader->currentFrame() - uint64_t(chunk->samples()));
    markers.insert(markers.end(), m.begin(), m.end());
    sizes.push_back(chunk->samples());
    chunk->dispose();
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{176400, 88200}));
  EXPECT_TRUE(reader->eof());
  EXPECT_EQ(reader->currentFrame(), 264600u);
  EXPECT_EQ(reader->totalFrames(), 264600u);
  ASSERT_EQ(markers.size(), 264600u);
  // Markers alternate by frame over the whole track: even frames carry 0x05, odd ones 0xFA. The
  // second chunk starts at frame 176400, which is even, so it opens with 0x05.
  for (size_t i = 0; i < markers.size(); ++i) {
    ASSERT_EQ(markers[i], i % 2 ? 0xFA : 0x05) << "frame " << i;
  }
}

TEST_F(CoreAudioFileIODSDTest, FilesTheDeviceCannotTakeAsDsdPlayTheirPcmTrack) {
  // Each variant changes one header field and keeps the same DSD bytes, so that field alone must
  // cause the fallback.
  test::HybridAtoms family48 = atoms_;
  family48.sampleRate = 3072000;
  test::HybridAtoms version2 = atoms_;
  version2.version = 2;
  test::HybridAtoms mono = atoms_;
  mono.channels = 1;
  const struct {
    const char* what;
    std::string path;
    std::shared_ptr<DSDCapability> capability;
  } cases[] = {
      {"no capability", path_, nullptr},
      {"nothing enabled", path_, enabling(false, false, false)},
      {"only DSD128 enabled", path_, enabling(false, true, true)},
      {"48 kHz family rate", write(family48, "f48.m4a"), enabling(true, true, true)},
      {"version 2", write(version2, "v2.m4a"), enabling(true, true, true)},
      {"one channel", write(mono, "mono.m4a"), enabling(true, true, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reader = build(c.path, c.capability);
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(reader->dsd());
    EXPECT_EQ(reader->sampleRate(), 44100);
    EXPECT_EQ(reader->bitDepth(), 16u);
    const auto chunk = reader->readChunk();
    ASSERT_NE(chunk, nullptr);
    // 0.1 s at 44100 Hz is 4410 frames, the whole PCM track in one short chunk.
    EXPECT_EQ(chunk->samples(), 4410);
  }
}

TEST_F(CoreAudioFileIODSDTest, SeekingToOneSecondGoesOnFromFrame176400) {
  const auto reader = build(path_, enabling(true, false, false));
  ASSERT_TRUE(reader && reader->dsd());
  reader->seek(1.0);
  EXPECT_EQ(reader->currentFrame(), 176400u);
  // Sought from a position other than 0, so that ignoring the call can be told apart from
  // rewinding to the start.
  reader->seek(-1.0);
  EXPECT_EQ(reader->currentFrame(), 176400u) << "negative times are ignored";
  const auto chunk = reader->readChunk();
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->samples(), 88200);
  check(*chunk, 176400);
  EXPECT_EQ(reader->readChunk(), nullptr);
  EXPECT_TRUE(reader->eof());
}

TEST_F(CoreAudioFileIODSDTest, StopTimeEndsTheDsdTrack) {
  const auto reader = build(path_, enabling(true, false, false), 0.25);
  ASSERT_TRUE(reader && reader->dsd());
  EXPECT_EQ(reader->totalFrames(), 264600u) << "a stop time limits reads, not the length";
  const auto chunk = reader->readChunk();
  ASSERT_NE(chunk, nullptr);
  // 0.25 s * 176400 = 44100 frames. Once reading ends there, the total drops from 264600 to this
  // count.
  EXPECT_EQ(chunk->samples(), 44100);
  EXPECT_EQ(reader->readChunk(), nullptr);
  EXPECT_TRUE(reader->eof());
  EXPECT_EQ(reader->totalFrames(), 44100u);
}

TEST_F(CoreAudioFileIODSDTest, DcsDeviceGetsAaInEveryFrame) {
  test::HybridAtoms dsd128 = atoms_;
  // The bytes stay the same and only the stated rate doubles: 5644800 / 16 = 352800 frames per
  // second, still 264600 frames, now lasting 0.75 s.
  dsd128.sampleRate = kDSD128;
  const auto reader = build(write(dsd128, "dsd128.m4a"), enabling(false, true, false, true));
  ASSERT_TRUE(reader && reader->dsd());
  EXPECT_EQ(reader->sampleRate(), 352800);
  int64_t frames = 0;
  while (auto chunk = reader->readChunk()) {
    for (int64_t i = 0; i < chunk->samples() * 2; ++i) {
      ASSERT_EQ(test::unpack32(chunk->buffer()[i]).marker, 0xAA);
    }
    frames += chunk->samples();
  }
  // Also proves that the marker loop ran, as a reader delivering no chunks would pass it without a
  // single check.
  EXPECT_EQ(frames, 264600);
}

TEST_F(CoreAudioFileIODSDTest, CloseReleasesTheDsdStream) {
  const auto reader = build(path_, enabling(true, false, false));
  ASSERT_TRUE(reader && reader->dsd());
  reader->close();
  // A second close must do no harm, and reading afterwards answers null.
  reader->close();
  EXPECT_EQ(reader->readChunk(), nullptr);
}

}  // namespace
}  // namespace orvalis
