/*
 * Checks how UserDefaults finds, converts and saves settings: which layer answers a read, what
 * reaches the JSON file, and what happens when that file is damaged, nested too deep or cannot be
 * written. Most tests open a store on a path in their own temporary directory, change it and call
 * synchronize(), then open a second store on the path or read the raw bytes to see what was saved.
 * Directory listings reveal stray temporary files and set-aside copies. The failed-save test also
 * changes process-wide state, which it puts back before it ends.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <limits>
#include <mutex>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

using Value = UserDefaults::Value;

// Returns bare names, sorted because directory_iterator promises no order and the tests compare
// with fixed lists.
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
    // The bytes 254 and 255 cannot occur in UTF-8, so the blob survives only if the store encodes
    // it for the JSON text.
    store.setData({0, 1, 2, 254, 255}, "blob");
    ASSERT_TRUE(store.synchronize());
  }
  UserDefaults again(file);
  EXPECT_TRUE(again.boolForKey("flag"));
  EXPECT_EQ(again.dictionaryForKey("map"), (Value{{"k", {1, 2}}}));
  EXPECT_EQ(again.dataForKey("blob"), (std::vector<uint8_t>{0, 1, 2, 254, 255}));
  // The default was registered with the first store alone, so it could be seen here only if it had
  // been written to the file.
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
  // One row per key with the expected flag, integer and double. "YES" is true as a flag but holds
  // no number, so it reads as 0, while the text "12" reads as 12. 2.75 loses its fraction as an
  // integer. A list and an absent key give false and zero.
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

TEST(UserDefaults, NumbersBeyondTheIntegersReadAsTheNearestOne) {
  test::TempDir dir;
  const auto file = dir / "d.json";
  test::writeFile(file, R"({"huge": 1e300, "tiny": -1e300, "unsigned": 18446744073709551615,
                            "top": 9.2233720368547748e18, "edge": 9223372036854775808.0,
                            "below": -9223372036854775808.0, "frac": -2.75})");
  UserDefaults store(file);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // huge, unsigned (2^64 - 1) and edge (2^63) lie above the range and stop at kMax, and tiny stops
  // at kMin. below is exactly -2^63, which still fits. top is the largest double under 2^63;
  // doubles are 1024 apart there, so it converts exactly to 2^63 - 1024 = 9223372036854774784.
  // frac is cut towards zero, which gives -2.
  const struct {
    const char* key;
    int64_t expected;
  } cases[] = {{"huge", kMax}, {"tiny", kMin},  {"unsigned", kMax}, {"top", 9223372036854774784},
               {"edge", kMax}, {"below", kMin}, {"frac", -2}};
  for (const auto& c : cases) EXPECT_EQ(store.integerForKey(c.key), c.expected) << c.key;
}

TEST(UserDefaults, TemporaryFilesOfDeadWritersAreRemovedAtOpen) {
  test::TempDir dir;
  // Once this child has exited and been reaped, its pid names no process unless the system hands
  // it out again.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string own = std::to_string(::getpid());
  const std::string dead = std::to_string(child);
  // Opening must delete three of these six: the one with the dead child's pid, the one with no
  // pid, and this process's own file once it is made an hour old. This process's fresh file, the
  // set-aside copy and the temporary file of another store must stay.
  for (const std::string& name : std::vector<std::string>{
           "defaults.json.tmp-" + dead + "-a1b2c3", "defaults.json.tmp-Qx81Zz",
           "defaults.json.tmp-" + own + "-live00", "defaults.json.tmp-" + own + "-old000",
           "defaults.json.unreadable-20240101-000000", "other.json.tmp-1-x"})
    test::writeFile(dir / name, "{");
  // A file this old is a leftover even when its pid now names a live process.
  std::filesystem::last_write_time(dir / ("defaults.json.tmp-" + own + "-old000"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  UserDefaults store(dir / "defaults.json");
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::filesystem::path>{
                                     "defaults.json.tmp-" + own + "-live00",
                                     "defaults.json.unreadable-20240101-000000", "other.json.tmp-1-x"}));
}

TEST(UserDefaults, AFailedSaveIsReportedOnceAndNeverLosesTheFile) {
  test::TempDir dir;
  const auto file = dir / "defaults.json";
  UserDefaults store(file);
  store.setObject(1, "k");
  ASSERT_TRUE(store.synchronize());
  const std::string before = test::readFile(file);

  std::vector<std::string> reports;
  // Counts only the messages about failed saves, as other messages may pass through the log
  // meanwhile.
  setSystemLogObserver([&](std::string_view m) {
    if (m.find("could not be saved") != std::string_view::npos) reports.emplace_back(m);
  });
  // A full disk, as the writer sees it: writes beyond a few bytes fail.
  struct ::sigaction ignore {
  }, previous{};
  // A write past the file size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, the write fails with an error instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  ::rlimit limit{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  // Only the soft limit drops; an unprivileged process may raise it again up to the hard limit.
  limit.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

  store.setObject(std::string(1000, 'x'), "big");
  // The limit covers every file this process writes, perhaps the test's own output too, so results
  // are only kept here and checked once it is lifted.
  const bool first = store.synchronize();
  // A new change and a second failing save show that a lasting problem is not reported at each
  // attempt.
  store.setObject(2, "k");
  const bool second = store.synchronize();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(store.writeProblem().empty());
  EXPECT_EQ(test::readFile(file), before);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::filesystem::path>{"defaults.json"});
  EXPECT_EQ(reports.size(), 1u);
  // EXPECT_EQ lets the test go on after a mismatch, so an empty list must not be indexed.
  if (!reports.empty()) {
    EXPECT_NE(reports[0].find(file.string()), std::string::npos) << reports[0];
  }

  // Room again: the pending changes reach the disk.
  EXPECT_TRUE(store.synchronize());
  EXPECT_EQ(store.writeProblem(), "");
  // k was set to 2 while saving was failing, so the store must have held that change in memory
  // until now.
  EXPECT_EQ(UserDefaults(file).integerForKey("k"), 2);
  // The observer refers to the local list of reports, so it has to be taken out before this test
  // returns.
  setSystemLogObserver(nullptr);
  ::sigaction(SIGXFSZ, &previous, nullptr);
}

TEST(UserDefaults, StoredValueShadowsDefaultUntilRemoved) {
  test::TempDir dir;
  UserDefaults store(dir / "d.json");
  store.registerDefaults({{"k", 1}});
  store.setObject(5, "k");
  EXPECT_EQ(store.integerForKey("k"), 5);
  // Setting null removes the stored 5, which uncovers the registered 1.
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
  // The file received the stored 3, not the 2 that reads returned during the run.
  EXPECT_EQ(again.integerForKey("k"), 3);
  EXPECT_FALSE(again.objectForKey("other").has_value());
}

// Builds a map whose k holds levels - 1 lists inside each other, so the map counts as the first
// level: nestedLists(3) gives {"k": [[]]}. levels must be at least 1, because levels - 1 would
// wrap round at 0.
std::string nestedLists(size_t levels) {
  return "{\"k\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(UserDefaults, UnreadableFileIsKeptAsideAndTheRunGoesOnWithDefaults) {
  // reason is a piece of the text expected from loadProblem(). The 20,000 and 100,000 levels must
  // end in that message rather than exhaust the stack, and kMaxDepth + 1 tries the first depth
  // that is refused. In the last case the value alone has kMaxFileBytes characters, so the key and
  // quotes push the file over the limit.
  const struct {
    const char* label;
    std::string contents;
    const char* reason;
  } cases[] = {
      {.label = "not JSON", .contents = "{not json", .reason = "is not valid JSON"},
      {.label = "a list", .contents = "[1, 2, 3]", .reason = "does not hold a map"},
      {.label = "empty", .contents = "", .reason = "is not valid JSON"},
      {.label = "20,000 levels", .contents = nestedLists(20000), .reason = "deeper than 64 levels"},
      {.label = "100,000 levels", .contents = nestedLists(100000), .reason = "deeper than 64 levels"},
      {.label = "one level too deep",
       .contents = nestedLists(UserDefaults::kMaxDepth + 1),
       .reason = "deeper"},
      {.label = "too large",
       .contents = "{\"k\": \"" + std::string(UserDefaults::kMaxFileBytes, 'x') + "\"}",
       .reason = "is larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const auto file = dir / "defaults.json";
    test::writeFile(file, c.contents);
    UserDefaults store(file);
    EXPECT_NE(store.loadProblem().find(c.reason), std::string::npos) << store.loadProblem();
    EXPECT_NE(store.loadProblem().find("kept as"), std::string::npos);
    EXPECT_FALSE(store.objectForKey("k").has_value());

    const auto names = filesIn(dir.path());
    // The bad file was moved, not copied, so a single file is left. ASSERT guards the index below.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].string().rfind("defaults.json.unreadable-", 0), 0u);
    // EXPECT_TRUE on a comparison keeps a mismatch from printing the whole contents, which are
    // huge in some cases.
    EXPECT_TRUE(test::readFile(dir / names[0].string()) == c.contents);

    // Saving works again under the original name, beside the set-aside copy. The size bound shows
    // that the new file holds little more than this one setting.
    store.setObject(1, "fresh");
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(filesIn(dir.path()).size(), 2u);
    EXPECT_LT(std::filesystem::file_size(file), 64u);
  }
}

TEST(UserDefaults, NestingUpToTheLimitIsReadAndRewrittenNoLarger) {
  test::TempDir dir;
  const auto file = dir / "defaults.json";
  const std::string deepest = nestedLists(UserDefaults::kMaxDepth);
  test::writeFile(file, deepest);
  {
    UserDefaults store(file);
    EXPECT_EQ(store.loadProblem(), "");
    ASSERT_TRUE(store.arrayForKey("k").has_value());
    store.setObject(true, "b");
    ASSERT_TRUE(store.synchronize());
    // The nesting is not spelt out line by line: the file grows by the new
    // setting only.
    EXPECT_LE(std::filesystem::file_size(file), deepest.size() + 24);

    // A value that would nest the file beyond the limit is refused.
    Value tooDeep = Value::array();
    // Starting from one empty list, each round wraps it once more, which ends with kMaxDepth
    // lists. Under a key they sit below the top map, one level over the limit; tooDeep[0] takes
    // off the outermost list and just fits.
    for (size_t i = 1; i < UserDefaults::kMaxDepth; ++i) tooDeep = Value::array({tooDeep});
    std::string why;
    EXPECT_FALSE(store.setObject(tooDeep, "deep", &why));
    EXPECT_NE(why.find("deeper"), std::string::npos);
    EXPECT_TRUE(store.setObject(tooDeep[0], "deep", &why)) << why;
    ASSERT_TRUE(store.synchronize());
  }
  UserDefaults again(file);
  EXPECT_EQ(again.loadProblem(), "");
  EXPECT_TRUE(again.boolForKey("b"));
  EXPECT_TRUE(again.arrayForKey("deep").has_value());
}

TEST(UserDefaults, TextThatIsNotUtf8IsRefusedAndLaterWritesGoOn) {
  test::TempDir dir;
  const auto file = dir / "defaults.json";
  UserDefaults store(file);
  store.setObject("kept", "name");
  ASSERT_TRUE(store.synchronize());
  const std::string before = test::readFile(file);

  // Each case breaks UTF-8 in its own way and place: \xe9 opens a three-byte sequence that never
  // continues, \xff and \xfe occur in no valid text, \xc3 lacks its second byte, and \x80 is a
  // continuation byte with nothing before it.
  const struct {
    const char* label;
    Value value;
    std::string key;
  } cases[] = {
      {.label = "string", .value = "caf\xe9", .key = "name"},
      {.label = "inside a list", .value = Value::array({"ok", "\xff\xfe"}), .key = "list"},
      {.label = "map key", .value = Value{{"\xc3", 1}}, .key = "map"},
      {.label = "setting key", .value = 1, .key = "bad\x80key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string why;
    EXPECT_FALSE(store.setObject(c.value, c.key, &why));
    EXPECT_NE(why.find("not UTF-8"), std::string::npos) << why;
    // A refused value leaves nothing pending, so the save succeeds and the file keeps its bytes.
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(test::readFile(file), before);
  }
  // The first case aimed at this same key, so refusal must also leave the earlier value in place.
  EXPECT_EQ(store.stringForKey("name"), "kept");
  EXPECT_FALSE(store.hasStoredValue("list"));
  EXPECT_TRUE(store.setObject(true, "later"));
  EXPECT_TRUE(store.synchronize());
  EXPECT_TRUE(UserDefaults(file).boolForKey("later"));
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
    // Mode 0500 lets the owner list and enter the folder but not rename, create or delete anything
    // in it, so the store can read the bad file but not move it.
    UserDefaults store(file);
    EXPECT_NE(store.loadProblem().find("could not be moved aside"), std::string::npos);
    store.setObject(1, "k");
    // While the bad file still holds the name, a save has to fail rather than replace it.
    EXPECT_FALSE(store.synchronize());
  }
  ::chmod(sub.c_str(), 0700);
  EXPECT_EQ(test::readFile(file), "garbage");
}

TEST(UserDefaults, Base64RoundTripsEveryLengthAndRejectsJunk) {
  // Lengths 0 to 7 cover each remainder of a division by 3, which decides whether the text ends in
  // no, one or two padding characters.
  for (size_t n = 0; n < 8; ++n) {
    std::vector<uint8_t> bytes;
    // The cast wraps at 256, so high and low byte values both occur: i = 1 gives 237, and i = 2
    // gives 274 - 256 = 18.
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(i * 37 + 200));
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes) << n;
  }
  // Refused in turn: a length that is not a multiple of four, padding in the middle, and a
  // character outside the alphabet.
  EXPECT_FALSE(decodeBase64("abc").has_value());
  EXPECT_FALSE(decodeBase64("a=bc").has_value());
  EXPECT_FALSE(decodeBase64("ab!c").has_value());
}

}  // namespace
}  // namespace orvalis
