#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "CorePlayer/fileio/AudioFileIOStrategyRepository.h"
#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/FileURL.h"
#include "CorePlayer/records/TrackContext.h"
#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategy.h"
#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategyPlugin.h"
#include "platform/toolbox/file/ExtAudioFile.h"
#include "support/CapturingLogger.h"
#include "support/TestSupport.h"
#include "support/audio/AudioFixtures.h"

namespace orvalis {
namespace {

using test::AudioFileKind;
using test::PcmSignal;

struct Track {
  double startTime = 0;
  double stopTime = 0;
  double volumeAdjustment = 0;
};

std::shared_ptr<TrackContext> contextFor(const std::filesystem::path& path, Track track = {}) {
  auto context = std::make_shared<SimpleTrackContext>(fileURLFromPath(path.string()));
  context->setStartTime(track.startTime);
  context->setStopTime(track.stopTime);
  context->setVolumeAdjustment(track.volumeAdjustment);
  return context;
}

// What a reader delivered until it answered null.
struct Delivery {
  std::vector<int64_t> chunkFrames;
  std::vector<double> samples;
  int64_t frames() const { return int64_t(samples.size() / 2); }
};

Delivery readToEnd(AudioFileIOStrategy& reader, int limit = 1000) {
  Delivery d;
  for (int i = 0; i < limit; ++i) {
    std::shared_ptr<AudioChunk> chunk = reader.readChunk();
    if (!chunk) break;
    EXPECT_EQ(chunk->bufferSize(), chunk->samples() * 16);
    d.chunkFrames.push_back(chunk->samples());
    d.samples.insert(d.samples.end(), chunk->buffer(), chunk->buffer() + chunk->samples() * 2);
    chunk->dispose();
  }
  return d;
}

// Decoded doubles against the generated integers from `firstFrame`, bit for
// bit; the first mismatch only.
void expectExact(const PcmSignal& signal, const std::vector<double>& decoded, int64_t firstFrame) {
  for (size_t i = 0; i < decoded.size(); ++i) {
    const int64_t frame = firstFrame + int64_t(i / 2);
    const double expected = signal.valueAt(frame, signal.channels == 1 ? 0 : int(i % 2));
    if (std::bit_cast<uint64_t>(decoded[i]) != std::bit_cast<uint64_t>(expected)) {
      ADD_FAILURE() << "frame " << frame << " channel " << i % 2 << ": " << decoded[i] << " != " << expected;
      return;
    }
  }
}

void expectEnded(const AudioFileIOStrategy& reader) {
  EXPECT_TRUE(reader.eof());
  EXPECT_EQ(reader.totalFrames(), reader.currentFrame());
}

class ReaderTest : public testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, AudioFileKind kind, const PcmSignal& signal) {
    const auto path = dir_ / name;
    EXPECT_EQ(test::writeAudioFile(path, kind, signal), "");
    return path;
  }
  std::shared_ptr<CoreAudioFileIOStrategy> build(const std::filesystem::path& path, Track track = {}) {
    return CoreAudioFileIOStrategy::buildWithTrackContext(contextFor(path, track), nullptr);
  }

  test::ScopedCapturingLogger logger_;
  test::TempDir dir_;
};

struct ChunkCase {
  AudioFileKind kind;
  int bits;
  int rate;
  int channels;
};

class ChunkingTest : public ReaderTest, public testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkingTest, DeliversOneSecondChunksAndTheRemainderThenEnds) {
  const ChunkCase c = GetParam();
  const int64_t frames = 2 * int64_t(c.rate) + 777;
  const PcmSignal signal = test::makeNoiseSignal(c.rate, c.channels, c.bits, frames, uint32_t(c.rate));
  auto reader = build(write(std::string("t.") + test::extensionOf(c.kind), c.kind, signal));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->sampleRate(), c.rate);
  EXPECT_EQ(reader->bitDepth(), uint32_t(c.bits));
  EXPECT_EQ(reader->totalFrames(), uint64_t(frames));
  EXPECT_EQ(reader->currentFrame(), 0u);
  EXPECT_FALSE(reader->eof());
  EXPECT_FALSE(reader->dsd());

  const Delivery d = readToEnd(*reader);
  EXPECT_EQ(d.chunkFrames, (std::vector<int64_t>{c.rate, c.rate, 777}));
  expectExact(signal, d.samples, 0);
  expectEnded(*reader);
  EXPECT_EQ(reader->currentFrame(), uint64_t(frames));
  EXPECT_FALSE(reader->readChunk());
}

INSTANTIATE_TEST_SUITE_P(Formats, ChunkingTest,
                         testing::Values(ChunkCase{AudioFileKind::wav, 16, 44100, 2},
                                         ChunkCase{AudioFileKind::aiff, 32, 48000, 2},
                                         ChunkCase{AudioFileKind::flac, 24, 96000, 2},
                                         ChunkCase{AudioFileKind::flac, 16, 44100, 1},
                                         ChunkCase{AudioFileKind::alacM4a, 24, 44100, 2},
                                         ChunkCase{AudioFileKind::alacM4a, 16, 48000, 1}),
                         [](const auto& info) {
                           return std::string(test::nameOf(info.param.kind)) +
                                  std::to_string(info.param.bits) + "_" + std::to_string(info.param.rate) +
                                  "_" + std::to_string(info.param.channels) + "ch";
                         });

TEST(CoreAudioFileIOStrategyBitDepth, ComesFromTheBitsOrFromTheAppleLosslessFlags) {
  constexpr uint32_t alac = fourCharCode("alac");
  struct Case {
    uint32_t formatID;
    uint32_t bits;
    uint32_t flags;
    uint32_t expected;
  };
  const Case cases[] = {
      {alac, 0, 1, 16},
      {alac, 0, 2, 20},
      {alac, 0, 3, 24},
      {alac, 0, 4, 32},
      {alac, 0, 5, 0},
      {alac, 0, 0, 0},
      {fourCharCode("aac "), 0, 3, 0},
      {kAudioFormatLinearPCM, 24, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 24},
      {fourCharCode("flac"), 16, 0, 16},
  };
  CoreAudioFileIOStrategy reader(std::make_shared<SimpleTrackContext>(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.formatID) + " bits " + std::to_string(c.bits) + " flags " +
                 std::to_string(c.flags));
    AudioStreamBasicDescription format;
    format.mFormatID = c.formatID;
    format.mBitsPerChannel = c.bits;
    format.mFormatFlags = c.flags;
    reader.readBitDepthWithStreamFormat(format);
    EXPECT_EQ(reader.bitDepth(), c.expected);
  }
}

TEST_F(ReaderTest, LossySourcesReportNoBitDepth) {
  if (!test::canWrite(AudioFileKind::aacM4a)) GTEST_SKIP();
  auto reader = build(write("t.m4a", AudioFileKind::aacM4a, test::makeSineSignal(44100, 2, 16, 50000, 440)));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->bitDepth(), 0u);
  const Delivery d = readToEnd(*reader);
  EXPECT_NEAR(double(d.frames()), 50000.0, 1024.0);
  expectEnded(*reader);
}

TEST_F(ReaderTest, AValidFileWithoutFramesEndsAtTheFirstRead) {
  for (const AudioFileKind kind : {AudioFileKind::wav, AudioFileKind::flac}) {
    SCOPED_TRACE(test::nameOf(kind));
    auto reader = build(
        write(std::string("none.") + test::extensionOf(kind), kind, test::makeNoiseSignal(44100, 2, 16, 0)));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->totalFrames(), 0u);
    EXPECT_FALSE(reader->readChunk());
    expectEnded(*reader);
    EXPECT_EQ(reader->currentFrame(), 0u);
  }
}

TEST_F(ReaderTest, StopTimeEndsReadingOnTheFrame) {
  const PcmSignal signal = test::makeNoiseSignal(48000, 2, 16, 11 * 48000, 3);
  const auto path = write("long.flac", AudioFileKind::flac, signal);

  auto reader = build(path, Track{0, 10.5});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->totalFrames(), 504000u);
  reader->seek(0);
  const Delivery d = readToEnd(*reader);
  EXPECT_EQ(d.frames(), 504000);
  EXPECT_EQ(d.chunkFrames.back(), 24000);
  expectExact(signal, d.samples, 0);
  expectEnded(*reader);
  EXPECT_EQ(reader->totalFrames(), 504000u);
}

TEST_F(ReaderTest, StartAndStopTimesTrimToTheFrame) {
  const PcmSignal signal = test::makeNoiseSignal(44100, 2, 24, 5 * 44100, 4);
  const auto path = write("trim.wav", AudioFileKind::wav, signal);
  struct Case {
    Track track;
    int64_t first;
    int64_t end;
  };
  const Case cases[] = {
      {Track{1.25, 3.5}, 55125, 154350},
      {Track{0.00002, 0.00005}, 0, 2},        // fractions of a frame truncate
      {Track{4.0, 20.0}, 176400, 5 * 44100},  // a stop past the end reads to the end
      {Track{2.0, 0}, 88200, 5 * 44100},      // no stop time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.track.startTime) + " to " + std::to_string(c.track.stopTime));
    auto reader = build(path, c.track);
    ASSERT_TRUE(reader);
    // The player seeks to the start time right after building the reader.
    reader->seek(c.track.startTime);
    EXPECT_EQ(reader->currentFrame(), uint64_t(c.first));
    const Delivery d = readToEnd(*reader);
    EXPECT_EQ(d.frames(), c.end - c.first);
    expectExact(signal, d.samples, c.first);
    expectEnded(*reader);
    EXPECT_EQ(reader->currentFrame(), uint64_t(c.end));
  }
}

TEST_F(ReaderTest, SeeksLandOnTheFrameAndBadTimesAreIgnored) {
  const PcmSignal signal = test::makeNoiseSignal(44100, 2, 16, 3 * 44100, 6);
  auto reader = build(write("seek.flac", AudioFileKind::flac, signal));
  ASSERT_TRUE(reader);
  reader->seek(1.5);
  EXPECT_EQ(reader->currentFrame(), 66150u);
  for (const double bad : {-1.0, -0.0001, std::numeric_limits<double>::quiet_NaN()}) {
    reader->seek(bad);
    EXPECT_EQ(reader->currentFrame(), 66150u) << bad;
  }
  auto chunk = reader->readChunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->samples(), 44100);
  expectExact(signal, std::vector<double>(chunk->buffer(), chunk->buffer() + chunk->samples() * 2), 66150);
  EXPECT_EQ(reader->currentFrame(), 66150u + 44100u);

  reader->seek(0.5);
  chunk = reader->readChunk();
  ASSERT_TRUE(chunk);
  expectExact(signal, std::vector<double>(chunk->buffer(), chunk->buffer() + 200), 22050);
}

TEST_F(ReaderTest, ASeekPastTheEndEndsTheTrackThereAndDoesNotClearTheEnd) {
  const auto path = write("short.wav", AudioFileKind::wav, test::makeNoiseSignal(44100, 2, 16, 44100 * 2));
  std::shared_ptr<CoreAudioFileIOStrategy> reader;
  for (const double past : {1e30, 2.5}) {
    SCOPED_TRACE(past);
    reader = build(path);
    ASSERT_TRUE(reader);
    reader->seek(past);
    // Nothing is left: no chunk, not an impossible request for the rest.
    EXPECT_FALSE(reader->readChunk());
    expectEnded(*reader);
  }
  reader->seek(0);
  EXPECT_FALSE(reader->readChunk());
  EXPECT_TRUE(reader->eof());
}

TEST_F(ReaderTest, MonoAndMultichannelArriveAsStereo) {
  const PcmSignal mono = test::makeNoiseSignal(48000, 1, 24, 1000, 8);
  auto reader = build(write("mono.flac", AudioFileKind::flac, mono));
  ASSERT_TRUE(reader);
  Delivery d = readToEnd(*reader);
  ASSERT_EQ(d.frames(), 1000);
  expectExact(mono, d.samples, 0);

  PcmSignal surround = test::makeNoiseSignal(48000, 6, 16, 1000, 8);
  for (int64_t i = 0; i < 1000; ++i) {
    for (int c = 0; c < 6; ++c) surround.samples[size_t(i * 6 + c)] = c == 1 ? 20000 : 0;  // front right only
  }
  reader = build(write("surround.wav", AudioFileKind::wav, surround));
  ASSERT_TRUE(reader);
  d = readToEnd(*reader);
  ASSERT_EQ(d.frames(), 1000);
  EXPECT_EQ(d.samples[0], 0.0);
  EXPECT_GT(d.samples[1], 0.1);
}

TEST_F(ReaderTest, CopiesTheTracksURLAndVolumeAdjustment) {
  const auto path = write("My Song.wav", AudioFileKind::wav, test::makeNoiseSignal(44100, 2, 16, 100));
  auto context = contextFor(path, Track{0, 0, -3.5});
  auto reader = CoreAudioFileIOStrategy::buildWithTrackContext(context, nullptr);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->fileUrl(), context->url());
  EXPECT_NE(reader->fileUrl().find("My%20Song.wav"), std::string::npos);
  EXPECT_EQ(reader->volumeAdjustment(), -3.5);
  reader->close();
  reader->close();
  EXPECT_FALSE(reader->readChunk());
}

TEST_F(ReaderTest, FilesThatCannotBeOpenedYieldNoReaderAndALogLine) {
  test::writeFile(dir_ / "empty.flac", "");
  test::writeRandomBytes(dir_ / "noise.m4a", 20000);
  test::writeFile(dir_ / "words.mp3", "not audio, only words\n");
  std::filesystem::create_directory(dir_ / "folder.wav");
  const auto good = write("good.flac", AudioFileKind::flac, test::makeNoiseSignal(44100, 2, 16, 4000));
  std::filesystem::copy_file(good, dir_ / "cut.flac");
  test::truncateFileTo(dir_ / "cut.flac", 20);
  for (const char* name :
       {"missing.flac", "empty.flac", "noise.m4a", "words.mp3", "folder.wav", "cut.flac"}) {
    SCOPED_TRACE(name);
    logger_->clear();
    EXPECT_FALSE(build(dir_ / name));
    ASSERT_EQ(logger_->messages().size(), 1u);
    EXPECT_EQ(logger_->messages()[0].rfind("Error opening file: ", 0), 0u) << logger_->messages()[0];
  }
  logger_->clear();
  EXPECT_FALSE(build(dir_ / "missing.flac"));
  EXPECT_EQ(logger_->messages()[0],
            "Error opening file: " + std::to_string(statusCode(ExtAudioFileStatus::fileNotFound)));
}

TEST_F(ReaderTest, AFileWhoseExtensionLiesIsReadByItsContents) {
  const PcmSignal signal = test::makeNoiseSignal(44100, 2, 16, 3000, 12);
  const auto lying = test::copyWithExtension(write("real.m4a", AudioFileKind::alacM4a, signal), "flac");
  auto reader = build(lying);
  ASSERT_TRUE(reader);
  expectExact(signal, readToEnd(*reader).samples, 0);
}

// An ALAC file whose middle is overwritten while a reader has it open: its
// packets fail to decode from there on.
class DamagedWhileReadingTest : public ReaderTest {
 protected:
  void SetUp() override {
    signal_ = test::makeNoiseSignal(44100, 2, 16, 6 * 44100, 13);
    path_ = write("damaged.m4a", AudioFileKind::alacM4a, signal_);
    reader_ = build(path_);
    ASSERT_TRUE(reader_);
    first_ = reader_->readChunk();
    ASSERT_TRUE(first_);
    const uint64_t size = test::fileSize(path_);
    test::corruptFileBytes(path_, size * 45 / 100, size / 5);
  }

  PcmSignal signal_;
  std::filesystem::path path_;
  std::shared_ptr<CoreAudioFileIOStrategy> reader_;
  std::shared_ptr<AudioChunk> first_;
};

TEST_F(DamagedWhileReadingTest, ARepeatedReadFailureEndsTheTrackWhereReadingStopped) {
  Delivery d = readToEnd(*reader_);
  expectEnded(*reader_);
  // The clean part up to the damage came through exactly.
  EXPECT_GE(reader_->currentFrame(), 44100u);
  EXPECT_LT(reader_->currentFrame(), 3u * 44100u);
  expectExact(signal_, d.samples, 44100);
  EXPECT_EQ(int64_t(reader_->currentFrame()), 44100 + d.frames());
  EXPECT_FALSE(reader_->readChunk());
}

TEST_F(DamagedWhileReadingTest, AFileThatVanishedEndsTheTrackInsteadOfReadingANullDecoder) {
  std::filesystem::remove(path_);
  logger_->clear();
  Delivery d = readToEnd(*reader_);
  expectEnded(*reader_);
  EXPECT_EQ(int64_t(reader_->currentFrame()), 44100 + d.frames());
  EXPECT_TRUE(logger_->contains("Error opening file: " +
                                std::to_string(statusCode(ExtAudioFileStatus::fileNotFound))));
  // Once ended, nothing more is attempted.
  logger_->clear();
  EXPECT_FALSE(reader_->readChunk());
  reader_->seek(0.5);
  EXPECT_FALSE(reader_->readChunk());
  EXPECT_TRUE(logger_->messages().empty());
}

class PluginTest : public ReaderTest {};

TEST_F(PluginTest, RegistersTheReaderForEveryDecodableExtension) {
  CoreAudioFileIOStrategyPlugin plugin;
  EXPECT_EQ(plugin.name(), "CoreAudioFileIOStrategy");
  plugin.onLoad();
  auto& repository = AudioFileIOStrategyRepository::instance();
  for (const char* extension : {"m4a", "mp4", "flac", "wav", "aif", "aiff", "mp3", "caf", "FLAC", "M4a"}) {
    EXPECT_TRUE(repository.isSupportedPath(std::string("/Music/Song.") + extension)) << extension;
  }
  EXPECT_FALSE(repository.isSupportedPath("/Music/cover.jpg"));

  const PcmSignal signal = test::makeNoiseSignal(96000, 2, 24, 5000, 14);
  const auto path = write("Song.FLAC", AudioFileKind::flac, signal);
  auto reader = repository.strategyForTrackContext(contextFor(path), nullptr);
  ASSERT_TRUE(std::dynamic_pointer_cast<CoreAudioFileIOStrategy>(reader));
  EXPECT_EQ(reader->bitDepth(), 24u);
  expectExact(signal, readToEnd(*reader).samples, 0);

  // A registered extension whose file fails to open: no reader, the reader's log line.
  logger_->clear();
  EXPECT_FALSE(repository.strategyForTrackContext(contextFor(dir_ / "gone.flac"), nullptr));
  EXPECT_TRUE(logger_->contains("Error opening file: "));
}

}  // namespace
}  // namespace orvalis
