#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/foundation/UserDefaults.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

using Value = UserDefaults::Value;

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UserDefaults, ValuesSurviveReopeningAndDefaultsAreNeverWritten) {
  test::TempDir dir;
  const auto file = dir / "orvalis" / "defaults.json";
  {
    UserDefaults store(file);
    store.registerDefaults({{"fallback", 7}});
    store.setObject(true, "flag");
    store.setObject(Value{{"k", {1, 2}}}, "map");
    store.setData({0, 1, 2, 254, 255}, "blob");
    ASSERT_TRUE(store.synchronize());
  }
  UserDefaults again(file);
  EXPECT_TRUE(again.boolForKey("flag"));
  EXPECT_EQ(again.dictionaryForKey("map"), (Value{{"k", {1, 2}}}));
  EXPECT_EQ(again.dataForKey("blob"), (std::vector<uint8_t>{0, 1, 2, 254, 255}));
  EXPECT_FALSE(again.objectForKey("fallback").has_value());
  // No temporary file is left behind.
  EXPECT_EQ(filesIn(dir / "orvalis"), std::vector<std::filesystem::path>{"defaults.json"});
}

TEST(UserDefaults, TypedReadsConvertLikeADefaultsStore) {
  test::TempDir dir;
  UserDefaults store(dir / "d.json");
  store.registerDefaults(
      {{"int", 3}, {"float", 2.75}, {"yes", "YES"}, {"text", "12"}, {"list", {1}}, {"t", true}});
  struct Case {
    const char* key;
    bool b;
    int64_t i;
    double d;
  };
  const Case cases[] = {{"int", true, 3, 3.0},     {"float", true, 2, 2.75}, {"yes", true, 0, 0.0},
                        {"text", true, 12, 12},    {"list", false, 0, 0.0},  {"t", true, 1, 1.0},
                        {"missing", false, 0, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store.boolForKey(c.key), c.b);
    EXPECT_EQ(store.integerForKey(c.key), c.i);
    EXPECT_DOUBLE_EQ(store.doubleForKey(c.key), c.d);
  }
  EXPECT_EQ(store.stringForKey("int"), "3");
  EXPECT_FALSE(store.stringForKey("list").has_value());
  EXPECT_TRUE(store.arrayForKey("list").has_value());
  EXPECT_FALSE(store.dictionaryForKey("list").has_value());
}

TEST(UserDefaults, StoredValueShadowsDefaultUntilRemoved) {
  test::TempDir dir;
  UserDefaults store(dir / "d.json");
  store.registerDefaults({{"k", 1}});
  store.setObject(5, "k");
  EXPECT_EQ(store.integerForKey("k"), 5);
  store.setObject(nullptr, "k");
  EXPECT_EQ(store.integerForKey("k"), 1);
  EXPECT_FALSE(store.hasStoredValue("k"));
}

TEST(UserDefaults, RunOnlyValuesWinButAreNeverWritten) {
  test::TempDir dir;
  const auto file = dir / "d.json";
  {
    UserDefaults store(file);
    store.setObject(1, "k");
    store.setVolatileObject(2, "k");
    store.setVolatileObject("x", "other");
    EXPECT_EQ(store.integerForKey("k"), 2);
    store.setObject(3, "k");  // a stored change does not undo the run's value
    EXPECT_EQ(store.integerForKey("k"), 2);
    ASSERT_TRUE(store.synchronize());
  }
  UserDefaults again(file);
  EXPECT_EQ(again.integerForKey("k"), 3);
  EXPECT_FALSE(again.objectForKey("other").has_value());
}

TEST(UserDefaults, UnparseableFileIsKeptAsideAndTheRunGoesOnWithDefaults) {
  const char* bad[] = {"{not json", "[1, 2, 3]", ""};
  for (const char* contents : bad) {
    SCOPED_TRACE(contents);
    test::TempDir dir;
    const auto file = dir / "defaults.json";
    test::writeFile(file, contents);
    UserDefaults store(file);
    EXPECT_NE(store.loadProblem().find("kept as"), std::string::npos);
    EXPECT_FALSE(store.objectForKey("anything").has_value());

    const auto names = filesIn(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].string().rfind("defaults.json.unreadable-", 0), 0u);
    EXPECT_EQ(test::readFile(dir / names[0].string()), contents);

    store.setObject(1, "fresh");
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(filesIn(dir.path()).size(), 2u);
  }
}

TEST(UserDefaults, FileThatCannotBeMovedAsideIsNeverOverwritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  test::TempDir dir;
  const auto sub = dir / "locked";
  std::filesystem::create_directories(sub);
  const auto file = sub / "defaults.json";
  test::writeFile(file, "garbage");
  ::chmod(sub.c_str(), 0500);
  {
    UserDefaults store(file);
    EXPECT_NE(store.loadProblem().find("could not be moved aside"), std::string::npos);
    store.setObject(1, "k");
    EXPECT_FALSE(store.synchronize());
  }
  ::chmod(sub.c_str(), 0700);
  EXPECT_EQ(test::readFile(file), "garbage");
}

TEST(UserDefaults, Base64RoundTripsEveryLengthAndRejectsJunk) {
  for (size_t n = 0; n < 8; ++n) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(i * 37 + 200));
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes) << n;
  }
  EXPECT_FALSE(decodeBase64("abc").has_value());
  EXPECT_FALSE(decodeBase64("a=bc").has_value());
  EXPECT_FALSE(decodeBase64("ab!c").has_value());
}

}  // namespace
}  // namespace orvalis
