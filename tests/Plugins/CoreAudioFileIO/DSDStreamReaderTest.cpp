/*
 * Checks that a DSD stream stored in the atoms of an MP4 file is found, accepted or refused, and
 * delivered as DoP frames. The reading tests write a HybridAtoms description to a temporary folder
 * and open it in two steps: readDSDDataUsingCapability decides whether the file may be played and
 * yields its layout, which open then needs. Chunks are compared byte by byte with the stream that
 * went into the file. Position checks count from dataOffset_, which write() fills in, so the file
 * has to be written before that field is used.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorePlayer/records/AudioChunk.h"
#include "Plugins/CoreAudioFileIO/DSDStreamReader.h"
#include "Plugins/CoreAudioFileIO/DoPTestSupport.h"
#include "dsd/DSDCapability.h"
#include "support/TestSupport.h"
#include "support/hybrid/HybridFiles.h"

namespace orvalis {
namespace {

constexpr uint32_t kDSD64 = 2822400;
constexpr uint32_t kDSD128 = 5644800;
constexpr uint32_t kDSD256 = 11289600;

DSDCapabilityRecord capability(bool dsd64, bool dsd128, bool dsd256, bool dcs = false) {
  DSDCapabilityRecord r;
  r.setDsd64Enabled(dsd64);
  r.setDsd128Enabled(dsd128);
  r.setDsd256Enabled(dsd256);
  r.setDCSDoP(dcs);
  return r;
}

class DSDStreamReaderTest : public ::testing::Test {
 protected:
  std::string write(const test::HybridAtoms& atoms, const std::string& name = "hybrid.m4a") {
    const auto path = dir_ / name;
    EXPECT_EQ(test::writeHybridFile(path, atoms, &dataOffset_), "");
    return path.string();
  }
  // bytesPerChannel sets the length: a DoP frame takes two bytes of each channel, so 64 bytes give
  // 32 frames, and with two channels the payload is 128 bytes.
  static test::HybridAtoms atomsWith(uint32_t rate, int channels, int64_t bytesPerChannel) {
    test::HybridAtoms a;
    a.sampleRate = rate;
    a.channels = uint32_t(channels);
    a.dsd = test::makeDSDStream(channels, bytesPerChannel);
    return a;
  }
  // Opens a file already known to be playable.
  std::unique_ptr<DSDStreamReader> openReader(const std::string& path, bool dcs = false) {
    const auto cap = capability(true, true, true, dcs);
    const auto info = DSDStreamReader::readDSDDataUsingCapability(path, &cap);
    EXPECT_TRUE(info.has_value());
    // EXPECT_TRUE records a failure but does not stop the helper, so the empty optional must be
    // caught before it is dereferenced. Callers assert on the null reader.
    if (!info) return nullptr;
    return DSDStreamReader::open(path, *info, cap.dCSDoP());
  }
  // Checks chunk frames against the DSD stream from `firstFrame`, unpacking
  // at 32 bits, and returns the markers seen.
  static std::vector<uint8_t> expectFramesMatch(const AudioChunk& chunk, const std::vector<uint8_t>& dsd,
                                                int channels, uint64_t firstFrame) {
    std::vector<uint8_t> markers;
    const double* s = chunk.buffer();
    const size_t h = size_t(channels);
    for (int64_t j = 0; j < chunk.samples(); ++j) {
      // The stream interleaves one byte per channel, and a frame uses two such groups. With six
      // channels frame 1 starts at byte 12: left is bytes 12 and 18, right is bytes 13 and 19, and
      // the other four channels are passed over.
      const size_t base = size_t(firstFrame + uint64_t(j)) * 2 * h;
      const test::DoPBytes l = test::unpack32(s[2 * j]);
      const test::DoPBytes r = test::unpack32(s[2 * j + 1]);
      const bool ok = l.first == dsd[base] && l.second == dsd[base + h] && r.first == dsd[base + 1] &&
                      r.second == dsd[base + h + 1] && l.low == 0 && r.low == 0 && l.marker == r.marker;
      if (!ok) {
        ADD_FAILURE() << "frame " << firstFrame + uint64_t(j) << " differs from the DSD stream";
        // One report is enough, as a shifted stream would differ in frame after frame. The
        // returned list is then shorter than the chunk.
        break;
      }
      markers.push_back(l.marker);
    }
    return markers;
  }

  test::TempDir dir_;
  // Start of the DSD payload in the file written last; a further write() overwrites it.
  uint64_t dataOffset_ = 0;
};

TEST(DSDRateClassTest, WindowsAre44100WideAboveEachClass) {
  // The lower bound belongs to the class and the upper one does not: 2822400 + 44100 = 2866500 is
  // already refused. Multiples of 48 kHz, such as 3072000, fall outside the windows.
  const struct {
    int64_t rate;
    std::optional<DSDRateClass> expected;
  } cases[] = {
      {2822399, std::nullopt},
      {2822400, DSDRateClass::dsd64},
      {2866499, DSDRateClass::dsd64},
      {2866500, std::nullopt},
      {3072000, std::nullopt},
      {5644800, DSDRateClass::dsd128},
      {5688899, DSDRateClass::dsd128},
      {6144000, std::nullopt},
      {11289600, DSDRateClass::dsd256},
      {11333699, DSDRateClass::dsd256},
      {11333700, std::nullopt},
      {12288000, std::nullopt},
      {0, std::nullopt},
      {22579200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(dsdRateClassOf(c.rate), c.expected);
  }
}

TEST_F(DSDStreamReaderTest, EachRateIsAcceptedOnlyWhenItsClassIsEnabled) {
  const uint32_t rates[] = {kDSD64, kDSD128, kDSD256};
  for (int fileClass = 0; fileClass < 3; ++fileClass) {
    const std::string path =
        write(atomsWith(rates[fileClass], 2, 64), "rate" + std::to_string(fileClass) + ".m4a");
    // Bits 0, 1 and 2 of the mask enable DSD64, DSD128 and DSD256. Mask 5, for example, must
    // accept file classes 0 and 2 and refuse class 1, so a higher class does not imply a lower
    // one.
    for (int enabled = 0; enabled < 8; ++enabled) {
      SCOPED_TRACE(testing::Message() << "file class " << fileClass << " enabled mask " << enabled);
      const auto cap = capability(enabled & 1, enabled & 2, enabled & 4);
      const auto info = DSDStreamReader::readDSDDataUsingCapability(path, &cap);
      const bool expected = (enabled >> fileClass) & 1;
      ASSERT_EQ(info.has_value(), expected);
      if (info) {
        EXPECT_EQ(info->sampleRate, rates[fileClass]);
        EXPECT_EQ(info->channels, 2);
        EXPECT_EQ(info->dataOffset, dataOffset_);
        EXPECT_EQ(info->dataSize, 128u) << "the payload, not the size field";
      }
    }
  }
  // Without a capability record even a valid DSD64 file is refused.
  EXPECT_FALSE(DSDStreamReader::readDSDDataUsingCapability(write(atomsWith(kDSD64, 2, 64)), nullptr));
}

TEST_F(DSDStreamReaderTest, InvalidHybridFilesArePlayedAsPcm) {
  const auto all = capability(true, true, true);
  // Each case breaks one property of an otherwise playable file, so a refusal can be put down to
  // that property. The lambdas capture nothing, which lets them convert to the plain function
  // pointer.
  const struct {
    const char* what;
    void (*damage)(test::HybridAtoms&);
  } cases[] = {
      {"48 kHz family rate", [](test::HybridAtoms& a) { a.sampleRate = 3072000; }},
      {"version 0", [](test::HybridAtoms& a) { a.version = 0; }},
      {"version 2", [](test::HybridAtoms& a) { a.version = 2; }},
      {"no version", [](test::HybridAtoms& a) { a.version.reset(); }},
      {"no channel count", [](test::HybridAtoms& a) { a.channels.reset(); }},
      {"no rate", [](test::HybridAtoms& a) { a.sampleRate.reset(); }},
      {"no data", [](test::HybridAtoms& a) { a.writeData = false; }},
      {"zero channels", [](test::HybridAtoms& a) { a.channels = 0; }},
      {"one channel", [](test::HybridAtoms& a) { a.channels = 1; }},
      {"more channels than any format", [](test::HybridAtoms& a) { a.channels = 9; }},
      {"huge channel count", [](test::HybridAtoms& a) { a.channels = 0xFFFFFFFF; }},
      {"data shorter than a frame", [](test::HybridAtoms& a) { a.dsd.resize(3); }},
      {"data size past the end", [](test::HybridAtoms& a) { a.dataSizeField = 0x7FFFFFFF; }},
      {"data size below the header", [](test::HybridAtoms& a) { a.dataSizeField = 4; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew in each round, so that the damage of one case does not carry over into the next.
    test::HybridAtoms atoms = atomsWith(kDSD64, 2, 64);
    c.damage(atoms);
    EXPECT_FALSE(DSDStreamReader::readDSDDataUsingCapability(write(atoms), &all).has_value());
  }
}

TEST_F(DSDStreamReaderTest, OneSecondOfDsd64IsBitExactDoPWithAlternatingMarkers) {
  // One second is 2822400 / 8 = 352800 bytes per channel, so this is 529200 bytes, or 264600
  // frames of two bytes per channel. The extra half second lets the one-second read below come
  // back full.
  const test::HybridAtoms atoms = atomsWith(kDSD64, 2, 2822400 / 8 * 3 / 2);  // 1.5 s
  const auto reader = openReader(write(atoms));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->sampleRate(), 176400);
  EXPECT_EQ(reader->totalFrames(), 264600u);
  EXPECT_EQ(reader->streamPosition(), dataOffset_);

  const auto chunk = reader->readChunk(176400);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->samples(), 176400);
  // A stereo frame takes four payload bytes: 176400 * 4 = 705600.
  EXPECT_EQ(reader->streamPosition(), dataOffset_ + 705600);
  const auto markers = expectFramesMatch(*chunk, atoms.dsd, 2, 0);
  ASSERT_GE(markers.size(), 2u);
  EXPECT_EQ(markers[0], 0x05);
  EXPECT_EQ(markers[1], 0xFA);
  // Stops at the first wrong marker, since one slip would put the rest out of step too.
  for (size_t i = 0; i < markers.size(); ++i) {
    if (markers[i] != (i % 2 ? 0xFA : 0x05)) {
      ADD_FAILURE() << "marker of frame " << i;
      break;
    }
  }
}

TEST_F(DSDStreamReaderTest, MarkersRunOnAcrossChunksOfOddSizesToTheLastFrame) {
  const test::HybridAtoms atoms = atomsWith(kDSD64, 2, 1001);  // 500 frames and a half
  const auto reader = openReader(write(atoms));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->totalFrames(), 500u);
  std::vector<uint8_t> markers;
  uint64_t frame = 0;
  // The first five sizes add up to 114 frames, so the last request finds only 386 left and must
  // return a short chunk instead of failing. Odd sizes make chunks begin on either marker.
  for (uint32_t size : {1u, 3u, 7u, 2u, 101u, 176400u}) {
    const auto chunk = reader->readChunk(size);
    ASSERT_NE(chunk, nullptr);
    const auto m = expectFramesMatch(*chunk, atoms.dsd, 2, frame);
    markers.insert(markers.end(), m.begin(), m.end());
    frame += uint64_t(chunk->samples());
    EXPECT_EQ(reader->currentFrame(), frame);
  }
  EXPECT_EQ(frame, 500u) << "whole frames only; the trailing atom is not DSD";
  EXPECT_EQ(reader->readChunk(176400), nullptr);
  EXPECT_TRUE(reader->atEnd());
  // The list joins the markers of all chunks, so this also compares the last frame of one chunk
  // with the first of the next.
  for (size_t i = 1; i < markers.size(); ++i) {
    ASSERT_NE(markers[i], markers[i - 1]) << "frame " << i;
  }
}

TEST_F(DSDStreamReaderTest, SeekingToOneSecondLandsOnFrame176400) {
  const test::HybridAtoms atoms = atomsWith(kDSD64, 2, 2822400 / 8 * 3 / 2);
  const auto reader = openReader(write(atoms));
  ASSERT_NE(reader, nullptr);
  // Delivers markers 0x05, 0xFA, 0x05, so 0xFA is due next. The seek target 176400 is even, where
  // a marker derived from the frame number would be 0x05; the odd count tells the two rules apart.
  reader->readChunk(3);
  EXPECT_EQ(reader->seek(1.0), 176400u);
  EXPECT_EQ(reader->currentFrame(), 176400u);
  EXPECT_EQ(reader->streamPosition(), dataOffset_ + 705600);
  const auto chunk = reader->readChunk(10);
  ASSERT_NE(chunk, nullptr);
  const auto markers = expectFramesMatch(*chunk, atoms.dsd, 2, 176400);
  EXPECT_EQ(markers.front(), 0xFA) << "the alternation goes on from the frames already delivered";

  // Fractions of a frame are cut off: 1.4999 * 176400 = 264582.36 gives frame 264582 at byte
  // 1058328. Negative times go to the start. Past the end the returned frame is not clamped (60 s
  // gives 10584000), but the byte position stops at the end of the data, 264600 * 4 = 1058400.
  const struct {
    double seconds;
    uint64_t frame;
    uint64_t position;
  } cases[] = {
      {0.0, 0, 0}, {-1.0, 0, 0}, {0.5, 88200, 352800}, {1.4999, 264582, 1058328}, {60.0, 10584000, 1058400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(reader->seek(c.seconds), c.frame);
    EXPECT_EQ(reader->streamPosition(), dataOffset_ + c.position);
  }
  // Relies on the 60 s case being the last in the table, which leaves the reader at the end.
  EXPECT_EQ(reader->readChunk(176400), nullptr) << "nothing after a seek past the end";
}

TEST_F(DSDStreamReaderTest, DcsVariantCarriesAaInEveryFrame) {
  const test::HybridAtoms atoms = atomsWith(kDSD128, 2, 999);
  const auto reader = openReader(write(atoms), true);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->sampleRate(), 352800);
  // The sizes add up to 336 of the 499 whole frames in the file, so no request meets the end of
  // the data.
  for (uint32_t size : {1u, 2u, 333u}) {
    const auto chunk = reader->readChunk(size);
    ASSERT_NE(chunk, nullptr);
    // Counts doubles, not frames: the output is stereo, so both channels of each frame are
    // checked.
    for (int64_t j = 0; j < chunk->samples() * 2; ++j) {
      ASSERT_EQ(test::unpack32(chunk->buffer()[j]).marker, 0xAA);
      ASSERT_EQ(test::unpack24(chunk->buffer()[j]).marker, 0xAA);
    }
  }
}

TEST_F(DSDStreamReaderTest, SixChannelFileCarriesItsFirstTwoChannels) {
  // 400 bytes per channel make 200 frames. In the file each takes 12 bytes, while the chunk holds
  // just two samples for it.
  const test::HybridAtoms atoms = atomsWith(kDSD256, 6, 400);
  const auto reader = openReader(write(atoms));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->sampleRate(), 705600);
  EXPECT_EQ(reader->totalFrames(), 200u);
  const auto chunk = reader->readChunk(705600);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->samples(), 200);
  // Passing 6 sets the stride through the source bytes; the chunk itself is read as stereo.
  expectFramesMatch(*chunk, atoms.dsd, 6, 0);
}

}  // namespace
}  // namespace orvalis
