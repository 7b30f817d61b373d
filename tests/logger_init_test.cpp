#include "pkgs/logger/init.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>

#include "pkgs/logger/logger.h"
#include "pkgs/process/exit.h"
#include "tests/support/fds.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using logger::Level;
using logger::Log;
namespace fs = std::filesystem;

namespace {

// Runs body in a forked child, since Init reconfigures the process-wide
// Log; the child's standard output goes to stdoutPath.
void inChild(const std::string& stdoutPath, const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        int fd = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, STDOUT_FILENO);
        body();
        process::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string today(const std::string& logpath) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char date[16];
  strftime(date, sizeof date, "%Y%m%d", &tm);
  return logpath + "." + date + ".log";
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  return out;
}

// "level|msg|time-shape" for a JSON log line, where time-shape tells the
// hook's stamp ("date time") from the main output's ("rfc3339").
std::string shape(const std::string& line) {
  static const std::string a = "{\"level\":\"", b = "\",\"msg\":\"", c = "\",\"time\":\"";
  size_t lv = line.find(b), ms = line.find(c);
  if (line.rfind(a, 0) != 0 || lv == std::string::npos || ms == std::string::npos) return "not json: " + line;
  std::string level = line.substr(a.size(), lv - a.size());
  std::string msg = line.substr(lv + b.size(), ms - lv - b.size());
  std::string t = line.substr(ms + c.size());
  std::string form = t.size() == 21 && t[10] == ' ' ? "datetime" : t[10] == 'T' ? "rfc3339" : "?";
  return level + "|" + msg + "|" + form;
}

std::vector<std::string> shapes(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : lines(text)) out.push_back(shape(l));
  return out;
}

}  // namespace

TEST(LogLevel, Names) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error},
      {"warning", Level::Warning}, {"info", Level::Info}, {"debug", Level::Debug},
      {"trace", Level::Trace}, {"warn", Level::Info}, {"WARNING", Level::Info},
      {"Info", Level::Info}, {"", Level::Info}, {"Debug", Level::Info}, {" debug", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::logLevel(c.name), c.want) << "'" << c.name << "'";
}

TEST(MkDir, AbsolutePathsAreCleanedAndDirectoriesMade) {
  TempDir dir;
  umask(022);
  auto [path, err] = logger::mkDir(dir.path() + "//a/../b/./c/svc.log");
  EXPECT_FALSE(err) << err.msg;
  EXPECT_EQ(path, dir.path() + "/b/c/svc.log");
  struct stat st {};
  ASSERT_EQ(stat((dir / "b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(stat((dir / "a").c_str(), &st), -1) << "nothing made for elements cleaned away";

  auto [again, err2] = logger::mkDir(dir / "b/c/svc.log");
  EXPECT_FALSE(err2) << "an existing directory is fine";
}

TEST(MkDir, RelativeAndEmptyPathsJoinTheWorkingDirectory) {
  TempDir dir;
  const auto old = fs::current_path();
  fs::current_path(dir.path());
  auto [rel, err] = logger::mkDir("logs/svc.log");
  auto [empty, err2] = logger::mkDir("");
  fs::current_path(old);
  EXPECT_FALSE(err);
  EXPECT_EQ(rel, dir.path() + "/logs/svc.log");
  EXPECT_TRUE(fs::is_directory(dir / "logs"));
  EXPECT_FALSE(err2);
  EXPECT_EQ(empty, dir.path());
}

TEST(MkDir, FileInPlaceOfDirectory) {
  TempDir dir;
  writeFile(dir / "file", "x");
  auto [path, err] = logger::mkDir(dir / "file/logs/svc.log");
  EXPECT_EQ(path, dir / "file/logs/svc.log");
  EXPECT_EQ(err.msg, "stat " + dir.path() + "/file/logs/: not a directory");
}

TEST(Init, FirstRunThenSecondRunTheSameDay) {
  TempDir dir;
  const std::string logpath = dir / "logs/svc.log";
  const std::string out = dir / "stdout";
  inChild(out, [&] {
    umask(022);
    error::Error err = logger::Init(dir / "logs/../logs/svc.log", "trace", std::chrono::hours(0));
    if (err) process::exit(10);
    struct stat st {};
    // The log file exists, empty and regular, before any entry.
    if (lstat(logpath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) process::exit(11);
    if ((st.st_mode & 0777) != 0644) process::exit(12);
    Log.Trace(std::string("trace only in the main output"));
    Log.Debug(std::string("init es success."));
    Log.Trace(std::string("after the link"));
    if (!openDeletedFilesUnder(dir.path()).empty()) process::exit(13);
  });
  // The link replaced the regular file; the main output followed it to
  // today's file with the line it had written before. There each routed
  // entry stands once, as the hook wrote it.
  EXPECT_TRUE(fs::is_symlink(logpath));
  EXPECT_EQ(fs::read_symlink(logpath), today(logpath));
  EXPECT_THAT(shapes(readFile(logpath)),
              ::testing::ElementsAre("debug|init es success.|datetime", "trace|trace only in the main output|rfc3339",
                                     "trace|after the link|rfc3339"));
  EXPECT_EQ(readFile(out), "") << "nothing on standard output after a successful set-up";

  inChild(out, [&] {
    if (logger::Init(logpath, "trace", std::chrono::hours(0))) process::exit(10);
    Log.Trace(std::string("t"));
    Log.Info(std::string("second run"));
  });
  // The second run's main output opens today's file through the link:
  // still once each.
  EXPECT_THAT(shapes(readFile(today(logpath))),
              ::testing::ElementsAre("debug|init es success.|datetime", "trace|trace only in the main output|rfc3339",
                                     "trace|after the link|rfc3339", "trace|t|rfc3339", "info|second run|datetime"));
}

TEST(Init, DirectoryFailureLeavesTextFormOnStdout) {
  TempDir dir;
  writeFile(dir / "file", "x");
  const std::string out = dir / "stdout";
  inChild(out, [&] {
    error::Error err = logger::Init(dir / "file/svc.log", "debug", std::chrono::hours(0));
    if (err.msg != "stat " + dir.path() + "/file/: not a directory") process::exit(10);
    if (Log.level() != Level::Info) process::exit(11);
    Log.Debug(std::string("not written at level info"));
    Log.Warning(std::string("still here"));
  });
  // The entry as it always was, then the same reason in English.
  auto got = lines(readFile(out));
  ASSERT_EQ(got.size(), 3u) << readFile(out);
  EXPECT_THAT(got[0], ::testing::MatchesRegex(
                          "time=\"[-0-9T:+Z]+\" level=error msg=\"创建目录失败, err:stat .*/file/: not a directory\\\\n\""));
  EXPECT_THAT(got[1], ::testing::MatchesRegex(
                          "time=\"[-0-9T:+Z]+\" level=error msg=\"creating the log directory failed: stat .*/file/: not a "
                          "directory; the log goes to standard output as text, at level info\""));
  EXPECT_THAT(got[2], ::testing::MatchesRegex("time=\"[-0-9T:+Z]+\" level=warning msg=\"still here\""));
}

TEST(Init, EmptyPathFailsToOpenAndLogsJsonToStdout) {
  TempDir dir;
  const std::string out = dir / "stdout";
  inChild(out, [&] {
    fs::current_path(dir.path() + "/");
    if (logger::Init("", "error", std::chrono::hours(0)).msg != "open " + dir.path() + ": is a directory")
      process::exit(10);
    Log.Info(std::string("filtered"));
    Log.Errorf("init ES client failed,err:%v\n", error::Error("x"));
  });
  EXPECT_THAT(shapes(readFile(out)), ::testing::ElementsAre("error|init ES client failed,err:x\\n|rfc3339"));
}

TEST(Init, NoRoutedEntryLeavesTheRegularFile) {
  TempDir dir;
  const std::string logpath = dir / "svc.log";
  inChild(dir / "stdout", [&] {
    if (logger::Init(logpath, "error", std::chrono::hours(0))) process::exit(10);
    Log.Info(std::string("filtered"));
    Log.Debug(std::string("filtered"));
  });
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logpath)));
  EXPECT_FALSE(fs::exists(today(logpath)));
}

TEST(Init, LaterDayAppendsToTheOldFileThroughTheLink) {
  TempDir dir;
  const std::string logpath = dir / "svc.log";
  const std::string old = logpath + ".20200101.log";
  writeFile(old, "");
  fs::create_symlink(old, logpath);
  inChild(dir / "stdout", [&] {
    if (logger::Init(logpath, "info", std::chrono::hours(0))) process::exit(10);
    Log.Info(std::string("today"));
  });
  EXPECT_EQ(readFile(old), "") << "the main output followed the link to today's file";
  EXPECT_THAT(shapes(readFile(today(logpath))), ::testing::ElementsAre("info|today|datetime"));
  EXPECT_EQ(fs::read_symlink(logpath), today(logpath));
}

TEST(Init, LinkToAPurgedFileCreatesItAnew) {
  TempDir dir;
  const std::string logpath = dir / "svc.log";
  const std::string gone = logpath + ".20200101.log";
  fs::create_symlink(gone, logpath);
  inChild(dir / "stdout", [&] {
    if (logger::Init(logpath, "info", std::chrono::hours(0))) process::exit(10);
  });
  EXPECT_TRUE(fs::is_regular_file(gone));
}

TEST(Init, ConfiguredMaxAgeReachesThePurge) {
  TempDir dir;
  const std::string logpath = dir / "svc.log";
  // Four days old: removed at three days, kept at the default seven. Two
  // days old: kept at three.
  const std::string expired = logpath + ".20200101.log", young = logpath + ".20200102.log";
  const auto now = std::filesystem::file_time_type::clock::now();
  writeFile(expired, "e\n");
  writeFile(young, "y\n");
  fs::last_write_time(expired, now - std::chrono::hours(4 * 24));
  fs::last_write_time(young, now - std::chrono::hours(2 * 24));
  inChild(dir / "stdout", [&] {
    if (logger::Init(logpath, "info", std::chrono::hours(3 * 24))) process::exit(10);
    Log.Info(std::string("rotates and purges"));
    // The purge runs on a thread of its own: wait for its one removal.
    for (int i = 0; i < 3000 && fs::exists(expired); ++i) usleep(10'000);
  });
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(fs::exists(young));
}

// Logrotate moves the day's file away, someone removes the link, SIGHUP
// asks for a reopen: each time both outputs go on in a file at their names
// within seconds, with no entry needed to prompt them.
TEST(Init, BothOutputsKeepTheirNames) {
  TempDir dir;
  const std::string logpath = dir / "svc.log";
  const std::string day = today(logpath);
  inChild(dir / "stdout", [&] {
    if (logger::Init(logpath, "info", std::chrono::hours(0))) process::exit(10);
    Log.Info(std::string("first"));
    if (rename(day.c_str(), (day + ".1").c_str()) != 0) process::exit(11);
    if (!waitUntil([&] { return fs::exists(day); }, std::chrono::seconds(30))) process::exit(12);
    Log.Info(std::string("second"));
    if (unlink(logpath.c_str()) != 0) process::exit(13);
    if (!waitUntil([&] { return fs::is_symlink(logpath); }, std::chrono::seconds(30))) process::exit(14);
    Log.requestReopen();
    if (!waitUntil([&] { return shapes(readFile(day)).size() == 2; }, std::chrono::seconds(30))) process::exit(15);
    if (!openDeletedFilesUnder(dir.path()).empty()) process::exit(16);
  });
  EXPECT_THAT(shapes(readFile(day + ".1")), ::testing::ElementsAre("info|first|datetime"));
  EXPECT_THAT(shapes(readFile(day)),
              ::testing::ElementsAre("info|second|datetime", "info|log file reopened on SIGHUP|datetime"));
  EXPECT_EQ(fs::read_symlink(logpath), day);
}

// A full file system (here the file size limit, which cuts a write short
// the same way) tears one line in the rotated file that both outputs share:
// the hook's line of a routed entry, or the main output's of a trace entry
// (the main output writes no routed entry there). Whichever output tore it,
// the next line of the other starts a line of its own, and once both write
// again one warning counts the entries lost.
TEST(Init, ATornLineIsEndedAndTheLostEntriesCounted) {
  const std::string msg(100, 'x');
  // The first 40 bytes of the torn line.
  const auto fragment = [](const std::string& level) {
    const std::string head = "{\"level\":\"" + level + "\",\"msg\":\"";
    return "not json: " + head + std::string(40 - head.size(), 'x');
  };
  const std::string lost = "warning|log entries lost while the log could not be written: 2|datetime";
  struct Case {
    const char* tearer;
    Level torn;       // the level of the entry whose line is torn
    bool traceAfter;  // a trace entry is the first after the tear
    std::vector<std::string> want;
  } cases[] = {
      {"hook", Level::Info, true,
       {"info|before|datetime", fragment("info"), "trace|after|rfc3339", "info|after|datetime", lost}},
      {"main output", Level::Trace, false, {"info|before|datetime", fragment("trace"), "info|after|datetime", lost}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tearer);
    TempDir dir;
    const std::string logpath = dir / "svc.log";
    inChild(dir / "stdout", [&] {
      signal(SIGXFSZ, SIG_IGN);
      if (logger::Init(logpath, "trace", std::chrono::hours(0))) process::exit(10);
      Log.Info(std::string("before"));
      struct stat st {};
      if (stat(today(logpath).c_str(), &st) != 0) process::exit(11);
      rlimit lim{rlim_t(st.st_size) + 40, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &lim);
      Log.logv(c.torn, msg);
      Log.Info(std::string("lost"));
      lim.rlim_cur = RLIM_INFINITY;
      setrlimit(RLIMIT_FSIZE, &lim);
      if (c.traceAfter) Log.Trace(std::string("after"));
      Log.Info(std::string("after"));
    });
    EXPECT_EQ(shapes(readFile(today(logpath))), c.want);
  }
}
