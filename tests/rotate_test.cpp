/*
 * Drives the rotating log writer and its purge against real files in temporary directories, with a
 * clock that is mostly moved by hand. A write may open the dated file, point the link at the plain
 * log path to it and start a purge, so tests look at the write's result, the files, the link and
 * standard error. The zone must be set before local() is called, because that turns wall-clock
 * fields into an instant by the zone in force. waitForPurge() has to come before a check of what
 * was removed. File ages are set explicitly where they matter, since the kernel stamps files by
 * the real clock.
 */
#include "pkgs/logger/rotate.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "pkgs/logger/purge.h"
#include "tests/support/capture.h"
#include "tests/support/tempdir.h"

using namespace std::chrono_literals;
using logger::RotatingWriter;
using logger::TimePoint;

namespace {

// Sets the process's time zone for one scope.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Copied at once, because the pointer from getenv may no longer hold once setenv has changed
    // the variable. An unset TZ stays nullopt and so differs from an empty one.
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; localtime_r need not do that by itself.
    tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Without this the library could go on using the test's zone after the variable is back.
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Sets the process's file mode mask for one scope. umask() installs the new mask and returns the
// old one, so one call does both.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : saved_(umask(m)) {}
  ~UmaskGuard() { umask(saved_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t saved_;
};

// A clock the test moves by hand.
struct FakeClock {
  TimePoint now{};
  // The function returned refers to this object, so a writer sees a change of now at its next
  // call. The clock has to outlive the writer and stay at its address.
  timefmt::Clock fn() {
    return [this] { return now; };
  }
};

// The instant of a wall-clock time in the current zone.
TimePoint local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: March 2024 is 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime work out whether daylight saving is in force. With 0, a summer time such as 1
  // April 2024 00:00:01 in the CET zone below would come out an hour late.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the length it returns.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<not a link>") : std::string(buf, size_t(n));
}

// Sets both the access and the modification time. Without ofLinkItself a link is followed and its
// target changed. The split into seconds and nanoseconds needs a time from 1970 on, as the
// remainder would be negative before that. A failed assertion leaves only this helper; the calling
// test goes on.
void setMtime(const std::string& path, TimePoint t, bool ofLinkItself = false) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  timespec times[2] = {ts, ts};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, ofLinkItself ? AT_SYMLINK_NOFOLLOW : 0), 0)
      << path;
}

// Permission bits only, without the file type. A path that cannot be read gives 0, which none of
// the expected modes equals.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// An error marks the test as failed but does not stop it, and the caller gets whatever create()
// left in w.
std::unique_ptr<RotatingWriter> makeWriter(const std::string& pattern, logger::RotateOptions opts) {
  std::unique_ptr<RotatingWriter> w;
  error::Error err = RotatingWriter::create(pattern, std::move(opts), w);
  EXPECT_FALSE(err) << err.msg;
  return w;
}

// One log directory with the service's names and a hand-moved clock.
struct LogDir {
  TempDir dir;
  FakeClock clock;
  // Built from dir, which therefore has to be declared before it.
  std::string logpath = dir / "app.log";

  // Spells out the name that the pattern in writer() gives for a date: "20240310" becomes
  // app.log.20240310.log in the directory.
  std::string rotated(const std::string& date) const { return logpath + "." + date + ".log"; }
  // A zero maxAge stands for the seven days that retention() falls back to. The writer reads this
  // object's clock, so the LogDir must outlive it.
  std::unique_ptr<RotatingWriter> writer(std::chrono::nanoseconds maxAge = {}) {
    return makeWriter(logpath + ".%Y%m%d.log", {logpath, maxAge, 24h, clock.fn()});
  }
};

// Wants both no error and the full length, so a short write fails the check too.
void expectWritten(logger::WriteResult r, std::string_view line) {
  EXPECT_FALSE(r.err) << r.err.msg;
  EXPECT_EQ(r.written, line.size());
}

}  // namespace

TEST(Rotate, MidnightOpensNextFileMovesLinkAndPurges) {
  // In a POSIX zone string the sign runs the other way: "CST-8" is eight hours ahead of UTC.
  for (const char* zone : {"UTC0", "CST-8"}) {
    SCOPED_TRACE(zone);
    ZoneGuard tz(zone);
    LogDir d;
    auto w = d.writer();

    d.clock.now = local(2024, 3, 9, 23, 59, 59);
    expectWritten(w->write("one\n"), "one\n");
    EXPECT_EQ(linkTarget(d.logpath), d.rotated("20240309"));

    // Made after the first rotation, so only the second can remove it.
    std::string stale = d.rotated("20240301");
    writeFile(stale, "old\n");
    // Eight days before the first write is 1 March 23:59:59. The cutoff at the second write is 3
    // March 00:00:01, seven days before it, so the file is due.
    setMtime(stale, d.clock.now - 8 * 24h);

    d.clock.now = local(2024, 3, 10, 0, 0, 1);
    expectWritten(w->write("two\n"), "two\n");
    // The write may return before its purge is done; a look at the stale file without waiting
    // could come too early.
    w->waitForPurge();

    EXPECT_EQ(readFile(d.rotated("20240309")), "one\n");
    EXPECT_EQ(readFile(d.rotated("20240310")), "two\n");
    EXPECT_EQ(linkTarget(d.logpath), d.rotated("20240310"));
    EXPECT_FALSE(exists(stale));
    // A finished rotation leaves neither its lock nor its temporary link. Either one would get in
    // the way of a later rotation to the same name.
    for (const char* date : {"20240309", "20240310"}) {
      EXPECT_FALSE(exists(d.rotated(date) + "_lock"));
      EXPECT_FALSE(exists(d.rotated(date) + "_symlink"));
    }
  }
}

TEST(Rotate, DateIsTheLocalOne) {
  // 23:30 UTC on 9 March is 07:30 on 10 March eight hours east.
  const TimePoint instant = std::chrono::sys_days{2024y / 3 / 9} + 23h + 30min;
  struct Case {
    const char* zone;
    const char* date;
  } cases[] = {{"UTC0", "20240309"}, {"CST-8", "20240310"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ZoneGuard tz(c.zone);
    LogDir d;
    d.clock.now = instant;
    auto w = d.writer();
    expectWritten(w->write("x\n"), "x\n");
    EXPECT_EQ(readFile(d.rotated(c.date)), "x\n");
  }
}

TEST(Rotate, SameDayAppendsWithoutRotating) {
  ZoneGuard tz("UTC0");
  LogDir d;
  d.clock.now = local(2024, 3, 10, 8, 0, 0);
  const std::string file = d.rotated("20240310");
  // Text from before the writer existed shows that the file is opened for appending and not cut to
  // nothing.
  writeFile(file, "earlier run\n");
  auto w = d.writer();

  expectWritten(w->write("a\n"), "a\n");
  // Another writer of the same file: the next line must land after it.
  {
    // Were the writer to keep an offset of its own instead of appending, "b" would overwrite
    // "other".
    int fd = open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "other\n", 6), 6);
    close(fd);
  }
  // A lock file would make a rotation complain; the same day must not rotate.
  writeFile(file + "_lock", "");
  // 08:00 plus 15 hours is 23:00 on the same day. The lock was planted only after the first write,
  // because that one opens the file and would itself complain.
  d.clock.now += 15h;
  CaptureFd err(2);
  expectWritten(w->write("b\n"), "b\n");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(readFile(file), "earlier run\na\nother\nb\n");
}

// Zero or less means seven days; a positive age is kept as it is, down to 1ns.
TEST(Purge, Retention) {
  struct Case {
    std::chrono::nanoseconds maxAge, kept;
  } cases[] = {{1ns, 1ns}, {72h, 72h}, {0ns, 7 * 24h}, {-1ns, 7 * 24h}, {-48h, 7 * 24h}};
  for (const auto& c : cases) EXPECT_EQ(logger::retention(c.maxAge), c.kept) << c.maxAge.count();
}

// A time equal to the cutoff is expired, one nanosecond later is not. An entry whose flag is false
// is left out at any age, and so are names ending in "_lock" or "_symlink"; "_locked" is no such
// ending. The result keeps the order of the input, which is why a.log.0.log comes last.
TEST(Purge, ExpiredPathsSelection) {
  const TimePoint cutoff = std::chrono::sys_days{2024y / 3 / 7};
  std::vector<logger::PurgeCandidate> in = {
      {"/l/a.log.1.log", true, cutoff - 1s},
      {"/l/a.log.2.log", true, cutoff},
      {"/l/a.log.3.log", true, cutoff + 1ns},
      {"/l/a.log.4.log", false, cutoff - 24h},
      {"/l/a.log.5_lock", true, cutoff - 24h},
      {"/l/a.log.6_symlink", true, cutoff - 24h},
      {"/l/a.log.7_locked", true, cutoff - 24h},
      {"/l/a.log.0.log", true, cutoff - 24h},
  };
  std::vector<std::string> want = {"/l/a.log.1.log", "/l/a.log.2.log", "/l/a.log.7_locked",
                                   "/l/a.log.0.log"};
  EXPECT_EQ(logger::expiredPaths(in, cutoff), want);
}

TEST(Rotate, PurgeRemovesFilesOlderThanMaxAge) {
  struct Case {
    std::chrono::nanoseconds maxAge, kept;
  } cases[] = {{72h, 72h}, {0ns, 7 * 24h}, {-5h, 7 * 24h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxAge.count());
    ZoneGuard tz("UTC0");
    TempDir dir;
    FakeClock clock;
    clock.now = local(2024, 3, 10, 0, 0, 1);
    // For 72h and a clock at 10 March 00:00:01 this is 7 March 00:00:01. Zero and -5h both give 3
    // March 00:00:01.
    const TimePoint cutoff = clock.now - c.kept;
    // Without a suffix after the date the auxiliary names match too.
    const std::string base = dir / "app.log";
    auto w = makeWriter(base + ".%Y%m%d", {base, c.maxAge, 24h, clock.fn()});

    // The purge wildcard is "app.log.*" here. It matches old_lock and old_symlink, so only their
    // endings keep them, while other.log stays because it does not match.
    struct File {
      std::string name;
      TimePoint mtime;
      bool removed;
    } files[] = {
        {"app.log.at-cutoff", cutoff, true},
        {"app.log.before", cutoff - 1s, true},
        {"app.log.after", cutoff + 1s, false},
        {"app.log.recent", clock.now - 1h, false},
        {"app.log.old_lock", cutoff - 24h, false},
        {"app.log.old_symlink", cutoff - 24h, false},
        {"other.log", cutoff - 24h, false},
    };
    for (const auto& f : files) {
      writeFile(dir / f.name, "x\n");
      // Set after the text is written, since writing would renew the time.
      setMtime(dir / f.name, f.mtime);
    }
    // Links are judged by their target and removed themselves.
    writeFile(dir / "old-target", "t\n");
    setMtime(dir / "old-target", cutoff - 24h);
    writeFile(dir / "fresh-target", "t\n");
    // The link itself has only just been made, so nothing but its target's age can expire it.
    ASSERT_EQ(symlink((dir / "old-target").c_str(), (dir / "app.log.link-old").c_str()), 0);
    ASSERT_EQ(symlink((dir / "fresh-target").c_str(), (dir / "app.log.link-fresh").c_str()), 0);
    // Now the link is old and its target new: a purge that went by the link's own time would
    // remove it.
    setMtime(dir / "app.log.link-fresh", cutoff - 24h, true);
    // With no target there is no age to judge by, and the link stays.
    ASSERT_EQ(symlink((dir / "missing").c_str(), (dir / "app.log.dangling").c_str()), 0);

    expectWritten(w->write("x\n"), "x\n");
    w->waitForPurge();

    for (const auto& f : files) EXPECT_EQ(exists(dir / f.name), !f.removed) << f.name;
    EXPECT_FALSE(exists(dir / "app.log.link-old"));
    EXPECT_TRUE(exists(dir / "old-target"));
    EXPECT_TRUE(exists(dir / "app.log.link-fresh"));
    EXPECT_TRUE(exists(dir / "app.log.dangling"));
    // Today's file matches the wildcard as well. It survives because its modification time comes
    // from the machine's clock, which is taken to be past March 2024.
    EXPECT_EQ(readFile(dir / "app.log.20240310"), "x\n");
  }
}

TEST(Rotate, StaleLockSkipsLinkAndPurgeButWrites) {
  ZoneGuard tz("UTC0");
  LogDir d;
  d.clock.now = local(2024, 3, 10, 9, 0, 0);
  const std::string file = d.rotated("20240310");
  const std::string former = d.rotated("20240309");
  writeFile(former, "");
  ASSERT_EQ(symlink(former.c_str(), d.logpath.c_str()), 0);
  // Any file of this name counts as a lock held by someone else: the rotation's open of it fails
  // with EEXIST.
  writeFile(file + "_lock", "");
  const std::string ancient = d.rotated("20230101");
  writeFile(ancient, "");
  // A year is far past the seven days, so the file can only survive because no purge ran.
  setMtime(ancient, d.clock.now - 365 * 24h);
  auto w = d.writer();

  CaptureFd err(2);
  expectWritten(w->write("line\n"), "line\n");
  // Returns even when no purge was started. Without it the check on the old file could pass merely
  // by being early.
  w->waitForPurge();

  EXPECT_EQ(err.text(), "failed to rotate: " + error::pathError("open", file + "_lock", EEXIST).msg + "\n");
  EXPECT_EQ(readFile(file), "line\n");
  // The link still leads to the former day although the line went to the new file.
  EXPECT_EQ(linkTarget(d.logpath), former);
  EXPECT_TRUE(exists(file + "_lock"));  // not ours to remove
  EXPECT_TRUE(exists(ancient));
}

TEST(Rotate, FailedLinkStepsAreReportedAndTheLineWritten) {
  ZoneGuard tz("UTC0");
  LogDir d;
  // A directory sits at the link's name. The new link is first made as "_symlink" beside the dated
  // file and then renamed over the log path, and a rename onto a directory fails with EISDIR.
  ASSERT_EQ(mkdir(d.logpath.c_str(), 0755), 0);
  auto w = d.writer();

  CaptureFd err(2);
  std::string want;
  struct Day {
    int day;
    const char* date;
  } days[] = {{9, "20240309"}, {10, "20240310"}};
  for (const auto& day : days) {
    d.clock.now = local(2024, 3, day.day, 12, 0, 0);
    expectWritten(w->write("x\n"), "x\n");
    const std::string file = d.rotated(day.date);
    want += "failed to rotate: failed to rename new symlink: rename " + file + "_symlink " + d.logpath + ": " +
            error::errnoText(EISDIR) + "\n";
    EXPECT_EQ(readFile(file), "x\n");
    // After the failed rename the temporary link stays behind but the lock is released. The next
    // day's temporary name is a different one, so that day gets as far as the rename again.
    EXPECT_EQ(linkTarget(file + "_symlink"), file);
    EXPECT_FALSE(exists(file + "_lock"));
  }
  // A later run on the same day finds the temporary link still there.
  auto again = d.writer();
  // This writer's first write opens the day's file anew and so tries the link again. It now fails
  // one step earlier, with EEXIST from symlink().
  expectWritten(again->write("y\n"), "y\n");
  const std::string file = d.rotated("20240310");
  want += "failed to rotate: failed to create new symlink: symlink " + file + " " + file +
          "_symlink: " + error::errnoText(EEXIST) + "\n";
  EXPECT_EQ(readFile(file), "x\ny\n");
  EXPECT_EQ(err.text(), want);
}

TEST(Rotate, UncreatableDirectoryFailsTheWriteUntilFixed) {
  ZoneGuard tz("UTC0");
  TempDir dir;
  FakeClock clock;
  clock.now = local(2024, 3, 10, 9, 0, 0);
  // A plain file where a directory is needed, so that mkdir answers ENOTDIR whatever rights the
  // test runs with.
  writeFile(dir / "blocker", "");
  const std::string logpath = dir / "blocker/sub/app.log";
  auto w = makeWriter(logpath + ".%Y%m%d.log", {logpath, {}, 24h, clock.fn()});

  logger::WriteResult r = w->write("lost\n");
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(r.err.msg, "failed to acquire target file: failed to create directory " + dir.path() +
                           "/blocker/sub: mkdir " + dir.path() + "/blocker: " + error::errnoText(ENOTDIR));

  ASSERT_EQ(unlink((dir / "blocker").c_str()), 0);
  // The opening is tried again at this write, with the clock unmoved. The failed line is not held
  // back for later: the file ends up with "kept" alone.
  expectWritten(w->write("kept\n"), "kept\n");
  EXPECT_EQ(readFile(logpath + ".20240310.log"), "kept\n");
  EXPECT_EQ(linkTarget(logpath), logpath + ".20240310.log");
}

TEST(Rotate, UnopenableFileFailsTheWriteAndKeepsThePreviousFile) {
  ZoneGuard tz("UTC0");
  LogDir d;
  auto w = d.writer();
  d.clock.now = local(2024, 3, 9, 12, 0, 0);
  expectWritten(w->write("first\n"), "first\n");

  // A directory where the next day's file should be: no open can succeed.
  const std::string next = d.rotated("20240310");
  ASSERT_EQ(mkdir(next.c_str(), 0755), 0);
  d.clock.now = local(2024, 3, 10, 0, 0, 1);
  logger::WriteResult r = w->write("lost\n");
  EXPECT_EQ(r.written, 0u);
  // The message names the pattern unexpanded first, then the path that could not be opened.
  EXPECT_EQ(r.err.msg, "failed to acquire target file: failed to open file " + d.logpath + ".%Y%m%d.log: open " + next +
                           ": " + error::errnoText(EISDIR));
  // The link moves only once the new file is open, so it still leads to the last good one.
  EXPECT_EQ(linkTarget(d.logpath), d.rotated("20240309"));

  ASSERT_EQ(rmdir(next.c_str()), 0);
  // Still the same instant as the failed try: a rotation that failed does not count as done for
  // the day.
  expectWritten(w->write("second\n"), "second\n");
  EXPECT_EQ(readFile(d.rotated("20240309")), "first\n");
  EXPECT_EQ(readFile(next), "second\n");
}

TEST(Rotate, FailedWriteToOpenFileIsReportedAsIs) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ZoneGuard tz("UTC0");
  LogDir d;
  d.clock.now = local(2024, 3, 10, 9, 0, 0);
  const std::string file = d.rotated("20240310");
  // The device opens like a file but refuses data with ENOSPC, so the opening succeeds and only
  // the write fails.
  ASSERT_EQ(symlink("/dev/full", file.c_str()), 0);
  auto w = d.writer();

  logger::WriteResult r = w->write("x\n");
  EXPECT_EQ(r.written, 0u);
  // No "failed to acquire target file" in front here; that prefix belongs to failures before the
  // write.
  EXPECT_EQ(r.err.msg, error::pathError("write", file, ENOSPC).msg);
}

TEST(Rotate, Permissions) {
  // Under 022 alone a file asked for with 0666 would also come out as 0644. The mask 0 shows the
  // modes the writer really asks for.
  for (mode_t mask : {mode_t(022), mode_t(0)}) {
    SCOPED_TRACE(mask);
    UmaskGuard um(mask);
    ZoneGuard tz("UTC0");
    TempDir dir;
    FakeClock clock;
    clock.now = local(2024, 3, 10, 9, 0, 0);
    const std::string logpath = dir / "a/b/app.log";
    auto w = makeWriter(logpath + ".%Y%m%d.log", {logpath, {}, 24h, clock.fn()});
    expectWritten(w->write("x\n"), "x\n");
    EXPECT_EQ(modeOf(logpath + ".20240310.log"), 0644u);
    EXPECT_EQ(modeOf(dir / "a"), 0755u);
    EXPECT_EQ(modeOf(dir / "a/b"), 0755u);
  }
}

TEST(Rotate, PercentInThePath) {
  ZoneGuard tz("UTC0");
  TempDir dir;
  FakeClock clock;
  clock.now = local(2024, 3, 10, 9, 0, 0);
  // The log path is used in two ways: in the pattern "%%" becomes one "%", but as the link's name
  // it is taken literally. The link a%%b.log therefore leads to a%b.log.20240310.log.
  const std::string logpath = dir / "a%%b.log";
  auto w = makeWriter(logpath + ".%Y%m%d.log", {logpath, {}, 24h, clock.fn()});
  expectWritten(w->write("x\n"), "x\n");
  EXPECT_EQ(readFile(dir / "a%b.log.20240310.log"), "x\n");
  EXPECT_EQ(linkTarget(logpath), dir / "a%b.log.20240310.log");

  const std::string bad = dir / "a%Q.log";
  std::unique_ptr<RotatingWriter> none;
  error::Error err = RotatingWriter::create(bad + ".%Y%m%d.log", {bad, {}, 24h, clock.fn()}, none);
  ASSERT_TRUE(err);
  EXPECT_NE(err.msg.find(bad + ".%Y%m%d.log"), std::string::npos) << err.msg;
  // A refused pattern leaves the caller's pointer empty.
  EXPECT_EQ(none, nullptr);
}

TEST(Rotate, CreateTouchesNothing) {
  TempDir dir;
  const std::string logpath = dir / "new/sub/app.log";
  // Directories are made at the first write, not here. The real clock does no harm, as nothing is
  // written.
  auto w = makeWriter(logpath + ".%Y%m%d.log", {logpath, {}, 24h, std::chrono::system_clock::now});
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(exists(dir / "new"));
}

TEST(Rotate, ConcurrentLinesStayWhole) {
  ZoneGuard tz("UTC0");
  LogDir d;
  d.clock.now = local(2024, 3, 10, 9, 0, 0);
  auto w = d.writer();
  constexpr int kThreads = 4, kLines = 200;
  {
    // The threads are joined when the vector goes out of scope, so the file is read only after the
    // last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        // "thread " has seven characters, which puts the thread's digit at index 7; the check
        // below reads it from there. The long run of one letter makes a mixed line show.
        std::string line = "thread " + std::to_string(t) + " " + std::string(100, char('a' + t)) + "\n";
        for (int i = 0; i < kLines; ++i) EXPECT_FALSE(w->write(line).err);
      });
    }
  }
  std::string all = readFile(d.rotated("20240310"));
  int counts[kThreads] = {};
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = all.substr(start, nl - start);
    // A line too short to hold the digit gives -1 and fails the assertion, instead of being used
    // as an index.
    int t = line.size() > 7 ? line[7] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, "thread " + std::to_string(t) + " " + std::string(100, char('a' + t)));
    ++counts[t];
  }
  // Holds only if the file ends in a newline, so no piece of a line is left over at the end.
  EXPECT_EQ(start, all.size());
  for (int c : counts) EXPECT_EQ(c, kLines);
}

TEST(Rotate, TellsOfRenewedLinksAndFinishedPurges) {
  ZoneGuard tz("UTC0");
  LogDir d;
  auto changes = std::make_shared<logger::NameChanges>();
  auto w = makeWriter(d.logpath + ".%Y%m%d.log", {d.logpath, 0ns, 24h, d.clock.fn(), changes});

  d.clock.now = local(2024, 3, 9, 12, 0, 0);
  expectWritten(w->write("a\n"), "a\n");
  // The purge of this first rotation has nothing to remove and is not counted.
  EXPECT_EQ(changes->count(), 1u) << "the link moved";
  expectWritten(w->write("b\n"), "b\n");
  EXPECT_EQ(changes->count(), 1u) << "no rotation, nothing to tell";

  const std::string stale = d.rotated("20240101");
  writeFile(stale, "old\n");
  setMtime(stale, local(2024, 1, 1, 12, 0, 0));
  d.clock.now = local(2024, 3, 10, 0, 0, 1);
  expectWritten(w->write("c\n"), "c\n");
  w->waitForPurge();
  EXPECT_FALSE(exists(stale));
  // 1 from the first day, 1 for the link and 1 for the purge that removed the stale file make 3.
  // The count is read after the wait because the purge adds to it when it finishes.
  EXPECT_EQ(changes->count(), 3u) << "the link moved, then the purge finished";
}
// A zone with daylight saving: the spring day has 23 hours and the autumn
// day 25, and each is still one file from local midnight to midnight.
TEST(Rotate, DaylightSavingDaysAreOneFileEach) {
  // The clocks go forward on the last Sunday in March at 02:00 and back on the last Sunday in
  // October at 03:00; in 2024 these are 31 March and 27 October.
  ZoneGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // Instants are given in UTC because a local time can be ambiguous: 02:30 on 27 October comes
  // twice.
  auto utc = [](int mo, int d, int h, int mi) { return TimePoint(std::chrono::sys_days{2024y / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi)); };
  struct Step {
    TimePoint at;
    const char* date;
  } steps[] = {
      {utc(3, 30, 22, 59) + 59s, "20240330"},  // 23:59:59 CET
      {utc(3, 30, 23, 0) + 1s, "20240331"},    // 00:00:01 CET
      {utc(3, 31, 0, 59) + 59s, "20240331"},   // 01:59:59 CET, just before the clocks jump
      {utc(3, 31, 1, 0), "20240331"},          // 03:00:00 CEST
      {utc(3, 31, 21, 59) + 59s, "20240331"},  // 23:59:59 CEST, 23 hours after midnight
      {utc(3, 31, 22, 0) + 1s, "20240401"},    // 00:00:01 CEST
      {utc(10, 27, 0, 30), "20241027"},        // 02:30 CEST
      {utc(10, 27, 1, 30), "20241027"},        // 02:30 CET, the hour again
      {utc(10, 27, 22, 59) + 59s, "20241027"}, // 23:59:59 CET, 25 hours after midnight
      {utc(10, 27, 23, 0) + 1s, "20241028"},   // 00:00:01 CET
  };
  LogDir d;
  auto w = d.writer();
  std::map<std::string, std::string> want;
  for (size_t i = 0; i < std::size(steps); ++i) {
    d.clock.now = steps[i].at;
    const std::string line = std::to_string(i) + "\n";
    expectWritten(w->write(line), line);
    EXPECT_EQ(linkTarget(d.logpath), d.rotated(steps[i].date)) << i;
    // Several steps share a date, and their lines must gather in one file: steps 1 to 4 make
    // "1\n2\n3\n4\n" for 31 March.
    want[steps[i].date] += line;
  }
  for (const auto& [date, text] : want) EXPECT_EQ(readFile(d.rotated(date)), text) << date;
}

// The cutoff is the maximum age before now, however many hours the
// calendar days in between had.
TEST(Rotate, MaxAgeCountsHoursAcrossTheShortDay) {
  ZoneGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  LogDir d;
  d.clock.now = local(2024, 4, 1, 0, 0, 1);  // CEST; three calendar days back is 71 hours
  // The dates in the names do not decide; the modification times set below do.
  const std::string kept = d.rotated("20240328"), removed = d.rotated("20240327");
  writeFile(kept, "k\n");
  writeFile(removed, "r\n");
  // One second inside the limit. Were the cutoff taken as three calendar days back, 29 March
  // 00:00:01, this file would be removed.
  setMtime(kept, d.clock.now - 72h + 1s);  // 28 March 23:00:02 CET
  // Exactly 72 hours old, and an age equal to the limit is removed.
  setMtime(removed, d.clock.now - 72h);
  auto w = d.writer(72h);
  expectWritten(w->write("x\n"), "x\n");
  w->waitForPurge();
  EXPECT_TRUE(exists(kept));
  EXPECT_FALSE(exists(removed));
}

// A look after someone removed or renamed the writer's file or its link:
// the file is made again at its name and the link leads to it again, before
// the next line; with nothing changed the look changes nothing.
TEST(Rotate, LookReopensALostFileAndRepairsALostLink) {
  ZoneGuard tz("UTC0");
  struct Case {
    const char* what;
    // Gets the dated file and the link, and spoils one of them behind the writer's back.
    std::function<void(const std::string& file, const std::string& link)> fault;
    const char* left;  // the file's text after the look and one more line
  } cases[] = {
      {"file removed", [](auto& file, auto&) { ASSERT_EQ(unlink(file.c_str()), 0); }, "b\n"},
      {"file renamed", [](auto& file, auto&) { ASSERT_EQ(rename(file.c_str(), (file + ".1").c_str()), 0); }, "b\n"},
      {"link removed", [](auto&, auto& link) { ASSERT_EQ(unlink(link.c_str()), 0); }, "a\nb\n"},
      {"link renamed", [](auto&, auto& link) { ASSERT_EQ(rename(link.c_str(), (link + ".1").c_str()), 0); }, "a\nb\n"},
      {"nothing", [](auto&, auto&) {}, "a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogDir d;
    d.clock.now = local(2024, 3, 10, 9, 0, 0);
    const std::string file = d.rotated("20240310");
    auto w = d.writer();
    expectWritten(w->write("a\n"), "a\n");
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    c.fault(file, d.logpath);

    CaptureFd err(2);
    // The clock stands still, so no rotation is due and any repair is the look's own work. It is
    // checked before the next write.
    w->keepNamed(logger::Reopen::IfMoved);
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(linkTarget(d.logpath), file);
    expectWritten(w->write("b\n"), "b\n");
    EXPECT_EQ(readFile(file), c.left);
    // The renamed file keeps "a" alone: the writer has let go of it and does not follow it to its
    // new name.
    if (exists(file + ".1")) EXPECT_EQ(readFile(file + ".1"), "a\n");
    EXPECT_EQ(err.text(), "");
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // The expected text tells the cases apart: "a\nb\n" means the file was never lost and must be
    // the same inode, "b\n" means a new one was made.
    EXPECT_EQ(after.st_ino == before.st_ino, std::string(c.left) == "a\nb\n") << "reopened only when lost";
  }
}

// A link that cannot be renewed is said once, not at every look, until it
// could be renewed again.
TEST(Rotate, LookSaysOnceThatTheLinkCannotBeRepaired) {
  ZoneGuard tz("UTC0");
  LogDir d;
  d.clock.now = local(2024, 3, 10, 9, 0, 0);
  const std::string file = d.rotated("20240310");
  auto w = d.writer();
  expectWritten(w->write("a\n"), "a\n");
  ASSERT_EQ(unlink(d.logpath.c_str()), 0);
  ASSERT_EQ(mkdir(d.logpath.c_str(), 0755), 0);

  CaptureFd err(2);
  // The first look fails at the rename and leaves its temporary link behind. Whatever stops the
  // later looks, they add no message.
  for (int i = 0; i < 3; ++i) w->keepNamed(logger::Reopen::IfMoved);
  const std::string once = "failed to rotate: failed to rename new symlink: rename " + file + "_symlink " + d.logpath +
                           ": " + error::errnoText(EISDIR) + "\n";
  EXPECT_EQ(err.text(), once);

  // Mended by hand, the next look renews the link; broken again, it is said again.
  ASSERT_EQ(rmdir(d.logpath.c_str()), 0);
  // The temporary link left by the failed look has to go too, or making it again would fail with
  // EEXIST.
  ASSERT_EQ(unlink((file + "_symlink").c_str()), 0);
  w->keepNamed(logger::Reopen::IfMoved);
  EXPECT_EQ(linkTarget(d.logpath), file);
  ASSERT_EQ(unlink(d.logpath.c_str()), 0);
  ASSERT_EQ(mkdir(d.logpath.c_str(), 0755), 0);
  w->keepNamed(logger::Reopen::IfMoved);
  // The successful look in between makes the writer speak again, so the same text stands there
  // twice.
  EXPECT_EQ(err.text(), once + once);
}

// A line cut short (here by the file size limit, as by a full disk) leaves
// the next line on a line of its own, in this writer's file and in another
// output's file shared through the same count.
TEST(Rotate, LineAfterATornLineStartsAFreshLine) {
  ZoneGuard tz("UTC0");
  LogDir d;
  d.clock.now = local(2024, 3, 10, 9, 0, 0);
  const std::string file = d.rotated("20240310");
  // Handed to both outputs, so that each can learn that the other left a line unfinished.
  auto torn = std::make_shared<logger::TornLines>();
  auto w = makeWriter(d.logpath + ".%Y%m%d.log", {d.logpath, 0ns, 24h, d.clock.fn(), nullptr, torn});
  // In a child: the limit is the process's.
  auto child = [&] {
    // By default this signal would end the process; ignored, it lets the write come back short or
    // with an error.
    signal(SIGXFSZ, SIG_IGN);
    w->write("whole\n");
    // Only the soft limit is 8 bytes. The hard one stays unlimited so that the soft one can be
    // raised again.
    rlimit small{8, RLIM_INFINITY}, more{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &small);
    logger::WriteResult r = w->write("cut short\n");
    // "whole\n" takes 6 of the 8 bytes, which leaves room for "cu". A short write reports both the
    // count and an error.
    if (r.written != 2 || !r.err) _exit(10);
    // The file is at its limit, so not one byte fits.
    if (w->write("lost\n").written != 0) _exit(11);
    setrlimit(RLIMIT_FSIZE, &more);
    // "next\n" has 5 bytes; the sixth is the newline put in front to end the torn line, and it is
    // counted too.
    if (w->write("next\n").written != 6) _exit(12);
    // The other output tears the file's last line; this one ends it.
    logger::LineWriter other(torn);
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // The file holds 14 bytes by now, so a limit of 17 lets "oth" through.
    small.rlim_cur = rlim_t(lseek(fd, 0, SEEK_END)) + 3;
    setrlimit(RLIMIT_FSIZE, &small);
    if (other.write(fd, "other\n", file).written != 3) _exit(13);
    setrlimit(RLIMIT_FSIZE, &more);
    w->write("last\n");
    // Leaves without running destructors, so the child does not remove the directory the parent
    // still reads. The other exit codes tell which step failed.
    _exit(0);
  };
  // The "fast" style forks and runs the child from this very point, with the same directory. The
  // "threadsafe" style would run the test again from the start, in a directory the parent does not
  // know.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile(file), "whole\ncu\nnext\noth\nlast\n");
}
