#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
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

// The library player gives a track's end as seconds: the file's length in
// frames divided by its rate must read back as that many frames, though the
// product lands a hair below the whole number.
TEST_F(ReaderTest, StopTimeAtTheFilesLengthKeepsItsLastFrame) {
  const int64_t frames = 352806;
  ASSERT_LT(double(frames) / 44100 * 44100, double(frames));
  const PcmSignal signal = test::makeNoiseSignal(44100, 2, 16, frames, 5);
  const auto path = write("cut.wav", AudioFileKind::wav, signal);
  auto reader = build(path, Track{0, double(frames) / 44100});
  ASSERT_TRUE(reader);
  reader->seek(0);
  const Delivery d = readToEnd(*reader);
  EXPECT_EQ(d.frames(), frames);
  expectExact(signal, d.samples, 0);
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

  // A position the player measured in frames and handed on in seconds (a
  // device change) lands on that frame, not the one before it.
  int64_t missed = 0;
  for (int64_t frame = 1; frame < 3 * 44100; frame += 97) {
    reader->seek(double(frame) / 44100);
    if (reader->currentFrame() != uint64_t(frame)) ++missed;
  }
  EXPECT_EQ(missed, 0);
  reader->seek(27136.0 / 44100);  // seen repeating frame 27135 after a change of device
  EXPECT_EQ(reader->currentFrame(), 27136u);
  reader->seek(1.0 / 44100 * 0.999);  // well inside a frame: the frame that sounds then
  EXPECT_EQ(reader->currentFrame(), 0u);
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

// Decoded doubles against the ffmpeg tool's decode of the same file, bit for
// bit over their common length; the first mismatch only.
void expectSameAsReference(const std::vector<double>& decoded, const std::vector<double>& reference) {
  const size_t n = std::min(decoded.size(), reference.size());
  for (size_t i = 0; i < n; ++i) {
    if (std::bit_cast<uint64_t>(decoded[i]) != std::bit_cast<uint64_t>(reference[i])) {
      ADD_FAILURE() << "frame " << i / 2 << " channel " << i % 2 << ": " << decoded[i]
                    << " != " << reference[i];
      return;
    }
  }
}

struct EndCase {
  const char* label;
  AudioFileKind kind;
  test::WriteOptions options;
  double stopTime;
};

class UnknownLengthTest : public ReaderTest, public testing::WithParamInterface<EndCase> {};

// A FLAC written to a pipe holds no sample count, and an MP3 without a
// frame count states only an estimate: both are read to their real end.
TEST_P(UnknownLengthTest, IsReadToTheRealEndOrTheStopTime) {
  const EndCase c = GetParam();
  if (!test::canWrite(c.kind)) GTEST_SKIP() << "no encoder for " << test::nameOf(c.kind);
  const int64_t frames = 5 * 44100 + 99;
  const PcmSignal signal = test::isLossless(c.kind) ? test::makeNoiseSignal(44100, 2, 16, frames, 31)
                                                    : test::makeSineSignal(44100, 2, 16, frames, 441.0);
  const auto path = dir_ / (std::string("piped.") + test::extensionOf(c.kind));
  ASSERT_EQ(test::writeAudioFile(path, c.kind, signal, c.options), "");
  std::vector<double> reference = test::decodeAsTheFFmpegTool(path);
  const uint64_t stopFrame = uint64_t(44100 * c.stopTime);
  if (stopFrame > 0) reference.resize(std::min(reference.size(), size_t(stopFrame) * 2));

  auto reader = build(path, Track{0, c.stopTime});
  ASSERT_TRUE(reader);
  reader->seek(0);
  const Delivery d = readToEnd(*reader);
  EXPECT_EQ(d.samples.size(), reference.size());
  expectSameAsReference(d.samples, reference);
  if (test::isLossless(c.kind)) expectExact(signal, d.samples, 0);
  expectEnded(*reader);
  EXPECT_EQ(reader->totalFrames(), uint64_t(reference.size() / 2));
}

INSTANTIATE_TEST_SUITE_P(Files, UnknownLengthTest,
                         testing::Values(EndCase{.label = "flac_piped",
                                                 .kind = AudioFileKind::flac,
                                                 .options = {.streamed = true},
                                                 .stopTime = 0},
                                         EndCase{.label = "flac_piped_stop",
                                                 .kind = AudioFileKind::flac,
                                                 .options = {.streamed = true},
                                                 .stopTime = 2.5},
                                         EndCase{.label = "mp3_vbr_without_frame_count",
                                                 .kind = AudioFileKind::mp3,
                                                 .options = {.streamed = true, .variableBitRate = true},
                                                 .stopTime = 0}),
                         [](const auto& info) { return std::string(info.param.label); });

class AacTest : public ReaderTest {
 protected:
  void SetUp() override {
    if (!test::canWrite(AudioFileKind::aacM4a)) GTEST_SKIP() << "no AAC encoder";
  }
};

// A started track (the player seeks to its start) begins with the file's
// first frame as the ffmpeg tool decodes it, not with a cold decoder's
// silence and ringing, and ends on the source's last frame.
TEST_F(AacTest, AStartedTrackHasEveryFrameAsTheFileDecodes) {
  const int64_t frames = 3 * 44100 + 123;
  const PcmSignal signal = test::makeSineSignal(44100, 2, 16, frames, 441.0);
  const auto path = write("started.m4a", AudioFileKind::aacM4a, signal);
  const std::vector<double> reference = test::decodeAsTheFFmpegTool(path);
  for (const double start : {0.0, 0.05}) {
    SCOPED_TRACE(start);
    auto reader = build(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->totalFrames(), uint64_t(frames));
    reader->seek(start);
    const Delivery d = readToEnd(*reader);
    const int64_t first = int64_t(start * 44100);
    EXPECT_EQ(d.frames(), frames - first);
    expectSameAsReference(d.samples, std::vector<double>(reference.begin() + first * 2, reference.end()));
  }
}

// One sine cut in two at an odd frame, each part its own file with the
// muxer's default millisecond movie timescale: read one after the other,
// the parts give the whole sine, no frame lost or doubled at the join.
TEST_F(AacTest, TracksCutFromOneSignalJoinOnTheFrame) {
  const int64_t frames = 4 * 44100;
  const int64_t cut = 2 * 44100 + 1013;
  const PcmSignal whole = test::makeSineSignal(44100, 2, 16, frames, 441.0);
  PcmSignal parts[2] = {whole, whole};
  parts[0].samples.resize(size_t(cut) * 2);
  parts[1].samples.erase(parts[1].samples.begin(), parts[1].samples.begin() + cut * 2);
  std::vector<double> joined;
  for (int i = 0; i < 2; ++i) {
    auto reader = build(write("part" + std::to_string(i) + ".m4a", AudioFileKind::aacM4a, parts[i]));
    ASSERT_TRUE(reader);
    reader->seek(0);
    const Delivery d = readToEnd(*reader);
    EXPECT_EQ(d.frames(), parts[i].frames()) << "part " << i;
    joined.insert(joined.end(), d.samples.begin(), d.samples.end());
  }
  // In step with the source before the join and after it (the encoder's
  // roughness right at the join aside).
  EXPECT_EQ(test::bestLag(joined, cut - 6000, whole, cut - 6000, 4000, 20), 0);
  EXPECT_EQ(test::bestLag(joined, cut + 2000, whole, cut + 2000, 4000, 20), 0);
}

// 64 random bytes in the middle of a FLAC: the decoder loses the frame they
// fall in and finds the next; the track goes on to its end.
TEST_F(ReaderTest, ADamagedFrameIsSkippedLoggedOnceAndReadingGoesOn) {
  const int64_t frames = 10 * 44100;
  // Noise at a third of full scale: its samples are entropy-coded, and
  // damage breaks the code (the decoder does not check frame checksums, as
  // the ffmpeg tool does not; full-scale noise is stored verbatim, where
  // damage only changes values).
  PcmSignal signal = test::makeNoiseSignal(44100, 2, 16, frames, 41);
  for (int32_t& v : signal.samples) v /= 3;
  const auto path = write("damaged.flac", AudioFileKind::flac, signal);
  const uint64_t damageAt = test::fileSize(path) / 2;
  test::corruptFileBytes(path, damageAt, 64);
  const std::vector<double> reference = test::decodeAsTheFFmpegTool(path);
  ASSERT_LT(reference.size(), size_t(frames) * 2) << "the damage went unnoticed";

  auto reader = build(path);
  ASSERT_TRUE(reader);
  reader->seek(0);
  const Delivery d = readToEnd(*reader);
  EXPECT_EQ(d.samples.size(), reference.size());
  expectSameAsReference(d.samples, reference);
  expectEnded(*reader);
  // The position kept to the file's time line: the lost frames count.
  EXPECT_EQ(reader->totalFrames(), uint64_t(frames));

  std::vector<std::string> notes;
  for (const std::string& m : logger_->messages()) {
    if (m.find("Skipped damaged audio data at ") == 0) notes.push_back(m);
  }
  ASSERT_EQ(notes.size(), 1u) << (notes.empty() ? "" : notes.back());
  // Where: the frame after the last good one, in seconds and frames.
  const int64_t lastGood = [&] {
    int64_t i = 0;
    while (size_t(i * 2 + 1) < d.samples.size() && d.samples[size_t(i * 2)] == signal.valueAt(i, 0) &&
           d.samples[size_t(i * 2 + 1)] == signal.valueAt(i, 1)) {
      ++i;
    }
    return i;
  }();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f s", double(lastGood) / 44100);
  EXPECT_EQ(notes[0], std::string("Skipped damaged audio data at ") + seconds + " (frame " +
                          std::to_string(lastGood) + ") in " + path.string());
}

// A long stretch that no packet decodes in, made while a reader has the
// file open: more than the decoder may skip, so reading fails there, and
// the retry on a re-opened file fails at the same frame again. The track
// ends where reading stopped, after a bounded number of attempts.
class UndecodableStretchTest : public ReaderTest {
 protected:
  void SetUp() override {
    // 8 kHz mono: 4,096-frame packets of 8 KB, over 300 of them.
    signal_ = test::makeNoiseSignal(8000, 1, 16, 200 * 8000, 13);
    path_ = write("stretch.m4a", AudioFileKind::alacM4a, signal_);
    reader_ = build(path_);
    ASSERT_TRUE(reader_);
    first_ = reader_->readChunk();
    ASSERT_TRUE(first_);
    // Bytes whose first syntax element is one the decoder refuses.
    const uint64_t size = test::fileSize(path_);
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(size / 10));
    const std::string refused(size_t(size - size / 10 - 4096), char(0x40));
    file.write(refused.data(), std::streamsize(refused.size()));
  }

  PcmSignal signal_;
  std::filesystem::path path_;
  std::shared_ptr<CoreAudioFileIOStrategy> reader_;
  std::shared_ptr<AudioChunk> first_;
};

TEST_F(UndecodableStretchTest, EndsTheTrackWhereReadingStopped) {
  Delivery d = readToEnd(*reader_);
  expectEnded(*reader_);
  EXPECT_GE(reader_->currentFrame(), 8000u);
  EXPECT_LT(reader_->currentFrame(), 200u * 8000u / 5);
  // The clean part up to the damage came through exactly.
  expectExact(signal_, d.samples, 8000);
  EXPECT_EQ(int64_t(reader_->currentFrame()), 8000 + d.frames());
  EXPECT_FALSE(reader_->readChunk());
}

TEST_F(UndecodableStretchTest, AFileThatVanishedEndsTheTrackInsteadOfReadingANullDecoder) {
  std::filesystem::remove(path_);
  logger_->clear();
  Delivery d = readToEnd(*reader_);
  expectEnded(*reader_);
  EXPECT_EQ(int64_t(reader_->currentFrame()), 8000 + d.frames());
  EXPECT_TRUE(logger_->contains("Error opening file: " +
                                std::to_string(statusCode(ExtAudioFileStatus::fileNotFound))));
  // Once ended, nothing more is attempted.
  logger_->clear();
  EXPECT_FALSE(reader_->readChunk());
  reader_->seek(0.5);
  EXPECT_FALSE(reader_->readChunk());
  EXPECT_TRUE(logger_->messages().empty());
}

// Linear PCM in a CAF whose description claims many frames in a packet of
// one sample, at a rate of about 32 Hz, and whose data ends inside a
// sample: what the fuzzer found taking minutes. The last packet fails to
// decode, or the demuxer fails for good past the data's end; each failure
// re-opened the file and sought by the packets' time stamps, back into what
// had been read, so one-second chunks of 32 frames went round for as long
// as the input allowed.
TEST_F(ReaderTest, TinyRateCafsWhoseDataEndsInsideASampleEndAsTheFFmpegToolEnds) {
  struct Case {
    const char* label;
    int rate;
    int channels;
    uint32_t framesPerPacket;
    uint64_t dataBytes;  // the data chunk's stated size; 0 keeps it
    uint64_t cutBytes;   // taken off the end of the file
  };
  const Case cases[] = {
      {.label = "32 Hz mono, file cut",
       .rate = 32,
       .channels = 1,
       .framesPerPacket = 206,
       .dataBytes = 0,
       .cutBytes = 2},
      {.label = "32 Hz mono, data chunk cut",
       .rate = 32,
       .channels = 1,
       .framesPerPacket = 206,
       .dataBytes = 4 + 3 * 117 + 2,
       .cutBytes = 0},
      {.label = "33 Hz stereo, file cut",
       .rate = 33,
       .channels = 2,
       .framesPerPacket = 65536,
       .dataBytes = 0,
       .cutBytes = 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto path = write(std::string("tiny-") + std::to_string(&c - cases) + ".caf", AudioFileKind::caf,
                            test::makeNoiseSignal(c.rate, c.channels, 24, 700, 17));
    std::string bytes = test::readFile(path);
    const auto putBigEndian = [&bytes](size_t at, uint64_t value, int size) {
      for (int i = 0; i < size; ++i) bytes[at + size_t(i)] = char((value >> (8 * (size - 1 - i))) & 0xFF);
    };
    putBigEndian(40, c.framesPerPacket, 4);  // in the description
    const size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    if (c.dataBytes > 0) putBigEndian(data + 4, c.dataBytes, 8);
    test::writeFile(path, bytes.substr(0, bytes.size() - c.cutBytes));

    const std::vector<double> reference = test::decodeAsTheFFmpegTool(path);
    ASSERT_FALSE(reference.empty());
    auto reader = build(path);
    ASSERT_TRUE(reader);
    reader->seek(0);
    const Delivery d = readToEnd(*reader, 100000);
    EXPECT_EQ(d.samples.size(), reference.size());
    expectSameAsReference(d.samples, reference);
    expectEnded(*reader);
  }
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
