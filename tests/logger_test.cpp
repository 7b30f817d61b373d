#include "pkgs/logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "pkgs/logger/follow.h"
#include "pkgs/logger/rotate.h"
#include "pkgs/process/exit.h"
#include "pkgs/time/format.h"
#include "tests/support/capture.h"
#include "tests/support/fds.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "tests/support/zone.h"

using logger::Level;
using logger::Logger;

namespace {

timefmt::Time fixedClock() { return unixTime(1765886400); }  // 2025-12-16 12:00:00 UTC

int appendFd(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Counts how often the logger turned it into text.
struct Counted {
  int* built;
};
void appendValue(std::string& out, const Counted& c) {
  ++*c.built;
  out.append("counted");
}

// Writes "hook:<level>:<msg>" to a descriptor, or fails with a fixed error.
class RecordingHook final : public logger::Hook {
 public:
  RecordingHook(int fd, std::string fail = "") : fd_(fd), fail_(std::move(fail)) {}
  error::Error fire(const logger::Entry& e) override {
    ++calls;
    if (!fail_.empty()) return error::Error(fail_);
    std::string line = "hook:" + std::string(levelName(e.level)) + ":" + std::string(e.msg) + "\n";
    (void)!::write(fd_, line.data(), line.size());
    return {};
  }
  int calls = 0;

 private:
  int fd_;
  std::string fail_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = appendFd(dir_ / "out.log");
    log_.setOutput(fd_, dir_ / "out.log");
    log_.setForm(logger::Form::JSON);
  }
  void TearDown() override { close(fd_); }
  std::string out() const { return readFile(dir_ / "out.log"); }

  ZoneScope zone_{"UTC0"};
  TempDir dir_;
  Logger log_{fixedClock};
  int fd_ = -1;
};

}  // namespace

TEST_F(LoggerTest, LevelFilter) {
  struct Case {
    Level configured, entry;
    bool written;
  } cases[] = {
      {Level::Info, Level::Info, true},     {Level::Info, Level::Debug, false},
      {Level::Error, Level::Warning, false}, {Level::Error, Level::Error, true},
      {Level::Trace, Level::Trace, true},   {Level::Debug, Level::Trace, false},
      {Level::Panic, Level::Error, false},
  };
  for (const auto& c : cases) {
    log_.setLevel(c.configured);
    int built = 0;
    size_t before = out().size();
    log_.logf(c.entry, "%v", Counted{&built});
    EXPECT_EQ(out().size() > before, c.written) << int(c.configured) << "/" << int(c.entry);
    EXPECT_EQ(built, c.written ? 1 : 0) << "the message is built only when written";
  }
}

TEST_F(LoggerTest, HookLineComesFirstAndMainLineIsJson) {
  log_.addHook(std::make_unique<RecordingHook>(fd_));
  log_.Debugf("Indexed %s %v to index %s, type %s\n", "web", "id1", "web", "_doc");
  log_.setLevel(Level::Debug);
  log_.Debugf("Indexed %s %v to index %s, type %s\n", "web", "id1", "web", "_doc");
  log_.Info(std::string("plain"));
  EXPECT_THAT(lines(out()),
              ::testing::ElementsAre(
                  "hook:debug:Indexed web id1 to index web, type _doc",
                  "",  // the message's own line break, as the hook wrote it raw
                  R"({"level":"debug","msg":"Indexed web id1 to index web, type _doc\n","time":"2025-12-16T12:00:00Z"})",
                  "hook:info:plain",
                  R"({"level":"info","msg":"plain","time":"2025-12-16T12:00:00Z"})"));
}

TEST_F(LoggerTest, FailingHookIsReportedAndEntryStillWritten) {
  auto* failing = new RecordingHook(fd_, "failed to acquire target file: disk gone");
  auto* after = new RecordingHook(fd_);
  log_.addHook(std::unique_ptr<logger::Hook>(failing));
  log_.addHook(std::unique_ptr<logger::Hook>(after));
  CaptureFd err(STDERR_FILENO);
  log_.Warning(std::string("w"));
  EXPECT_EQ(err.text(), "Failed to fire hook: failed to acquire target file: disk gone\n");
  EXPECT_EQ(failing->calls, 1);
  EXPECT_EQ(after->calls, 0) << "hooks stop at the first failure";
  EXPECT_EQ(out(), "{\"level\":\"warning\",\"msg\":\"w\",\"time\":\"2025-12-16T12:00:00Z\"}\n");
}

TEST_F(LoggerTest, FailedMainWriteGoesToStderr) {
  int ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
  log_.setOutput(ro, "/dev/null");
  CaptureFd err(STDERR_FILENO);
  log_.Info(std::string("x"));
  close(ro);
  EXPECT_EQ(err.text(), "Failed to write to log, write /dev/null: bad file descriptor\n");
}

TEST_F(LoggerTest, TextFormOnATerminalIsColoured) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  Logger tty(fixedClock);
  tty.setOutput(slave, "/dev/pts");
  tty.Info(std::string("hello"));
  char buf[256];
  ssize_t n = read(master, buf, sizeof buf);
  close(slave);
  close(master);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), "\x1b[36mINFO\x1b[0m[0000] hello" + std::string(39, ' ') + " \n");
}

TEST_F(LoggerTest, TextFormOnAFile) {
  log_.setForm(logger::Form::Text);
  log_.Warning(std::string("a b"));
  EXPECT_EQ(out(), "time=\"2025-12-16T12:00:00Z\" level=warning msg=\"a b\"\n");
}

TEST_F(LoggerTest, PanicWritesBothOutputsThenExitsWithTwo) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must write into this test's directory
  const std::string both = dir_ / "both.log";
  EXPECT_EXIT(
      {
        int fd = appendFd(both);
        log_.setOutput(fd, both);
        log_.addHook(std::make_unique<RecordingHook>(fd));
        log_.Panicf("kafka: %v\n", error::Error("client has run out of available brokers"));
      },
      ::testing::ExitedWithCode(2), "panic: kafka: client has run out of available brokers");
  EXPECT_THAT(lines(readFile(both)),
              ::testing::ElementsAre(
                  "hook:panic:kafka: client has run out of available brokers", "",
                  R"({"level":"panic","msg":"kafka: client has run out of available brokers\n","time":"2025-12-16T12:00:00Z"})"));
}

TEST(ProcessExit, EndsWhileAnotherThreadIsStillLogging) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must write into this test's directory
  TempDir dir;
  const std::string path = dir / "busy.log";
  EXPECT_EXIT(
      {
        static Logger busy(fixedClock);
        int fd = appendFd(path);
        busy.setOutput(fd, path);
        busy.setForm(logger::Form::JSON);
        std::atomic<int> written{0};
        std::thread t([&] {
          for (;;) {
            busy.Info(std::string(200, 'x'));
            ++written;
          }
        });
        while (written < 100) std::this_thread::yield();
        process::exit(3);  // t is still joinable and running
      },
      ::testing::ExitedWithCode(3), "");
  const auto all = lines(readFile(path));
  ASSERT_GE(all.size(), 100u);
  const std::string want = "{\"level\":\"info\",\"msg\":\"" + std::string(200, 'x') +
                           "\",\"time\":\"" + timefmt::rfc3339(fixedClock()) + "\"}";
  for (const auto& l : all) ASSERT_EQ(l, want) << "every line is whole";
}

TEST(FollowPath, Decision) {
  using logger::Follow;
  const logger::FileId open{1, 10}, other{1, 11};
  struct Case {
    nlink_t links;
    std::optional<logger::FileId> named;
    bool openedByName;
    Follow want;
  } cases[] = {
      {1, open, true, Follow::Stay},
      {1, other, false, Follow::Reopen},             // the link moved on; the old target keeps its name
      {0, other, true, Follow::ReopenAndCarry},      // the link replaced the regular file opened at the path
      {0, std::nullopt, false, Follow::Reopen},      // a purge removed the link's target
      {0, std::nullopt, true, Follow::Reopen},       // someone removed the file: its lines went with it
      {0, other, false, Follow::Reopen},
      {1, logger::FileId{2, 10}, true, Follow::Reopen},  // same inode number on another device
  };
  for (const auto& c : cases)
    EXPECT_EQ(logger::follow(open, c.links, c.named, c.openedByName), c.want)
        << c.links << " " << c.named.has_value() << " " << c.openedByName;
}

// The main output after the rotating writer moved the link onto its path,
// then after a purge removed the file the link leads to.
TEST(FollowPath, MainOutputAlwaysWritesToANamedFile) {
  ZoneScope zone("UTC0");
  TempDir dir;
  const std::string path = dir / "svc.log", rotated = dir / "svc.log.20251216.log";
  auto changes = std::make_shared<logger::NameChanges>();
  Logger log(fixedClock);
  log.setForm(logger::Form::JSON);
  log.setLevel(Level::Trace);
  log.setFileOutput(logger::openLogFile(path), path, changes);
  auto json = [](const char* msg) {
    return "{\"level\":\"trace\",\"msg\":\"" + std::string(msg) + "\",\"time\":\"2025-12-16T12:00:00Z\"}";
  };

  log.Trace(std::string("before the link"));
  writeFile(rotated, "hook line\n");
  ASSERT_EQ(symlink(rotated.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
  log.Trace(std::string("not told yet"));  // no look at the files until told
  changes->note();
  log.Trace(std::string("after the link"));
  EXPECT_THAT(lines(readFile(path)),
              ::testing::ElementsAre("hook line", json("before the link"), json("not told yet"), json("after the link")));
  EXPECT_THAT(openDeletedFilesUnder(dir.path()), ::testing::IsEmpty());

  ASSERT_EQ(unlink(rotated.c_str()), 0);
  changes->note();
  log.Trace(std::string("after the purge"));
  EXPECT_THAT(lines(readFile(rotated)), ::testing::ElementsAre(json("after the purge")))
      << "made anew through the link, without the purged lines";
  EXPECT_THAT(openDeletedFilesUnder(dir.path()), ::testing::IsEmpty());
}

TEST(FollowPath, FailedReopenKeepsWritingAndIsReportedOnce) {
  ZoneScope zone("UTC0");
  TempDir dir;
  const std::string path = dir / "svc.log";
  auto changes = std::make_shared<logger::NameChanges>();
  Logger log(fixedClock);
  log.setFileOutput(logger::openLogFile(path), path, changes);
  const std::string held = dir / "held";
  ASSERT_EQ(rename(path.c_str(), held.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);  // nothing can be opened at the path now
  changes->note();
  CaptureFd err(STDERR_FILENO);
  log.Info(std::string("one"));
  log.Info(std::string("two"));
  EXPECT_EQ(err.text(), "Failed to reopen log, open " + path + ": is a directory\n");
  EXPECT_EQ(lines(readFile(held)).size(), 2u) << "the lines still go to the open file";
}

// The watch thread, with no entry to prompt it, opens the log path again
// after the file was renamed (logrotate) or removed: the next lines land in
// a file with that name, the old lines stay where they went.
TEST(FollowPath, WatchReopensARenamedOrRemovedLogFile) {
  ZoneScope zone("UTC0");
  TempDir dir;
  const std::string path = dir / "svc.log";
  Logger log(fixedClock);
  log.setForm(logger::Form::JSON);
  log.setFileOutput(logger::openLogFile(path), path, std::make_shared<logger::NameChanges>());
  ASSERT_FALSE(log.watchFiles(std::chrono::milliseconds(20)));
  auto json = [](const char* msg) {
    return "{\"level\":\"info\",\"msg\":\"" + std::string(msg) + "\",\"time\":\"2025-12-16T12:00:00Z\"}";
  };
  struct stat st {};

  log.Info(std::string("one"));
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return stat(path.c_str(), &st) == 0; }, std::chrono::seconds(30)));
  log.Info(std::string("two"));
  EXPECT_THAT(lines(readFile(path + ".1")), ::testing::ElementsAre(json("one")));
  EXPECT_THAT(lines(readFile(path)), ::testing::ElementsAre(json("two")));

  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return stat(path.c_str(), &st) == 0; }, std::chrono::seconds(30)));
  log.Info(std::string("three"));
  EXPECT_THAT(lines(readFile(path)), ::testing::ElementsAre(json("three")))
      << "a removed file's lines are not carried into the new one";
  EXPECT_THAT(openDeletedFilesUnder(dir.path()), ::testing::IsEmpty());

  // Asked to reopen (SIGHUP), the watch says so in an entry.
  log.requestReopen();
  ASSERT_TRUE(waitUntil([&] { return lines(readFile(path)).size() == 2; }, std::chrono::seconds(30)));
  EXPECT_THAT(lines(readFile(path)), ::testing::ElementsAre(json("three"), json("log file reopened on SIGHUP")));
}

// A storm of SIGHUPs reopens the file every time but says so at most once
// a second: logrotate's one signal gets its entry, a storm fills no log.
TEST(FollowPath, ReopensAskedInAStormAreSaidAtMostOnceASecond) {
  ZoneScope zone("UTC0");
  TempDir dir;
  const std::string path = dir / "svc.log";
  const int asks = 20;
  auto log = std::make_unique<Logger>(fixedClock);
  log->setForm(logger::Form::JSON);
  log->setFileOutput(logger::openLogFile(path), path, std::make_shared<logger::NameChanges>());
  ASSERT_FALSE(log->watchFiles(std::chrono::hours(1)));  // so that only the asks reopen
  struct stat st {};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < asks; ++i) {
    // Each ask finds the file moved away, and opens the path anew.
    ASSERT_EQ(rename(path.c_str(), (path + "." + std::to_string(i)).c_str()), 0);
    log->requestReopen();
    ASSERT_TRUE(waitUntil([&] { return stat(path.c_str(), &st) == 0; }, std::chrono::seconds(30))) << i;
  }
  log.reset();  // the watch's last look is done
  const auto took = std::chrono::steady_clock::now() - start;

  long said = 0;
  for (int i = 0; i <= asks; ++i)
    for (const std::string& l : lines(readFile(i < asks ? path + "." + std::to_string(i) : path)))
      said += l.find("\"log file reopened on SIGHUP\"") != std::string::npos;
  EXPECT_GE(said, 1) << "the first is said";
  EXPECT_LE(said, 1 + took / std::chrono::seconds(1)) << "in " << took / std::chrono::milliseconds(1) << " ms";
}

// Entries the rotated files missed while their directory could not be made
// are counted once the hook writes again; an entry the hook does not route
// (trace) says nothing about that.
TEST_F(LoggerTest, LostEntriesAreCountedOnceTheHookWritesAgain) {
  writeFile(dir_ / "rotated", "");  // a file where the directory must go
  std::unique_ptr<logger::RotatingWriter> rw;
  logger::RotateOptions opts;
  opts.clock = fixedClock;
  ASSERT_FALSE(logger::RotatingWriter::create(dir_ / "rotated/svc.%Y%m%d.log", opts, rw));
  std::shared_ptr<logger::Writer> w = std::move(rw);
  logger::WriterMap writers;
  writers[size_t(Level::Info)] = writers[size_t(Level::Warning)] = w;
  log_.addHook(std::make_unique<logger::LevelHook>(writers));
  log_.setLevel(Level::Trace);

  CaptureFd err(STDERR_FILENO);
  log_.Info(std::string("missed"));
  log_.Info(std::string("missed too"));
  log_.Trace(std::string("trace"));
  ASSERT_EQ(unlink((dir_ / "rotated").c_str()), 0);
  log_.Info(std::string("back"));
  log_.Info(std::string("after"));

  auto msgs = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines(text)) out.push_back(l.substr(0, l.find("\",\"time\"")));
    return out;
  };
  const std::string warning = R"({"level":"warning","msg":"log entries lost while the log could not be written: 2)";
  EXPECT_THAT(msgs(out()), ::testing::ElementsAre(R"({"level":"info","msg":"missed)", R"({"level":"info","msg":"missed too)",
                                                  R"({"level":"trace","msg":"trace)", R"({"level":"info","msg":"back)",
                                                  warning, R"({"level":"info","msg":"after)"));
  EXPECT_THAT(msgs(readFile(dir_ / "rotated/svc.20251216.log")),
              ::testing::ElementsAre(R"({"level":"info","msg":"back)", warning, R"({"level":"info","msg":"after)"));
  EXPECT_EQ(lines(err.text()).size(), 2u) << err.text();
}

// Whether two descriptors write into one file: the file itself decides,
// not the path that opened it.
TEST(SameFile, TheFileDecidesNotThePath) {
  TempDir dir;
  writeFile(dir / "a", "");
  writeFile(dir / "b", "");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
  const int a = appendFd(dir / "a");
  struct Case {
    const char* what;
    std::string path;  // opened beside a; empty: a file made anew at a's path
    bool same;
  } cases[] = {
      {"the same path again", dir / "a", true},
      {"through a link", dir / "link", true},
      {"through a path with .. and //", dir.path() + "//sub/../a", true},
      {"a hard link", dir / "hard", true},
      {"another file", dir / "b", false},
      {"a new file at the same path", "", false},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    if (path.empty()) {
      writeFile(dir / "new", "");
      ASSERT_EQ(rename((dir / "new").c_str(), (dir / "a").c_str()), 0);
      path = dir / "a";
    }
    const int other = appendFd(path);
    EXPECT_EQ(logger::sameFile(logger::fileIdOf(a), logger::fileIdOf(other)), c.same) << c.what;
    close(other);
  }
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_FALSE(logger::sameFile(logger::fileIdOf(a), logger::fileIdOf(pipeFds[1])));
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_FALSE(logger::sameFile(logger::fileIdOf(-1), logger::fileIdOf(-1))) << "nothing known is not the same";
  close(a);
}

// The rotating writer's hook and a main output open on the rotated file
// (by whatever path) write each routed entry once, the hook's line; a
// trace entry, which no hook takes, still comes from the main output. A
// main output of its own file keeps every entry.
TEST(SameFile, AnEntryTheHookWroteIntoTheMainOutputsFileIsNotWrittenAgain) {
  ZoneScope zone("UTC0");
  struct Case {
    const char* main;  // relative to the directory; the rotated file is svc.log.20251216.log
    std::vector<std::string> rotated, other;
  } cases[] = {
      {"sub/../svc.log.20251216.log", {"hook", "main:trace"}, {}},
      {"other.log", {"hook"}, {"main:info", "main:trace"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    std::unique_ptr<logger::RotatingWriter> rw;
    logger::RotateOptions opts;
    opts.clock = fixedClock;
    ASSERT_FALSE(logger::RotatingWriter::create(dir / "svc.log.%Y%m%d.log", opts, rw));
    std::shared_ptr<logger::Writer> w = std::move(rw);
    logger::WriterMap writers;
    writers[size_t(Level::Info)] = w;
    Logger log(fixedClock);
    log.setForm(logger::Form::JSON);
    log.setLevel(Level::Trace);
    log.addHook(std::make_unique<logger::LevelHook>(writers));
    const int fd = appendFd(dir / c.main);
    log.setOutput(fd, dir / c.main);
    log.Info(std::string("info"));
    log.Trace(std::string("trace"));
    close(fd);
    auto kinds = [](const std::string& text) {
      std::vector<std::string> out;
      for (const auto& l : lines(text))
        out.push_back(l.find("\"time\":\"2025-12-16 ") != std::string::npos ? "hook"
                      : l.find("\"level\":\"info\"") != std::string::npos ? "main:info"
                                                                            : "main:trace");
      return out;
    };
    EXPECT_EQ(kinds(readFile(dir / "svc.log.20251216.log")), c.rotated);
    EXPECT_EQ(kinds(readFile(dir / "other.log")), c.other);
  }
}
