/*
 * Checks the log file writer from the format of one line up to many threads writing at once. The
 * tests log through logFile and then read the file back, split into lines. Failure handling is
 * watched through a reporter callback and a counter of dropped lines, with a device that refuses
 * writes standing in for a full disk.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "app/services/OrvalisLogger.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

// A newline at the end of the text adds no empty last element, so the size equals the number of
// written lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(OrvalisLogger, LineFormatInLocalTime) {
  test::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // 2026-03-04 05:06:07.089 UTC
  EXPECT_EQ(OrvalisLogger::formatLine(1772600767089, "Started"), "[2026-03-04 05:06:07:089] - Started\n");
  // The POSIX sign is the reverse of the usual one: the offset is what must be added to local time
  // to reach UTC. CET-1 is therefore one hour ahead, and 05:06 becomes 06:06.
  test::ScopedEnv berlin("TZ", "CET-1");  // POSIX form: needs no zone database
  ::tzset();
  EXPECT_EQ(OrvalisLogger::formatLine(1772600767089, "x"), "[2026-03-04 06:06:07:089] - x\n");
}

TEST(OrvalisLogger, AppendsMessagesAsUtf8WithEmbeddedNewlinesUnchanged) {
  test::TempDir dir;
  const auto path = (dir / "Orvalis.log").string();
  // Existing content shows that opening the log appends and does not truncate.
  test::writeFile(path, "earlier line\n");
  {
    // The logger lives in its own block, so it is destroyed before the file is read.
    OrvalisLogger logger;
    logger.setPath(path);
    ASSERT_TRUE(logger.hasFile());
    logger.logFile(__FILE__, __LINE__, "Playing %s at %d Hz", "Ørjan – Étude №5.flac", 96000);
    logger.logFile(__FILE__, __LINE__, "two\nparts");
  }
  const auto text = test::readFile(path);
  const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\] - )");
  const auto got = lines(text);
  // One line from before, one for the first message and two for the second, whose newline splits
  // it. Its second part has no time stamp.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "earlier line");
  EXPECT_TRUE(std::regex_search(got[1], stamp));
  EXPECT_NE(got[1].find("] - Playing Ørjan – Étude №5.flac at 96000 Hz"), std::string::npos);
  EXPECT_NE(got[2].find("] - two"), std::string::npos);
  EXPECT_EQ(got[3], "parts");
}

TEST(OrvalisLogger, WithoutAFileNothingIsWrittenAndNothingFails) {
  OrvalisLogger logger;
  logger.logFile(__FILE__, __LINE__, "dropped %d", 1);
  // The parent folder does not exist, so the file cannot be opened and later messages are dropped
  // quietly.
  logger.setPath("/nonexistent-folder/Orvalis.log");
  EXPECT_FALSE(logger.hasFile());
  logger.logFile(__FILE__, __LINE__, "still fine");
}

TEST(OrvalisLogger, AFullDiskIsReportedOnceAndItsDroppedLinesCounted) {
  OrvalisLogger logger;
  std::vector<std::string> reports;
  logger.setFailureReporter([&](const std::string& text) { reports.push_back(text); });
  // Opening this device works and only the writes fail, which is why hasFile() is still true.
  logger.setPath("/dev/full");  // every write fails with ENOSPC
  ASSERT_TRUE(logger.hasFile());
  for (int i = 0; i < 3; ++i) logger.logFile(__FILE__, __LINE__, "line %d", i);
  EXPECT_EQ(logger.droppedLines(), 3u);
  // Three failed writes produce one report, so a full disk does not flood the reporter.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("/dev/full"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("No space left on device"), std::string::npos) << reports[0];

  // A file that takes lines again says so, with the count.
  test::TempDir dir;
  logger.setPath((dir / "Orvalis.log").string());
  logger.logFile(__FILE__, __LINE__, "back");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].find("3 line(s) were dropped"), std::string::npos) << reports[1];
  // The recovery is reported once too: a further good line adds nothing.
  logger.logFile(__FILE__, __LINE__, "fine");
  EXPECT_EQ(reports.size(), 2u);
}

TEST(OrvalisLogger, ConcurrentLinesNeverInterleave) {
  test::TempDir dir;
  const auto path = (dir / "Orvalis.log").string();
  OrvalisLogger logger;
  logger.setPath(path);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string payload(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it. The rest is captured by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        logger.logFile(__FILE__, __LINE__, "t%d i%d %s end", t, i, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const auto got = lines(test::readFile(path));
  ASSERT_EQ(got.size(), size_t{kThreads * kLines});
  // Matches a whole line with exactly 200 x, so a line torn or mixed with another fails. One digit
  // is enough for thread numbers 0 to 7.
  const std::regex whole(R"(^\[[^\]]+\] - t\d i\d+ x{200} end$)");
  for (const auto& line : got) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace orvalis
