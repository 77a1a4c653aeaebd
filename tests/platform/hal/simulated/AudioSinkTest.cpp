/*
 * Feeds byte streams to WavFileSink and MemorySink through begin, write and end, and checks what
 * they keep. WAV captures are read back as raw header fields through le16 and le32, or decoded by
 * sox and ffmpeg and compared bit for bit. Other tests cover a failing write, a header brought up
 * to date in mid-capture, a format change and the memory limit. Files go to a temporary directory,
 * and where the finished capture matters the sink is ended or destroyed before the file is read.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/hal/simulated/AudioSink.h"
#include "platform/hal/simulated/SimulatedDeviceSet.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

// Reads a little-endian number: the bytes 44 AC give 0xAC44, which is 44100. The casts to uint8_t
// matter because a signed char of 0xFE would widen to -2 and set all the upper bits. Nothing
// checks the range, so callers compare the file size first.
uint32_t le16(const std::string& b, size_t at) {
  return uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8);
}
uint32_t le32(const std::string& b, size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16);
}

TEST(AudioSinkTest, WavFilesHoldTheDeviceBytesUnderAHeaderThatNamesTheirFormat) {
  // The expected header per format. Plain PCM (tag 1) takes 44 bytes: 12 for RIFF and WAVE, 24 for
  // the fmt chunk and 8 for the data chunk's header. The extensible form (0xFFFE) has a fmt chunk
  // of 48 and so takes 68. The note adds 134: 8 for LIST, 4 for INFO, 8 for ICMT and 114 for the
  // text with its closing zero.
  const struct {
    const char* what;
    AudioStreamBasicDescription format;
    uint32_t tag, container, validBits, subFormat, headerBytes;
    const char* note;  // the LIST/INFO comment, when the words are declared otherwise
  } cases[] = {
      {"16-bit", makeLinearPCMFormat(16, 2, false, true, 2, 44100), 1, 16, 0, 0, 44, nullptr},
      {"24 in 32", makeLinearPCMFormat(24, 4, false, false, 2, 96000), 0xFFFE, 32, 32, 1, 68 + 134,
       "Orvalis capture; device words: 24-bit integer, high-aligned in 32-bit little-endian words, "
       "integer mode, 96000 Hz"},
      {"32-bit float", makeLinearPCMFormat(32, 4, true, true, 2, 192000), 0xFFFE, 32, 32, 3, 68, nullptr},
      {"32-bit integer", makeLinearPCMFormat(32, 4, false, true, 2, 48000), 0xFFFE, 32, 32, 1, 68, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    std::string payload;
    // The step of 7 gives 64 different byte values, so a lost or swapped byte shows in the
    // comparison.
    for (int i = 0; i < 64; ++i) payload.push_back(static_cast<char>(i * 7 + 1));
    {
      WavFileSink sink(dir / "out.wav");
      sink.begin(c.format);
      sink.write(reinterpret_cast<const uint8_t*>(payload.data()), 40);
      sink.end();
      // Bytes written after end() still belong to the same file, and the header must count them:
      // 40 + 24 = 64.
      sink.write(reinterpret_cast<const uint8_t*>(payload.data()) + 40, 24);
      EXPECT_TRUE(sink.ok());
    }
    const std::string file = test::readFile(dir / "out.wav");
    ASSERT_EQ(file.size(), c.headerBytes + payload.size());
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    // A RIFF size leaves out its own eight-byte chunk header: the 16-bit file has 108 bytes and
    // states 100.
    EXPECT_EQ(le32(file, 4), file.size() - 8);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le16(file, 20), c.tag);
    EXPECT_EQ(le16(file, 22), 2u);
    EXPECT_EQ(le32(file, 24), static_cast<uint32_t>(c.format.mSampleRate));
    EXPECT_EQ(le32(file, 28), static_cast<uint32_t>(c.format.mSampleRate) * c.format.mBytesPerFrame);
    EXPECT_EQ(le16(file, 32), c.format.mBytesPerFrame);
    EXPECT_EQ(le16(file, 34), c.container);
    // The extension of the fmt chunk: its length of 22, the valid bits, the channel mask (3 is
    // front left and front right) and the start of the sub-format GUID, where 1 is PCM and 3 is
    // float.
    if (c.tag == 0xFFFE) {
      EXPECT_EQ(le16(file, 36), 22u);
      EXPECT_EQ(le16(file, 38), c.validBits);
      EXPECT_EQ(le32(file, 40), 3u);
      EXPECT_EQ(le32(file, 44), c.subFormat);
    }
    if (c.note) {
      // The LIST chunk directly follows the fmt chunk, which ends at 12 + 48 or at 12 + 24.
      const size_t list = c.tag == 0xFFFE ? 60 : 36;
      EXPECT_EQ(file.substr(list, 4), "LIST");
      // For the one case with a note: 202 - 8 - 60 - 8 = 126, the 134 bytes of the chunk without
      // its own header.
      EXPECT_EQ(le32(file, list + 4), c.headerBytes - 8 - list - 8);
      EXPECT_EQ(file.substr(list + 8, 8), "INFOICMT");
      // The text starts after the headers of LIST (8), INFO (4) and ICMT (8). Going through
      // c_str() ends it at its zero byte.
      EXPECT_EQ(std::string(file.c_str() + list + 20), c.note);
    }
    EXPECT_EQ(file.substr(c.headerBytes - 8, 4), "data");
    EXPECT_EQ(le32(file, c.headerBytes - 4), payload.size());
    EXPECT_EQ(file.substr(c.headerBytes), payload);
  }
}

// Runs a command and answers its standard output; nullopt when it failed.
std::optional<std::string> commandOutput(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char block[4096];
  // Appends by count, so zero bytes in raw audio are kept. The pipe is read to its end before
  // pclose() waits for the command.
  for (size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
  // A nonzero exit status discards the output, even if some was printed.
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

bool haveTool(const char* name) {
  // The newline in the comparison comes from echo. A missing tool makes the command fail, which
  // value_or turns into an empty string.
  return commandOutput(std::string("command -v ") + name + " >/dev/null 2>&1 && echo yes").value_or("") ==
         "yes\n";
}

// What sox and ffmpeg decode from a capture must be the device's words
// exactly: each sample as a 32-bit integer scaled to full range (float as
// its own bits).
TEST(AudioSinkTest, SoxAndFfmpegReadCapturesExactly) {
  if (!haveTool("sox") || !haveTool("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg is not installed";
  // Full-scale ends, zero, small values and odd bit patterns of each width.
  const int32_t values[] = {INT32_MIN,  INT32_MAX,       0,         1 << 8, -(1 << 8),
                            0x12345600, -0x6543210 * 16, 0x7FFFFF00};
  const struct {
    const char* what;
    AudioStreamBasicDescription format;
  } cases[] = {
      {.what = "16-bit", .format = makeLinearPCMFormat(16, 2, false, true, 2, 44100)},
      {.what = "24-bit packed", .format = makeLinearPCMFormat(24, 3, false, false, 2, 48000)},
      {.what = "24 in 32, integer mode", .format = makeLinearPCMFormat(24, 4, false, false, 2, 96000)},
      {.what = "32-bit integer", .format = makeLinearPCMFormat(32, 4, false, false, 2, 192000)},
      {.what = "32-bit float", .format = makeLinearPCMFormat(32, 4, true, true, 2, 88200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool isFloat = (c.format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    // Bytes per sample; the division by 2 holds because every case is stereo.
    const uint32_t bytes = c.format.mBytesPerFrame / 2, bits = c.format.mBitsPerChannel;
    // The device's words, and what a reader must give back for each.
    std::vector<uint8_t> words;
    std::vector<int32_t> expected;
    for (int32_t v : values) {
      uint32_t word;
      if (isFloat) {
        // A float holds 24 significant bits; below full scale, as a device takes it.
        const float f = float(double(v & ~0xFF) / 2147483648.0);
        // With the low eight bits cleared, INT32_MAX becomes 0x7FFFFF00 and the float 0.99999988,
        // where it would otherwise round up to 1.0. The bit pattern is both what is written and
        // what is expected back.
        std::memcpy(&word, &f, 4);
        expected.push_back(int32_t(word));
      } else {
        // Keep the sample's top `bits`, high-aligned in the container.
        const uint32_t sample = uint32_t(v) & ~((uint32_t(1) << (32 - bits)) - 1);
        // Moves the kept bits down to the container's size. 0x12345600 at 24 bits gives 0x123456
        // in 3 bytes and stays 0x12345600 in 4; at 16 bits it is first cut to 0x12340000 and then
        // gives 0x1234.
        word = sample >> (32 - 8 * bytes);
        expected.push_back(int32_t(sample));
      }
      // Lowest byte first, so 0x123456 is stored as 56 34 12.
      for (uint32_t b = 0; b < bytes; ++b) words.push_back(uint8_t(word >> (8 * b)));
    }
    test::TempDir dir;
    const auto path = (dir / "cap.wav").string();
    {
      WavFileSink sink(path);
      sink.begin(c.format);
      sink.write(words.data(), words.size());
      sink.end();
      ASSERT_TRUE(sink.ok()) << sink.error();
    }
    const std::string encoding = isFloat ? "-e floating-point" : "-e signed-integer";
    const auto sox = commandOutput("sox '" + path + "' -t raw " + encoding + " -b 32 -L - 2>/dev/null");
    const auto ffmpeg =
        commandOutput("ffmpeg -v error -i '" + path + "' -f " + (isFloat ? "f32le" : "s32le") + " -c:a " +
                      (isFloat ? "pcm_f32le" : "pcm_s32le") + " -");
    for (const auto& [tool, out] : {std::pair{"sox", sox}, std::pair{"ffmpeg", ffmpeg}}) {
      SCOPED_TRACE(tool);
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(out->size(), expected.size() * 4) << *out;
      std::vector<int32_t> got(expected.size());
      // Copied as bit patterns, so floats too are compared exactly and without a tolerance.
      std::memcpy(got.data(), out->data(), out->size());
      EXPECT_EQ(got, expected);
    }
  }
}

// A full disk (here the file-size limit, which fails writes the same way)
// ends the capture: no file is left, and the reason is kept.
TEST(AudioSinkTest, AWriteThatFailsRemovesTheFileAndSaysWhy) {
  test::TempDir dir;
  const auto path = dir / "cap.wav";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ ends the process by default. While it is ignored, a write past the limit fails with
  // EFBIG instead.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 16384;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<uint8_t> block(4096, 0x11);
  bool okAfter;
  std::string error;
  std::vector<std::filesystem::path> files;
  {
    WavFileSink sink(path);
    sink.begin(makeLinearPCMFormat(16, 2, false, true, 2, 44100));
    // 256 KiB against a limit of 16 KiB. With the header in the file not even four blocks fit, and
    // the writes that follow the failure must do no harm.
    for (int i = 0; i < 64; ++i) sink.write(block.data(), block.size());
    sink.updateHeader();
    sink.begin(makeLinearPCMFormat(16, 2, false, true, 2, 48000));  // no new file after a failure
    sink.write(block.data(), block.size());
    sink.end();
    // The results are copied out here and checked after the limit and the signal handler have been
    // put back.
    okAfter = sink.ok();
    error = sink.error();
    files = sink.files();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(okAfter);
  EXPECT_NE(error.find("cap.wav"), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
  EXPECT_TRUE(files.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir / "cap-2.wav"));
}

// The header is made true on demand while writing goes on: a process
// killed after it leaves a file whose header counts what it holds.
TEST(AudioSinkTest, UpdateHeaderCountsTheDataSoFar) {
  test::TempDir dir;
  const auto path = dir / "cap.wav";
  WavFileSink sink(path);
  const auto format = makeLinearPCMFormat(16, 2, false, true, 2, 44100);
  sink.begin(format);
  const uint8_t frames[16] = {};
  sink.write(frames, 16);
  sink.updateHeader();
  sink.write(frames, 8);  // after the update: not yet counted
  const std::string file = test::readFile(path);
  // The last 8 bytes may or may not have reached the file yet, so only a lower bound is checked.
  ASSERT_GE(file.size(), 44u + 16u);
  EXPECT_EQ(le32(file, 40), 16u);
  // 36 is the 44-byte header without the first eight bytes.
  EXPECT_EQ(le32(file, 4), 36u + 16u);
}

TEST(AudioSinkTest, AFormatChangeGoesOnInANewFile) {
  test::TempDir dir;
  WavFileSink sink(dir / "take.wav");
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sink.begin(makeLinearPCMFormat(16, 2, false, true, 2, 44100));
  sink.write(bytes, 8);
  sink.begin(makeLinearPCMFormat(16, 2, false, true, 2, 44100));  // same format: same file
  sink.write(bytes, 4);
  sink.begin(makeLinearPCMFormat(24, 4, false, false, 2, 96000));
  sink.write(bytes, 8);
  sink.end();
  const auto files = sink.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].filename(), "take-2.wav");
  EXPECT_EQ(test::readFile(files[0]).size(), 44u + 12u);
  // The header's length is asked of wavHeader() because this format carries a note of variable
  // length.
  EXPECT_EQ(test::readFile(files[1]).size(),
            wavHeader(makeLinearPCMFormat(24, 4, false, false, 2, 96000), 0).size() + 8u);
}

TEST(AudioSinkTest, MemorySinkKeepsSegmentsPerFormatUpToItsLimit) {
  // The limit of 10 bytes spans all segments: the first takes 8, the second gets the remaining 2,
  // and 6 are counted as dropped.
  MemorySink sink(10);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sink.begin(makeLinearPCMFormat(16, 2, false, true, 2, 44100));
  sink.write(bytes, 8);
  sink.begin(makeLinearPCMFormat(16, 2, false, true, 2, 48000));
  sink.write(bytes, 8);
  const auto segments = sink.segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].bytes.size(), 8u);
  EXPECT_EQ(segments[1].bytes.size(), 2u);
  EXPECT_EQ(segments[1].format.mSampleRate, 48000);
  EXPECT_EQ(sink.droppedBytes(), 6u);
  EXPECT_EQ(makeAudioSink("wav:"), nullptr);
  EXPECT_EQ(makeAudioSink("speaker"), nullptr);
  // A null sink would fail here too, since dynamic_cast passes null through.
  EXPECT_NE(dynamic_cast<MemorySink*>(makeAudioSink("memory").get()), nullptr);
}

}  // namespace
}  // namespace orvalis
