/*
 * Checks how the top-level atoms of an MP4 file are collected, and that wrong size fields end the
 * walk cleanly. Tests put byte strings together with atom() and operator+, write them to a
 * temporary file through parse(), and look up the result by atom name. One test uses a complete
 * hybrid file instead, to show that the DSD atoms are found behind ordinary MP4 content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Plugins/CoreAudioFileIO/MP4AtomicParser.h"
#include "support/TestSupport.h"
#include "support/hybrid/HybridFiles.h"

namespace orvalis {
namespace {

using Bytes = std::vector<uint8_t>;

// The size field is given apart from the payload so that a test can make the two disagree. It is
// written high byte first and, when correct, counts the 8 header bytes as well.
Bytes atom(uint32_t sizeField, const std::string& type, const Bytes& payload) {
  Bytes b;
  b.reserve(8 + payload.size());
  // shift must be signed, as the loop ends when it reaches -8.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(sizeField >> shift));
  for (char c : type) b.push_back(uint8_t(c));
  for (uint8_t p : payload) b.push_back(p);
  return b;
}
Bytes atom(const std::string& type, const Bytes& payload) {
  return atom(uint32_t(8 + payload.size()), type, payload);
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.reserve(a.size() + b.size());
  for (uint8_t x : b) a.push_back(x);
  return a;
}

class MP4AtomicParserTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so a test may parse several inputs in turn.
  std::shared_ptr<MP4AtomicParser> parse(const Bytes& bytes) {
    const auto path = dir_ / "atoms.bin";
    test::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return MP4AtomicParser::buildWithFileURL(path.string());
  }
  // Lists names in the order of the parser's container, which is alphabetical and not the file
  // order: ovhr stands before ovhc in the first test's file but comes after it here.
  static std::string names(const MP4AtomicParser& p) {
    std::string s;
    for (const auto& [name, a] : p.atoms()) s += (s.empty() ? "" : ",") + name;
    return s;
  }
  test::TempDir dir_;
};

TEST_F(MP4AtomicParserTest, ReadsEachTopLevelAtomsSizeValueAndPayloadOffset) {
  // Only the first four bytes form the integer value, 0x002B1100 or 2822400. The two bytes after
  // them count towards the size, 8 + 6 = 14, but must not change the value.
  const Bytes payload = {0x00, 0x2B, 0x11, 0x00, 0xAA, 0xBB};
  const auto p =
      parse(atom("ftyp", {'M', '4', 'A', ' '}) + atom("ovhr", payload) + atom("ovhc", {0, 0, 0, 2}));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(names(*p), "ftyp,ovhc,ovhr");
  const MP4Atom* r = p->atom("ovhr");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size, 14u);
  EXPECT_EQ(r->integerValue, 0x002B1100);
  EXPECT_EQ(r->dataOffset, 12u + 8u);
  EXPECT_EQ(r->payloadSize(), 6u);
  EXPECT_EQ(p->atom("ovhc")->integerValue, 2);
  EXPECT_EQ(p->atom("moov"), nullptr);
}

TEST_F(MP4AtomicParserTest, LaterAtomOfATypeReplacesTheEarlierOne) {
  const auto p = parse(atom("ovhv", {0, 0, 0, 7}) + atom("free", {}) + atom("ovhv", {0, 0, 0, 1}));
  EXPECT_EQ(p->atom("ovhv")->integerValue, 1);
  // The first ovhv takes 12 bytes, the empty free atom 8, and the second header 8 more, so the
  // payload starts at 28.
  EXPECT_EQ(p->atom("ovhv")->dataOffset, 12u + 8u + 8u);
}

TEST_F(MP4AtomicParserTest, AtomTooShortForAValueReadsZeroAndTheWalkGoesOn) {
  // The ovhc payload has two bytes. Reading four would take in the start of the next size field
  // and give 0x00020000.
  const auto p = parse(atom("ovhv", {}) + atom("ovhc", {0, 2}) + atom("ovhr", {0, 0x2B, 0x11, 0}));
  EXPECT_EQ(names(*p), "ovhc,ovhr,ovhv");
  EXPECT_EQ(p->atom("ovhv")->integerValue, 0);
  EXPECT_EQ(p->atom("ovhc")->integerValue, 0) << "bytes of the next atom are not its value";
  EXPECT_EQ(p->atom("ovhr")->integerValue, 0x2B1100);
}

TEST_F(MP4AtomicParserTest, HostileSizesEndTheWalkWithoutReadingPastTheFile) {
  // This atom stands before the bad one and must survive it. The ovhd atom in `after` must stay
  // out of the result, as the walk stops at a bad size and does not look for the next header.
  const Bytes good = atom("ftyp", {1, 2, 3, 4});
  const Bytes after = atom("ovhd", {9, 9, 9, 9});
  const struct {
    const char* what;
    Bytes bytes;
    const char* expected;
  } cases[] = {
      {"empty file", {}, ""},
      {"size 0 (to the end)", good + atom(0, "ovhd", {1, 2, 3, 4}) + after, "ftyp"},
      {"size 1 (64-bit size)", good + atom(1, "mdat", {0, 0, 0, 0, 0, 0, 0, 32}) + after, "ftyp"},
      {"size below the header", good + atom(7, "free", {0, 0, 0, 0}) + after, "ftyp"},
      {"size past the end", good + atom(4096, "ovhd", {1, 2, 3, 4}), "ftyp"},
      {"size just past the end", good + atom(13, "ovhd", {1, 2, 3, 4}), "ftyp"},
      {"largest size", good + atom(0xFFFFFFFF, "ovhd", {1, 2, 3, 4}), "ftyp"},
      {"header cut short", good + Bytes{0, 0, 0, 12, 'o'}, "ftyp"},
      {"exactly to the end", good + atom(12, "ovhd", {1, 2, 3, 4}), "ftyp,ovhd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = parse(c.bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(names(*p), c.expected);
  }
}

TEST_F(MP4AtomicParserTest, WalkStopsAfterItsAtomLimit) {
  Bytes bytes;
  for (size_t i = 0; i < MP4AtomicParser::kMaxAtoms + 100; ++i) {
    // The first three letters count in base 26, so i = 27 gives "bbax". Names repeat only after 26
    // * 26 * 26 = 17576 atoms; a repeated name would replace an entry and make the count too low.
    const std::string type = {char('a' + i % 26), char('a' + i / 26 % 26), char('a' + i / 676 % 26), 'x'};
    bytes = bytes + atom(type, {});
  }
  const auto p = parse(bytes);
  EXPECT_EQ(p->atoms().size(), MP4AtomicParser::kMaxAtoms);
}

TEST_F(MP4AtomicParserTest, FindsTheDsdAtomsAfterARealMpeg4File) {
  test::HybridAtoms atoms;
  // Version and rate keep the defaults of HybridAtoms, which the checks below expect to be 1 and
  // 2822400. The stream is 2 * 1000 = 2000 bytes.
  atoms.dsd = test::makeDSDStream(2, 1000);
  uint64_t dataOffset = 0;
  const auto path = dir_ / "hybrid.m4a";
  ASSERT_EQ(test::writeHybridFile(path, atoms, &dataOffset), "");
  const auto p = MP4AtomicParser::buildWithFileURL(path.string());
  ASSERT_NE(p, nullptr);
  for (const char* name : {"ftyp", "moov", "mdat", "ovhv", "ovhc", "ovhr", "ovhd"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(p->atom(name), nullptr);
  }
  EXPECT_EQ(p->atom("ovhv")->integerValue, 1);
  EXPECT_EQ(p->atom("ovhr")->integerValue, 2822400);
  EXPECT_EQ(p->atom("ovhd")->dataOffset, dataOffset);
  EXPECT_EQ(p->atom("ovhd")->size, 8u + 2000u);
}

TEST_F(MP4AtomicParserTest, MissingFileGivesNoParser) {
  EXPECT_EQ(MP4AtomicParser::buildWithFileURL((dir_ / "absent.m4a").string()), nullptr);
  // A path that exists is not enough: a folder must give null as well.
  EXPECT_EQ(MP4AtomicParser::buildWithFileURL(dir_.path().string()), nullptr) << "a folder is no file";
}

}  // namespace
}  // namespace orvalis
