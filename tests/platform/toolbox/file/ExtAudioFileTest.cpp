/*
 * Writes generated signals to real audio files, damages or relabels some of them, and decodes them
 * through ExtAudioFile as interleaved stereo doubles. Lossless results are compared bit for bit
 * with the generated integers; lossy ones are held to an error limit or to the ffmpeg tool's
 * decode of the same file. The usual path is to write into a temporary directory, open, query
 * format or length, then read or seek and compare. Small helpers at the top do the opening,
 * reading and comparing, and the parameterized suites run the same checks over many formats.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/toolbox/file/ExtAudioFile.h"
#include "support/TestSupport.h"
#include "support/audio/AudioFixtures.h"

namespace orvalis {
namespace {

using test::AudioFileKind;
using test::PcmSignal;

// A failed open is recorded here but does not end the calling test, so callers check the returned
// pointer with ASSERT_TRUE before they use it.
std::unique_ptr<ExtAudioFile> openOrFail(const std::filesystem::path& path) {
  std::unique_ptr<ExtAudioFile> file;
  const ExtAudioFileStatus status = ExtAudioFile::open(path.string(), &file);
  EXPECT_EQ(status, ExtAudioFileStatus::ok) << describe(status) << " for " << path;
  return file;
}

// Reads everything left, `step` frames per call, as canonical stereo doubles.
std::vector<double> readAll(ExtAudioFile& file, uint32_t step, ExtAudioFileStatus* lastStatus = nullptr) {
  std::vector<double> out;
  // The client side is stereo whatever the file holds, hence two doubles for each frame.
  std::vector<double> buffer(size_t(step) * 2);
  for (;;) {
    // The count goes in as the frames wanted and comes back as the frames delivered, so it must be
    // set again before each call.
    uint32_t frames = step;
    const ExtAudioFileStatus status =
        file.read(&frames, AudioBuffer{2, uint32_t(buffer.size() * sizeof(double)), buffer.data()});
    // Stored before the loop can break, so the caller sees the status of the very call that ended
    // the reading: ok for a normal end, an error otherwise.
    if (lastStatus) *lastStatus = status;
    // Zero frames with status ok is the end of the file. Frames that come along with an error are
    // not kept.
    if (status != ExtAudioFileStatus::ok || frames == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + frames * 2);
  }
  return out;
}

// Makes a single read call, so a test that expects `count` frames also checks that one call fills
// the request. Fewer come back only where the file ends, and an empty vector means that nothing
// was left.
std::vector<double> readFrames(ExtAudioFile& file, uint32_t count) {
  std::vector<double> buffer(size_t(count) * 2);
  uint32_t frames = count;
  EXPECT_EQ(file.read(&frames, AudioBuffer{2, uint32_t(buffer.size() * sizeof(double)), buffer.data()}),
            ExtAudioFileStatus::ok);
  buffer.resize(size_t(frames) * 2);
  return buffer;
}

// The source value a client channel must carry: stereo as is, mono on both.
double expectedValue(const PcmSignal& signal, int64_t frame, int clientChannel) {
  // A mono source has no channel 1, so both client channels are compared with channel 0.
  return signal.valueAt(frame, signal.channels == 1 ? 0 : clientChannel);
}

// Compares decoded doubles bit for bit with the generated integers from
// `firstFrame`; reports the first mismatch only.
void expectExact(const PcmSignal& signal, const std::vector<double>& decoded, int64_t firstFrame) {
  for (size_t i = 0; i < decoded.size(); ++i) {
    // Samples are interleaved, so the index splits into frame and channel: with firstFrame 100,
    // sample 5 is frame 102, channel 1.
    const int64_t frame = firstFrame + int64_t(i / 2);
    const double expected = expectedValue(signal, frame, int(i % 2));
    // Comparing the bit patterns is stricter than ==, which would take 0.0 and -0.0 for equal. An
    // empty vector passes this loop, so a missing decode has to be caught by a check of the size.
    if (std::bit_cast<uint64_t>(decoded[i]) != std::bit_cast<uint64_t>(expected)) {
      ADD_FAILURE() << "frame " << frame << " channel " << i % 2 << ": " << decoded[i] << " != " << expected
                    << " (" << signal.at(frame, signal.channels == 1 ? 0 : int(i % 2)) << ")";
      return;
    }
  }
}

// One file to generate: its container and codec, the integer depth of its samples, its rate and
// its channel count.
struct ExactCase {
  AudioFileKind kind;
  int bits;
  int rate;
  int channels;
};

// Puts every field into the test's name, as in "_24bit_96000Hz_2ch" after the kind, because names
// within a suite must be unique and may hold only letters, digits and underscores.
std::string caseName(const testing::TestParamInfo<ExactCase>& info) {
  return std::string(test::nameOf(info.param.kind)) + "_" + std::to_string(info.param.bits) + "bit_" +
         std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch";
}

class LosslessDecodeTest : public testing::TestWithParam<ExactCase> {
 protected:
  // The framework builds a new fixture for each test, so each case writes into a directory object
  // of its own.
  test::TempDir dir_;
};

// An odd length that fills no codec's frames evenly.
constexpr int64_t kOddFrames = 12347;

TEST_P(LosslessDecodeTest, DecodesGeneratedIntegersExactly) {
  const ExactCase c = GetParam();
  // The seed is the sum of depth and rate, so it is fixed for a case and a failure can be repeated
  // with the same samples.
  const PcmSignal signal =
      test::makeNoiseSignal(c.rate, c.channels, c.bits, kOddFrames, uint32_t(c.bits + c.rate));
  const auto path = dir_ / (std::string("noise.") + test::extensionOf(c.kind));
  ASSERT_EQ(test::writeAudioFile(path, c.kind, signal), "");

  auto file = openOrFail(path);
  ASSERT_TRUE(file);
  AudioStreamBasicDescription format;
  ASSERT_EQ(file->fileDataFormat(&format), ExtAudioFileStatus::ok);
  EXPECT_EQ(format.mSampleRate, c.rate);
  EXPECT_EQ(format.mChannelsPerFrame, uint32_t(c.channels));
  if (c.kind == AudioFileKind::alacM4a) {
    // A compressed format states no bits per channel. For ALAC the source depth is in the format
    // flags instead: 1 stands for 16 bits and 3 for 24.
    EXPECT_EQ(format.mFormatID, fourCharCode("alac"));
    EXPECT_EQ(format.mBitsPerChannel, 0u);
    EXPECT_EQ(format.mFormatFlags, c.bits == 16 ? 1u : 3u);
  } else {
    EXPECT_EQ(format.mBitsPerChannel, uint32_t(c.bits));
  }
  // Starts at a value no file can have, so a call that returned ok without writing the length
  // would still fail the next check.
  int64_t length = -1;
  ASSERT_EQ(file->fileLengthFrames(&length), ExtAudioFileStatus::ok);
  EXPECT_EQ(length, kOddFrames);

  // The step does not divide the length: 12 full reads leave 347 frames, so a short last read is
  // covered too.
  const std::vector<double> decoded = readAll(*file, 1000);
  // Twice the frame count for mono files as well, since they are delivered on both client
  // channels.
  ASSERT_EQ(int64_t(decoded.size()), kOddFrames * 2);
  expectExact(signal, decoded, 0);
}

// The mono entries cover the copying of one channel to both client channels; the rest spread
// depths and rates over the containers. Each kind appears with more than one depth or rate except
// CAF, which has a single entry.
INSTANTIATE_TEST_SUITE_P(
    FormatsDepthsRates, LosslessDecodeTest,
    testing::Values(
        ExactCase{AudioFileKind::wav, 8, 22050, 2}, ExactCase{AudioFileKind::wav, 16, 44100, 2},
        ExactCase{AudioFileKind::wav, 24, 96000, 2}, ExactCase{AudioFileKind::wav, 32, 192000, 2},
        ExactCase{AudioFileKind::wav, 16, 48000, 1}, ExactCase{AudioFileKind::aiff, 16, 44100, 2},
        ExactCase{AudioFileKind::aiff, 24, 88200, 2}, ExactCase{AudioFileKind::aiff, 32, 48000, 2},
        ExactCase{AudioFileKind::caf, 24, 176400, 2}, ExactCase{AudioFileKind::flac, 16, 44100, 2},
        ExactCase{AudioFileKind::flac, 24, 96000, 2}, ExactCase{AudioFileKind::flac, 24, 192000, 2},
        ExactCase{AudioFileKind::flac, 24, 48000, 1}, ExactCase{AudioFileKind::alacM4a, 16, 44100, 2},
        ExactCase{AudioFileKind::alacM4a, 24, 96000, 2}, ExactCase{AudioFileKind::alacM4a, 24, 192000, 1}),
    caseName);

class SeekTest : public testing::TestWithParam<AudioFileKind> {
 protected:
  test::TempDir dir_;
};

TEST_P(SeekTest, LandsOnTheExactFrame) {
  const AudioFileKind kind = GetParam();
  // 144123 frames, so the file does not end on a whole second or on a multiple of 4096.
  const int64_t frames = 3 * 48000 + 123;
  const PcmSignal signal = test::makeNoiseSignal(48000, 2, 24, frames, 5);
  const auto path = dir_ / (std::string("seek.") + test::extensionOf(kind));
  ASSERT_EQ(test::writeAudioFile(path, kind, signal), "");
  auto file = openOrFail(path);
  ASSERT_TRUE(file);

  // Forward, backward, on and beside codec frame borders, the last frame.
  const int64_t targets[] = {100000, 1, 4095, 4096, 4097, 0, 77777, frames - 1, 48000, 3};
  // One open file serves all targets in turn, so each seek starts from wherever the previous read
  // stopped, and state left over from it would show as wrong samples.
  for (const int64_t target : targets) {
    SCOPED_TRACE("seek to " + std::to_string(target));
    ASSERT_EQ(file->seek(target), ExtAudioFileStatus::ok);
    EXPECT_EQ(file->tell(), target);
    // 700 frames are enough to run across a border: a read from 4095 takes one frame before 4096
    // and the rest after it. From the last frame, just one can come back.
    const std::vector<double> decoded = readFrames(*file, 700);
    ASSERT_EQ(int64_t(decoded.size() / 2), std::min<int64_t>(700, frames - target));
    expectExact(signal, decoded, target);
    // The position moves by the frames delivered, not by the 700 asked for.
    EXPECT_EQ(file->tell(), target + int64_t(decoded.size() / 2));
  }
  // At or past the end nothing is left to read.
  for (const int64_t target : {frames, frames + 1000}) {
    ASSERT_EQ(file->seek(target), ExtAudioFileStatus::ok);
    // The helper also expects status ok, so reading past the end counts as an ordinary empty read
    // and not as an error.
    EXPECT_TRUE(readFrames(*file, 100).empty());
  }
  // A negative target is the one kind of position refused here; targets beyond the end were
  // accepted above.
  EXPECT_EQ(file->seek(-1), ExtAudioFileStatus::seekFailed);
}

INSTANTIATE_TEST_SUITE_P(Lossless, SeekTest,
                         testing::Values(AudioFileKind::wav, AudioFileKind::aiff, AudioFileKind::flac,
                                         AudioFileKind::alacM4a),
                         [](const auto& info) { return std::string(test::nameOf(info.param)); });

class LossyDecodeTest : public testing::TestWithParam<AudioFileKind> {
 protected:
  // A skip in SetUp keeps the test body from running, so a machine without the encoder reports
  // these cases as skipped and not as failed.
  void SetUp() override {
    if (!test::canWrite(GetParam())) GTEST_SKIP() << "no encoder for " << test::nameOf(GetParam());
  }
  test::TempDir dir_;
};

// Root-mean-square difference of two canonical streams over their overlap.
double rmsDifference(const std::vector<double>& a, const std::vector<double>& b) {
  // Counts single samples, not frames, and ignores whatever one stream has beyond the other;
  // lengths have to be checked elsewhere.
  const size_t n = std::min(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  // With no overlap the result is 1.0, far above the limits used below, so an empty decode cannot
  // pass as a perfect match.
  return n ? std::sqrt(sum / double(n)) : 1.0;
}

TEST_P(LossyDecodeTest, ReportsNoBitDepthAndDecodesCloseToTheSourceWithExactSeeks) {
  const int64_t frames = 2 * 44100 + 501;
  const PcmSignal signal = test::makeSineSignal(44100, 2, 16, frames, 441.0);
  const auto path = dir_ / (std::string("sine.") + test::extensionOf(GetParam()));
  ASSERT_EQ(test::writeAudioFile(path, GetParam(), signal), "");
  auto file = openOrFail(path);
  ASSERT_TRUE(file);
  AudioStreamBasicDescription format;
  ASSERT_EQ(file->fileDataFormat(&format), ExtAudioFileStatus::ok);
  EXPECT_EQ(format.mBitsPerChannel, 0u);
  // The file's own format is reported, not the linear PCM that the reader delivers to its client.
  EXPECT_NE(format.mFormatID, kAudioFormatLinearPCM);
  int64_t length = 0;
  ASSERT_EQ(file->fileLengthFrames(&length), ExtAudioFileStatus::ok);
  // Containers state lossy lengths only roughly (the m4a edit list in
  // milliseconds, MP3 frames with their padding).
  EXPECT_NEAR(double(length), double(frames), 1152.0);

  // Kept as the straight decode that the seeks further down are measured against.
  const std::vector<double> all = readAll(*file, 4096);
  std::vector<double> source;
  for (int64_t i = 0; i < frames; ++i) {
    source.push_back(signal.valueAt(i, 0));
    source.push_back(signal.valueAt(i, 1));
  }
  // Encoder delay is removed: the decoded sine lines up with the source.
  EXPECT_LT(rmsDifference(all, source), 0.02);

  // A seek gives what a straight decode gives at that frame.
  for (const int64_t target : {int64_t(30000), int64_t(1000), int64_t(60001)}) {
    SCOPED_TRACE("seek to " + std::to_string(target));
    ASSERT_EQ(file->seek(target), ExtAudioFileStatus::ok);
    const std::vector<double> after = readFrames(*file, 2000);
    // Ensures that the comparison covers all 2000 frames, since the error helper would quietly
    // accept a shorter overlap.
    ASSERT_EQ(after.size(), 4000u);
    // Two doubles to a frame, so frame numbers are doubled to get positions. The furthest slice
    // ends at frame 62001, well inside the 88701 of the source.
    const std::vector<double> straight(all.begin() + target * 2, all.begin() + (target + 2000) * 2);
    // A tolerance and not bit equality: a lossy decoder that starts in the middle has a different
    // history from one that ran straight through.
    EXPECT_LT(rmsDifference(after, straight), 1e-3);
  }
}

INSTANTIATE_TEST_SUITE_P(Lossy, LossyDecodeTest, testing::Values(AudioFileKind::aacM4a, AudioFileKind::mp3),
                         [](const auto& info) { return std::string(test::nameOf(info.param)); });

// Decoded doubles against the ffmpeg tool's decode of the same file, bit for
// bit over the first `frames` frames of both; the first mismatch only.
void expectSameAsReference(const std::vector<double>& decoded, const std::vector<double>& reference,
                           int64_t frames) {
  // These assertions keep the loop inside both vectors. Being in a helper, they leave only the
  // helper when they fail, and the calling test goes on.
  ASSERT_LE(frames * 2, int64_t(decoded.size()));
  ASSERT_LE(frames * 2, int64_t(reference.size()));
  for (int64_t i = 0; i < frames * 2; ++i) {
    if (std::bit_cast<uint64_t>(decoded[size_t(i)]) != std::bit_cast<uint64_t>(reference[size_t(i)])) {
      ADD_FAILURE() << "frame " << i / 2 << " channel " << i % 2 << ": " << decoded[size_t(i)]
                    << " != " << reference[size_t(i)];
      return;
    }
  }
}

// `exact` is the answer expected from fileLengthIsExact, and `options` decides how the file is
// written, for instance as a stream. `label` becomes the test's name.
struct LengthCase {
  const char* label;
  AudioFileKind kind;
  test::WriteOptions options;
  bool exact;
};

class LengthTest : public testing::TestWithParam<LengthCase> {
 protected:
  test::TempDir dir_;
};

// A length that is only an estimate, or none, must not be taken for the
// end: the decode goes on to the real end, as the ffmpeg tool's does.
TEST_P(LengthTest, SaysWhetherTheLengthIsCountedAndDecodesToTheRealEnd) {
  const LengthCase c = GetParam();
  // The kind belongs to the case, so the check for an encoder is made in the test itself; lossless
  // and lossy kinds share this suite.
  if (!test::canWrite(c.kind)) GTEST_SKIP() << "no encoder for " << test::nameOf(c.kind);
  const int64_t frames = 3 * 44100 + 77;
  // Noise suits the bit-for-bit comparison of lossless kinds, where any slip shows at once. Lossy
  // kinds get a plain tone instead.
  const PcmSignal signal = test::isLossless(c.kind) ? test::makeNoiseSignal(44100, 2, 16, frames, 21)
                                                    : test::makeSineSignal(44100, 2, 16, frames, 441.0);
  const auto path = dir_ / (std::string("t.") + test::extensionOf(c.kind));
  ASSERT_EQ(test::writeAudioFile(path, c.kind, signal, c.options), "");
  const std::vector<double> reference = test::decodeAsTheFFmpegTool(path);

  auto file = openOrFail(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->fileLengthIsExact(), c.exact);
  if (c.exact) {
    // Gapless information included: the source's length, to the frame;
    // MPEG audio counts the encoder's padding, which its decoder drops.
    int64_t length = -1;
    ASSERT_EQ(file->fileLengthFrames(&length), ExtAudioFileStatus::ok);
    if (c.kind == AudioFileKind::mp3) {
      // The counted length may exceed the source by less than one MP3 frame of 1152 samples, but
      // may never fall short of it.
      EXPECT_GE(length, frames);
      EXPECT_LT(length, frames + 1152);
    } else {
      EXPECT_EQ(length, frames);
    }
  }
  // Reading itself stops only at the real end (where the reader above it
  // trims padding to a counted length).
  const std::vector<double> decoded = readAll(*file, 4096);
  // Checked for estimated lengths as well: a reader that stopped at the estimate would differ from
  // the reference here.
  EXPECT_EQ(decoded.size(), reference.size());
  if (test::isLossless(c.kind)) {
    EXPECT_EQ(int64_t(decoded.size() / 2), frames);
    expectExact(signal, decoded, 0);
  }
  // The size check above does not stop the test, so the shorter of the two lengths is passed on
  // and differing sizes still get their common part compared.
  expectSameAsReference(decoded, reference, int64_t(std::min(decoded.size(), reference.size()) / 2));
}

// The FLAC and variable-rate MP3 entries come in pairs that differ in the streamed option alone,
// and that option turns the expected answer from exact to not exact.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LengthTest,
    testing::Values(LengthCase{.label = "flac", .kind = AudioFileKind::flac, .options = {}, .exact = true},
                    LengthCase{.label = "flac_streamed",
                               .kind = AudioFileKind::flac,
                               .options = {.streamed = true},
                               .exact = false},
                    LengthCase{.label = "wav", .kind = AudioFileKind::wav, .options = {}, .exact = true},
                    LengthCase{.label = "mp3_vbr",
                               .kind = AudioFileKind::mp3,
                               .options = {.variableBitRate = true},
                               .exact = true},
                    LengthCase{.label = "mp3_vbr_streamed",
                               .kind = AudioFileKind::mp3,
                               .options = {.streamed = true, .variableBitRate = true},
                               .exact = false},
                    LengthCase{.label = "aac", .kind = AudioFileKind::aacM4a, .options = {}, .exact = true}),
    [](const auto& info) { return std::string(info.param.label); });

// The first frames of a lossy decode depend on the decoder's history: a
// decode from the start must be the very one the file gives when opened
// (and the ffmpeg tool gives), however often the reader went back there.
TEST_P(LossyDecodeTest, ASeekToTheStartDecodesAsTheFileBegins) {
  const int64_t frames = 44100 + 333;
  const PcmSignal signal = test::makeSineSignal(44100, 2, 16, frames, 441.0);
  const auto path = dir_ / (std::string("start.") + test::extensionOf(GetParam()));
  ASSERT_EQ(test::writeAudioFile(path, GetParam(), signal), "");
  const std::vector<double> reference = test::decodeAsTheFFmpegTool(path);
  // The slices below start as far in as frame 3000, so the reference must be known to reach that
  // far.
  ASSERT_GE(int64_t(reference.size() / 2), frames);
  auto file = openOrFail(path);
  ASSERT_TRUE(file);

  // The first seek comes straight after opening, the second goes back after a read, and the third
  // moves away from the start so that the last has to return from elsewhere.
  const int64_t targets[] = {0, 0, 3000, 0};  // the last after reading to the end
  for (size_t i = 0; i < std::size(targets); ++i) {
    const int64_t target = targets[i];
    SCOPED_TRACE("seek " + std::to_string(i) + " to " + std::to_string(target));
    ASSERT_EQ(file->seek(target), ExtAudioFileStatus::ok);
    const bool last = i + 1 == std::size(targets);
    // The earlier rounds stop after 12000 frames, which leaves the decoder in mid-stream for the
    // next seek. The last one reads through to the end.
    const std::vector<double> decoded = last ? readAll(*file, 4096) : readFrames(*file, 12000);
    const std::vector<double> expected(reference.begin() + target * 2, reference.end());
    // Bit equality holds for target 3000 too, which is stricter than the error limit the other
    // seek test allows.
    expectSameAsReference(decoded, expected, int64_t(std::min(decoded.size(), expected.size()) / 2));
  }
}

// `options` shapes what the muxer writes, while `iTunSMPB` asks for a tag that is added to the
// finished file. `frames` is the source length the reader must report.
struct GaplessCase {
  const char* label;
  test::WriteOptions options;
  bool iTunSMPB;
  int64_t frames;
};

class GaplessLengthTest : public testing::TestWithParam<GaplessCase> {
 protected:
  void SetUp() override {
    if (!test::canWrite(AudioFileKind::aacM4a)) GTEST_SKIP() << "no AAC encoder";
  }
  test::TempDir dir_;
};

// An AAC file's length, to the frame, whichever way the file states it.
TEST_P(GaplessLengthTest, AacLengthIsTheSourcesToTheFrame) {
  const GaplessCase c = GetParam();
  const PcmSignal signal = test::makeSineSignal(44100, 2, 16, c.frames, 441.0);
  const auto path = dir_ / "gapless.m4a";
  ASSERT_EQ(test::writeAudioFile(path, AudioFileKind::aacM4a, signal, c.options), "");
  // AAC frames hold 1,024 samples; the encoder primes with one of them.
  const int64_t padding = (1024 - (c.frames + 1024) % 1024) % 1024;
  // The padding fills the last AAC frame. For 54321 frames, 55345 with the priming, 49 samples
  // spill into the last frame and 975 are padding, for 56320 = 55 × 1024 in all. The outer
  // remainder turns a full 1024 into 0 when the length fits exactly.
  if (c.iTunSMPB) {
    ASSERT_EQ(test::addITunSMPB(path, 1024, padding, c.frames), "");
  }
  auto file = openOrFail(path);
  ASSERT_TRUE(file);
  int64_t length = -1;
  ASSERT_EQ(file->fileLengthFrames(&length), ExtAudioFileStatus::ok);
  EXPECT_TRUE(file->fileLengthIsExact());
  EXPECT_EQ(length, c.frames);
  // Frame 0 is the source's first frame: the priming is skipped.
  const std::vector<double> decoded = readFrames(*file, 8192);
  // The tone repeats every 44100 / 441 = 100 frames. The 1024 frames of priming are not a multiple
  // of that, so leaving them in would put the decode out of step with the source.
  EXPECT_EQ(test::bestLag(decoded, 2048, signal, 2048, 4096, 20), 0);
}

// The lengths decide how hard a millisecond duration is to turn back into frames. 123483 frames
// last 2800.07 ms, yet 2800 ms are 123480 frames; 12347 frames are just under 280 ms, which would
// be 12348. 44100 frames are exactly 1000 ms and need no correction.
INSTANTIATE_TEST_SUITE_P(
    Timescales, GaplessLengthTest,
    testing::Values(
        // The muxer's default: an edit list with a duration in milliseconds.
        GaplessCase{.label = "ms_edit", .options = {}, .iTunSMPB = false, .frames = 123483},
        GaplessCase{.label = "ms_edit_short", .options = {}, .iTunSMPB = false, .frames = 12347},
        GaplessCase{.label = "ms_edit_whole_ms", .options = {}, .iTunSMPB = false, .frames = 44100},
        GaplessCase{.label = "sample_edit",
                    .options = {.movieTimescale = 44100},
                    .iTunSMPB = false,
                    .frames = 123483},
        GaplessCase{
            .label = "tag_without_edit", .options = {.editList = false}, .iTunSMPB = true, .frames = 54321},
        GaplessCase{.label = "tag_and_ms_edit", .options = {}, .iTunSMPB = true, .frames = 54321}),
    [](const auto& info) { return std::string(info.param.label); });

class ExtAudioFileTest : public testing::Test {
 protected:
  // Returns the path even when writing failed; the failure is recorded here, and the open that
  // follows will usually fail as well.
  std::filesystem::path writeOrFail(const std::string& name, AudioFileKind kind, const PcmSignal& signal) {
    const auto path = dir_ / name;
    EXPECT_EQ(test::writeAudioFile(path, kind, signal), "");
    return path;
  }
  test::TempDir dir_;
};

TEST_F(ExtAudioFileTest, MultichannelIsDownmixedBySpeakerAndLfeDropped) {
  // One speaker sounding at a time in a 5.1 file.
  const int64_t frames = 1000;
  struct Case {
    int channel;
    const char* speaker;
  };
  // Sixteen frames are enough, since this file is opened for its channel layout and never read.
  PcmSignal layoutProbe = test::makeNoiseSignal(48000, 6, 16, 16);
  const auto probePath = writeOrFail("probe.wav", AudioFileKind::wav, layoutProbe);
  auto probe = openOrFail(probePath);
  ASSERT_TRUE(probe);
  AudioChannelLayout layout;
  uint32_t size = 0;
  ASSERT_EQ(probe->fileChannelLayout(&layout, &size), ExtAudioFileStatus::ok);
  EXPECT_EQ(size, sizeof(AudioChannelLayout));
  // Must hold before the bitmap is looked at, because the bitmap carries the layout only under
  // this tag.
  ASSERT_EQ(layout.mChannelLayoutTag, kAudioChannelLayoutTag_UseChannelBitmap);
  EXPECT_EQ(std::popcount(layout.mChannelBitmap), 6);
  const uint32_t front =
      kAudioChannelBit_Left | kAudioChannelBit_Right | kAudioChannelBit_Center | kAudioChannelBit_LFEScreen;
  // Four of the six bits are fixed. The other two, for the surrounds, are left open, as a 5.1
  // layout may place them at the side or at the back.
  EXPECT_EQ(layout.mChannelBitmap & front, front);

  for (const Case c : {Case{0, "left"}, Case{1, "right"}, Case{2, "centre"}, Case{3, "lfe"},
                       Case{4, "surround L"}, Case{5, "surround R"}}) {
    SCOPED_TRACE(c.speaker);
    PcmSignal signal = test::makeNoiseSignal(48000, 6, 16, frames, 3);
    for (int64_t i = 0; i < frames; ++i) {
      // Overwrites the noise: 16384 is half of 16-bit full scale, 0.5 as a double, on the sounding
      // channel and silence on the other five.
      for (int ch = 0; ch < 6; ++ch) signal.samples[size_t(i * 6 + ch)] = ch == c.channel ? 16384 : 0;
    }
    auto file = openOrFail(
        writeOrFail(std::string("one-") + std::to_string(c.channel) + ".wav", AudioFileKind::wav, signal));
    ASSERT_TRUE(file);
    const std::vector<double> out = readAll(*file, 512);
    ASSERT_EQ(out.size(), size_t(frames) * 2);
    // Samples 100 and 101 are the left and right channels of frame 50. The signal is constant, so
    // one frame stands for all.
    const double left = out[100], right = out[101];
    // Silence is compared exactly, because a channel that is not mixed in must add nothing at all.
    // The 0.05 bound only asks that the speaker is heard and leaves the mixing weight open.
    switch (c.channel) {
      case 0:
      case 4:
        EXPECT_GT(left, 0.05);
        EXPECT_EQ(right, 0.0);
        break;
      case 1:
      case 5:
        EXPECT_EQ(left, 0.0);
        EXPECT_GT(right, 0.05);
        break;
      case 2:
        EXPECT_GT(left, 0.05);
        // The centre must reach both sides with the same weight, or it would move away from the
        // middle.
        EXPECT_EQ(left, right);
        break;
      case 3:
        EXPECT_EQ(left, 0.0);
        EXPECT_EQ(right, 0.0);
        break;
    }
    // No speaker may come out louder than the 0.5 it was written with.
    EXPECT_LE(std::abs(left), 0.5);
  }
}

TEST_F(ExtAudioFileTest, FullScaleInEveryChannelCannotClipTheDownmix) {
  PcmSignal signal = test::makeNoiseSignal(44100, 6, 16, 100);
  // Left, centre and left surround all reach the left output. Added at full weight they would come
  // to nearly 3.0, so the mix has to scale them down.
  std::fill(signal.samples.begin(), signal.samples.end(), 32767);
  auto file = openOrFail(writeOrFail("loud.wav", AudioFileKind::wav, signal));
  ASSERT_TRUE(file);
  for (const double v : readAll(*file, 64)) ASSERT_LE(std::abs(v), 1.0);
}

TEST_F(ExtAudioFileTest, MonoAndStereoLayoutsAreReportedByTag) {
  for (const int channels : {1, 2}) {
    auto file = openOrFail(writeOrFail(std::to_string(channels) + ".flac", AudioFileKind::flac,
                                       test::makeNoiseSignal(44100, channels, 16, 100)));
    ASSERT_TRUE(file);
    AudioChannelLayout layout;
    uint32_t size = 0;
    ASSERT_EQ(file->fileChannelLayout(&layout, &size), ExtAudioFileStatus::ok);
    // One and two channels are named by a tag of their own, unlike the 5.1 file above, whose
    // speakers are listed in a bitmap.
    EXPECT_EQ(layout.mChannelLayoutTag,
              channels == 1 ? kAudioChannelLayoutTag_Mono : kAudioChannelLayoutTag_Stereo);
  }
}

TEST_F(ExtAudioFileTest, AcceptsOnlyTheCanonicalClientFormatAndStereoLayout) {
  auto file = openOrFail(writeOrFail("a.wav", AudioFileKind::wav, test::makeNoiseSignal(96000, 2, 24, 10)));
  ASSERT_TRUE(file);
  AudioStreamBasicDescription client = file->clientDataFormat();
  // The client format follows the file's rate without being set. A frame takes 16 bytes: two
  // channels of 8-byte doubles.
  EXPECT_EQ(client.mSampleRate, 96000);
  EXPECT_EQ(client.mBytesPerFrame, 16u);
  EXPECT_EQ(file->setClientDataFormat(client), ExtAudioFileStatus::ok);
  // Each refused format is a copy of the accepted one with a single field changed, so the refusal
  // can be put down to that field. Here it is the rate: this layer does not resample.
  AudioStreamBasicDescription otherRate = client;
  otherRate.mSampleRate = 44100;
  EXPECT_EQ(file->setClientDataFormat(otherRate), ExtAudioFileStatus::unsupportedClientFormat);
  AudioStreamBasicDescription integer = client;
  integer.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  EXPECT_EQ(file->setClientDataFormat(integer), ExtAudioFileStatus::unsupportedClientFormat);

  AudioChannelLayout layout;
  layout.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
  EXPECT_EQ(file->setClientChannelLayout(layout, sizeof layout), ExtAudioFileStatus::ok);
  // Mono is refused although the struct and its size are the same as in the accepted call, so it
  // is the tag that decides.
  layout.mChannelLayoutTag = kAudioChannelLayoutTag_Mono;
  EXPECT_EQ(file->setClientChannelLayout(layout, sizeof layout),
            ExtAudioFileStatus::unsupportedChannelLayout);
}

TEST_F(ExtAudioFileTest, RefusesBuffersThatCannotHoldTheRequest) {
  auto file = openOrFail(writeOrFail("a.wav", AudioFileKind::wav, test::makeNoiseSignal(44100, 2, 16, 100)));
  ASSERT_TRUE(file);
  // Twenty doubles are 160 bytes, exactly the 10 frames of 16 bytes that each case asks for.
  std::vector<double> buffer(20);
  struct Case {
    AudioBuffer buffer;
    uint32_t frames;
    const char* what;
  };
  // Each case spoils one thing: a size of 159 bytes for 160, a channel count that is not stereo,
  // or a missing pointer.
  const Case cases[] = {
      {AudioBuffer{2, 16 * 10 - 1, buffer.data()}, 10, "one byte short"},
      {AudioBuffer{1, 16 * 10, buffer.data()}, 10, "one channel"},
      {AudioBuffer{2, 16 * 10, nullptr}, 10, "no memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because read writes its result into the count and the cases are const.
    uint32_t frames = c.frames;
    EXPECT_EQ(file->read(&frames, c.buffer), ExtAudioFileStatus::invalidBuffer);
    // The count is set to zero on refusal as well, so a caller that looks at it alone does not
    // take old memory for audio.
    EXPECT_EQ(frames, 0u);
  }
  // Nothing was consumed by the refused calls.
  expectExact(test::makeNoiseSignal(44100, 2, 16, 100), readAll(*file, 30), 0);
}

TEST_F(ExtAudioFileTest, ListsTheExtensionsItDecodesInLowerCase) {
  const std::vector<std::string> extensions = ExtAudioFile::supportedExtensions();
  for (const char* required : {"m4a", "mp4", "flac", "wav", "aif", "aiff", "mp3", "caf"}) {
    EXPECT_NE(std::find(extensions.begin(), extensions.end(), required), extensions.end()) << required;
  }
  for (const std::string& e : extensions) {
    // Entries are bare extensions such as "wav": a leading dot or a capital letter would defeat a
    // plain string comparison.
    EXPECT_TRUE(std::none_of(e.begin(), e.end(), [](char ch) { return ch == '.' || std::isupper(ch); })) << e;
  }
}

// A RIFF header that declares the given channel count and rate, with a few
// data bytes.
std::string wavHeader(uint16_t channels, uint32_t rate) {
  std::string h;
  auto u32 = [&h](uint32_t v) {
    // RIFF numbers are little-endian, lowest byte first: 44100 is 0xAC44 and becomes 44 AC 00 00.
    for (int i = 0; i < 4; ++i) h.push_back(char((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&h](uint16_t v) {
    h.push_back(char(v & 0xFF));
    h.push_back(char(v >> 8));
  };
  h += "RIFF";
  // The bytes that follow this field: 4 for "WAVE", 24 for the format chunk and 8 for the data
  // chunk's header make 36, plus 8 bytes of samples.
  u32(36 + 8);
  h += "WAVEfmt ";
  u32(16);
  // Format code 1 is plain integer PCM, so nothing but the channel count and rate passed in can
  // make the header odd.
  u16(1);
  u16(channels);
  u32(rate);
  // Bytes per second, and below it bytes per frame, are derived from the arguments, so with zero
  // channels or a zero rate they agree with the faulty field.
  u32(rate * channels * 2);
  u16(uint16_t(channels * 2));
  u16(16);
  h += "data";
  u32(8);
  // Built with a count, since a literal of zero bytes would end at the first one.
  h += std::string(8, '\0');
  return h;
}

TEST_F(ExtAudioFileTest, BadFilesAreRefusedWithAStatus) {
  test::writeFile(dir_ / "empty.wav", "");
  test::writeRandomBytes(dir_ / "noise.flac", 64 * 1024);
  test::writeFile(dir_ / "text.mp3", "This is not audio at all, only words.\n");
  test::writeFile(dir_ / "zero-channels.wav", wavHeader(0, 44100));
  test::writeFile(dir_ / "zero-rate.wav", wavHeader(2, 0));
  std::filesystem::create_directory(dir_ / "folder.wav");
  // Nothing ever writes to this pipe. A plain blocking open for reading would wait for a writer
  // forever, so the file type has to be noticed before that.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
  const auto good = writeOrFail("good.flac", AudioFileKind::flac, test::makeNoiseSignal(44100, 2, 16, 5000));
  std::filesystem::copy_file(good, dir_ / "header-only.flac");
  // FLAC's marker, block header and stream information take 42 bytes together, so a cut at 30
  // falls inside the stream information.
  test::truncateFileTo(dir_ / "header-only.flac", 30);

  // More than one status is allowed where the point at which a bad file is given up does not
  // matter; what counts is that it is refused.
  struct Case {
    const char* name;
    std::vector<ExtAudioFileStatus> allowed;
  };
  const Case cases[] = {
      {"missing.wav", {ExtAudioFileStatus::fileNotFound}},
      {"empty.wav", {ExtAudioFileStatus::unreadableFile}},
      {"noise.flac", {ExtAudioFileStatus::unreadableFile, ExtAudioFileStatus::noAudioStream}},
      {"text.mp3", {ExtAudioFileStatus::unreadableFile, ExtAudioFileStatus::noAudioStream}},
      {"zero-channels.wav",
       {ExtAudioFileStatus::unreadableFile, ExtAudioFileStatus::noAudioStream,
        ExtAudioFileStatus::invalidDataFormat}},
      {"zero-rate.wav", {ExtAudioFileStatus::unreadableFile, ExtAudioFileStatus::invalidDataFormat}},
      {"folder.wav", {ExtAudioFileStatus::unreadableFile}},
      {"pipe.wav", {ExtAudioFileStatus::unreadableFile}},
      {"header-only.flac", {ExtAudioFileStatus::unreadableFile, ExtAudioFileStatus::invalidDataFormat}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ExtAudioFile> file;
    const ExtAudioFileStatus status = ExtAudioFile::open((dir_ / c.name).string(), &file);
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), status), c.allowed.end()) << describe(status);
    // After a failed open the caller must be left without an object.
    EXPECT_FALSE(file);
  }
}

TEST_F(ExtAudioFileTest, AFileIsDecodedByItsContentsWhateverItsExtension) {
  const PcmSignal signal = test::makeNoiseSignal(44100, 2, 24, 3000);
  const auto flac = writeOrFail("real.flac", AudioFileKind::flac, signal);
  for (const char* lie : {"wav", "mp3", "m4a"}) {
    SCOPED_TRACE(lie);
    // The copy keeps the FLAC bytes and changes the name alone, so a reader that chose its decoder
    // by extension would fail here.
    auto file = openOrFail(test::copyWithExtension(flac, lie));
    ASSERT_TRUE(file);
    expectExact(signal, readAll(*file, 1024), 0);
  }
}

// A damaged FLAC frame in the middle: dropped as the ffmpeg tool drops it,
// reported once with where it lay and what it held, and decoding goes on.
TEST_F(ExtAudioFileTest, ADamagedFrameIsSkippedAndReported) {
  const int64_t frames = 6 * 44100;
  // Entropy-coded noise (full-scale noise is stored verbatim, where damage
  // only changes values).
  PcmSignal signal = test::makeNoiseSignal(44100, 2, 16, frames, 41);
  // The signal is scaled before it is written, so the later comparison with it still holds. A
  // third of full scale leaves about 1.6 bits unused in each sample, which entropy coding can
  // save.
  for (int32_t& v : signal.samples) v /= 3;
  const auto path = writeOrFail("damaged.flac", AudioFileKind::flac, signal);
  test::corruptFileBytes(path, test::fileSize(path) / 2, 64);
  const std::vector<double> reference = test::decodeAsTheFFmpegTool(path);
  // Shows that the damage really cost frames. If the corrupted bytes had decoded at full length,
  // the checks below would prove nothing.
  ASSERT_LT(reference.size(), size_t(frames) * 2) << "the damage went unnoticed";

  auto file = openOrFail(path);
  ASSERT_TRUE(file);
  // Opening alone must report no damage; it is found while reading.
  EXPECT_EQ(file->takeDamage().regions, 0);
  const std::vector<double> decoded = readAll(*file, 4096);
  ASSERT_EQ(decoded.size(), reference.size());
  expectSameAsReference(decoded, reference, int64_t(decoded.size() / 2));
  const ExtAudioFile::Damage damage = file->takeDamage();
  EXPECT_EQ(damage.regions, 1);
  // What was lost and what was delivered must add up to the whole source.
  EXPECT_EQ(damage.framesLost, frames - int64_t(decoded.size() / 2));
  // The good frames before the damage are the source's.
  expectExact(signal, std::vector<double>(decoded.begin(), decoded.begin() + damage.firstFrame * 2), 0);
  // The corruption starts at the middle byte of the file, so a reported start in the first quarter
  // would be wrong.
  EXPECT_GT(damage.firstFrame, frames / 4);
  // The position counts the lost frames too: fewer were delivered, yet it stands at the source's
  // full length, so later positions still match the original timeline.
  EXPECT_EQ(file->tell(), frames);
  // Taking the report also clears it, so the same damage is not told twice.
  EXPECT_EQ(file->takeDamage().regions, 0);
}

class DamagedFileTest : public testing::TestWithParam<AudioFileKind> {
 protected:
  test::TempDir dir_;
};

// A damaged file either refuses to open or yields a prefix of the right
// samples and then ends or fails; it never crashes or loops.
TEST_P(DamagedFileTest, TruncatedOrCorruptDataEndsOrFailsCleanly) {
  const int64_t frames = 40000;
  const PcmSignal signal = test::makeNoiseSignal(44100, 2, 16, frames, 9);
  const auto source = dir_ / (std::string("source.") + test::extensionOf(GetParam()));
  ASSERT_EQ(test::writeAudioFile(source, GetParam(), signal), "");
  const uint64_t size = test::fileSize(source);

  // `prefixExact` is true for the cuts alone: they leave the bytes before the cut as they were,
  // while overwritten bytes may still decode to wrong values.
  struct Damage {
    const char* what;
    std::function<void(const std::filesystem::path&)> apply;
    bool prefixExact;
  };
  const Damage damages[] = {
      {"cut in half", [size](const auto& p) { test::truncateFileTo(p, size / 2); }, true},
      {"cut near the end", [size](const auto& p) { test::truncateFileTo(p, size - 7); }, true},
      {"garbage in the middle", [size](const auto& p) { test::corruptFileBytes(p, size / 2, 3000); }, false},
      {"garbage near the start", [](const auto& p) { test::corruptFileBytes(p, 200, 600); }, false},
  };
  int index = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // Every kind of damage gets a numbered copy of its own, so that one never adds to another.
    const auto path = dir_ / (std::to_string(index++) + "." + test::extensionOf(GetParam()));
    std::filesystem::copy_file(source, path);
    d.apply(path);
    std::unique_ptr<ExtAudioFile> file;
    // Refusing the file is a valid outcome, and the remaining checks apply only to files that
    // opened.
    if (ExtAudioFile::open(path.string(), &file) != ExtAudioFileStatus::ok) continue;
    ExtAudioFileStatus last = ExtAudioFileStatus::ok;
    std::vector<double> decoded = readAll(*file, 4410, &last);
    // The reading may end normally or fail; any other status would be out of place for a file that
    // had opened.
    EXPECT_TRUE(last == ExtAudioFileStatus::ok || last == ExtAudioFileStatus::readFailed) << describe(last);
    // Allows 4608 frames beyond the source, as a bound against a decoder that goes on producing
    // output.
    EXPECT_LE(int64_t(decoded.size()), frames * 2 + 2 * 4608);
    // Lossy decoders may overshoot full scale a little; lossless ones cannot.
    const double limit = test::isLossless(GetParam()) ? 1.0 : 4.0;
    // Both conditions are needed: infinity and not-a-number must be caught, and so must finite
    // values far outside the range.
    for (const double v : decoded) ASSERT_TRUE(std::isfinite(v) && std::abs(v) <= limit) << v;
    if (d.prefixExact && test::isLossless(GetParam())) {
      // First drops anything past the source's end, where there is no value to compare with. The
      // next step takes off 4608 more frames: of 20000 decoded, 15392 are compared, and of 4608 or
      // fewer none.
      decoded.resize(std::min(decoded.size(), size_t(frames) * 2));
      // The last delivered codec frame may be partial garbage; the rest is exact.
      decoded.resize(decoded.size() > 2 * 4608 ? decoded.size() - 2 * 4608 : 0);
      expectExact(signal, decoded, 0);
    }
    // Seeking around a damaged file is as safe as reading it.
    EXPECT_NE(file->seek(frames / 3), ExtAudioFileStatus::seekFailed);
    // The samples are not looked at; what matters is that the read comes to an end.
    readAll(*file, 4410);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedFileTest,
                         testing::Values(AudioFileKind::wav, AudioFileKind::flac, AudioFileKind::alacM4a,
                                         AudioFileKind::aacM4a),
                         [](const auto& info) { return std::string(test::nameOf(info.param)); });

}  // namespace
}  // namespace orvalis
