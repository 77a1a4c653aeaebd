/*
 * Pins how values passed to and from a scripted player look as JSON, and how POSIX paths map to
 * colon-separated ones. One nested value is built, written out, parsed back and compared, so a
 * change in either direction shows up.
 */
#include <gtest/gtest.h>

#include "platform/scripting/HFSPath.h"
#include "platform/scripting/ScriptingValue.h"

namespace orvalis {
namespace {

TEST(ScriptingValueTest, PlayerStatesAreTheirFourCharacters) {
  EXPECT_EQ(kPSP, 0x6B505350u);
  EXPECT_EQ(fourCharCodeText(kPSp), "kPSp");
  EXPECT_NE(kPSP, kPSp);
}

TEST(ScriptingValueTest, WireFormRoundTrips) {
  const ScriptingValue poll =
      ScriptingValue::list({ScriptingValue::enumerated(kPSp), ScriptingValue::string("0A1B2C3D4E5F6071"),
                            ScriptingValue(), ScriptingValue::number(40)});
  const nlohmann::json wire = poll.toJSON();
  EXPECT_EQ(wire.dump(), R"([{"enum":"kPSp"},"0A1B2C3D4E5F6071",null,40.0])");
  const auto back = ScriptingValue::fromJSON(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, poll);
  EXPECT_EQ(back->at(0).enumCodeValue(), kPSp);
  EXPECT_TRUE(back->at(2).isNull());
  EXPECT_EQ(back->at(3).integerValue(), 40);
  // Index 9 lies past the four elements and reads as a null value instead of failing.
  EXPECT_TRUE(back->at(9).isNull());
  EXPECT_EQ(ScriptingValue::fromJSON(true)->doubleValue(), 1);
}

TEST(ScriptingValueTest, OtherShapesAreNoValue) {
  // A code of three characters, an unknown key, one bad element inside a list, or an extra key
  // beside "enum" each spoils the whole value.
  for (const char* text :
       {R"({"enum":"kPS"})", R"({"other":1})", R"([1,{"enum":5}])", R"({"enum":"kPSP","x":1})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ScriptingValue::fromJSON(nlohmann::json::parse(text)));
  }
}

TEST(HFSPathTest, PathsConvertBothWays) {
  struct Row {
    const char* posix;
    const char* hfs;
  };
  const Row rows[] = {
      {"/home/a/x.flac", "Local:home:a:x.flac"},
      {"/Music/A: B/x.m4a", "Local:Music:A/ B:x.m4a"},
      {"/", "Local:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.posix);
    EXPECT_EQ(hfsPathFromPOSIXPath(row.posix), row.hfs);
    EXPECT_EQ(posixPathFromHFSPath(row.hfs), row.posix);
  }
  EXPECT_EQ(hfsPathFromPOSIXPath("relative/x"), "");
  EXPECT_EQ(posixPathFromHFSPath("Macintosh HD:x"), std::nullopt);
  // A trailing colon is dropped, so this path would not convert back to the same text.
  EXPECT_EQ(posixPathFromHFSPath("Local:a:b:"), "/a/b");
}

}  // namespace
}  // namespace orvalis
