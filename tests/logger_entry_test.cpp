/*
 * Checks the exact bytes of one log entry in three forms: a JSON line, a key=value text line and a
 * coloured terminal line. The helpers build an entry at one fixed instant, append it to an empty
 * string and return the result for comparison. Stamps come out in local time, so the JSON and text
 * tests set a zone first; the terminal form shows elapsed seconds and needs none.
 */
#include <gtest/gtest.h>

#include "pkgs/logger/entry.h"
#include "tests/support/zone.h"

using logger::Entry;
using logger::Level;
using logger::Timestamp;

namespace {

const auto kNoon = unixTime(1765886400);  // 2025-12-16 12:00:00 UTC

std::string jsonLine(Level l, std::string_view msg, Timestamp ts) {
  std::string out;
  logger::appendJSON(out, Entry{l, kNoon, msg}, ts);
  return out;
}

std::string textLine(std::string_view msg) {
  std::string out;
  logger::appendText(out, Entry{Level::Info, kNoon, msg});
  return out;
}

}  // namespace

TEST(LogEntry, JsonLineInBothStamps) {
  // POSIX zone strings count westward as positive, so "CST-8" is eight hours ahead of UTC and noon
  // prints as 20:00 with offset +08:00.
  ZoneScope zone("CST-8");
  EXPECT_EQ(jsonLine(Level::Debug, "init es success.", Timestamp::DateTime),
            "{\"level\":\"debug\",\"msg\":\"init es success.\",\"time\":\"2025-12-16 20:00:00\"}\n");
  EXPECT_EQ(jsonLine(Level::Debug, "init es success.", Timestamp::RFC3339),
            "{\"level\":\"debug\",\"msg\":\"init es success.\",\"time\":\"2025-12-16T20:00:00+08:00\"}\n");
  EXPECT_EQ(jsonLine(Level::Warning, "初始化日志文件失败, err:x\n", Timestamp::RFC3339),
            "{\"level\":\"warning\",\"msg\":\"初始化日志文件失败, err:x\\n\",\"time\":\"2025-12-16T20:00:00+08:00\"}\n");
  EXPECT_EQ(jsonLine(Level::Info, "<b>", Timestamp::DateTime),
            "{\"level\":\"info\",\"msg\":\"\\u003cb\\u003e\",\"time\":\"2025-12-16 20:00:00\"}\n");
}

TEST(LogEntry, JsonLineInUtc) {
  ZoneScope zone("UTC0");
  EXPECT_EQ(jsonLine(Level::Panic, "", Timestamp::RFC3339),
            "{\"level\":\"panic\",\"msg\":\"\",\"time\":\"2025-12-16T12:00:00Z\"}\n");
}

// A space, quote, control character or invalid UTF-8 byte forces quotes; an empty message drops
// the msg field altogether.
TEST(LogEntry, TextFormQuotesOnlyWhatNeedsIt) {
  ZoneScope zone("UTC0");
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"plain-value_1.2/a@b^c+d", "time=\"2025-12-16T12:00:00Z\" level=info msg=plain-value_1.2/a@b^c+d\n"},
      {"two words", "time=\"2025-12-16T12:00:00Z\" level=info msg=\"two words\"\n"},
      {"创建目录失败, err:mkdir /x: not a directory\n",
       "time=\"2025-12-16T12:00:00Z\" level=info msg=\"创建目录失败, err:mkdir /x: not a directory\\n\"\n"},
      {"q\"b\\\t\x01\x7f", "time=\"2025-12-16T12:00:00Z\" level=info msg=\"q\\\"b\\\\\\t\\x01\\x7f\"\n"},
      {"bad\xff", "time=\"2025-12-16T12:00:00Z\" level=info msg=\"bad\\xff\"\n"},
      {"", "time=\"2025-12-16T12:00:00Z\" level=info\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(textLine(c.msg), c.want) << c.msg;
}

TEST(LogEntry, TerminalForm) {
  auto start = kNoon - std::chrono::seconds(75);
  // Messages are padded to 44 characters, not bytes: the Chinese one counts 6 + 7 = 13, so 31
  // spaces follow. Its trailing newline is dropped first, and the 50-character message is neither
  // cut nor padded.
  struct Case {
    Level level;
    std::string msg, want;
  } cases[] = {
      {Level::Info, "init es success.",
       "\x1b[36mINFO\x1b[0m[0075] init es success." + std::string(44 - 16, ' ') + " \n"},
      {Level::Error, "创建目录失败, err:x\n",
       "\x1b[31mERRO\x1b[0m[0075] 创建目录失败, err:x" + std::string(44 - 13, ' ') + " \n"},
      {Level::Warning, std::string(50, 'w'), "\x1b[33mWARN\x1b[0m[0075] " + std::string(50, 'w') + " \n"},
      {Level::Panic, "p", "\x1b[31mPANI\x1b[0m[0075] p" + std::string(43, ' ') + " \n"},
      {Level::Debug, "d", "\x1b[37mDEBU\x1b[0m[0075] d" + std::string(43, ' ') + " \n"},
      {Level::Trace, "t", "\x1b[37mTRAC\x1b[0m[0075] t" + std::string(43, ' ') + " \n"},
  };
  for (const auto& c : cases) {
    std::string out;
    logger::appendTerminal(out, Entry{c.level, kNoon, c.msg}, start);
    EXPECT_EQ(out, c.want) << c.msg;
  }
}
