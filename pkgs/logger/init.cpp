#include "pkgs/logger/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "pkgs/files/files.h"
#include "pkgs/logger/follow.h"
#include "pkgs/logger/logger.h"
#include "pkgs/logger/rotate.h"
#include "pkgs/paths/paths.h"

namespace logger {
namespace {

// Stands in for a rotating writer that could not be created, so every
// routed entry says why it missed the rotated files.
class BrokenWriter final : public Writer {
 public:
  explicit BrokenWriter(error::Error err) : err_(std::move(err)) {}
  WriteResult write(std::string_view) override { return {0, err_, std::nullopt}; }

 private:
  error::Error err_;
};

}  // namespace

Level logLevel(const std::string& loglevel) {
  static constexpr Level kAll[] = {Level::Panic, Level::Fatal, Level::Error, Level::Warning,
                                   Level::Info,  Level::Debug, Level::Trace};
  for (Level l : kAll) {
    if (loglevel == levelName(l)) return l;
  }
  return Level::Info;
}

std::pair<std::string, error::Error> mkDir(const std::string& logfile) {
  std::string abs;
  if (!logfile.empty() && logfile.front() == '/') {
    abs = paths::clean(logfile);
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return {logfile, error::Error("getwd: " + error::errnoText(errno))};
    abs = paths::clean(std::string(cwd) + "/" + logfile);
  }

  std::string dir(paths::dirWithSlash(abs));
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return {abs, {}};
  if (errno != ENOENT) return {abs, error::pathError("stat", dir, errno)};
  return {abs, files::mkdirAll(paths::clean(dir))};
}

error::Error Init(const std::string& logfile, const std::string& loglevel, std::chrono::nanoseconds maxAge) {
  Log.setOutput(STDOUT_FILENO, "/dev/stdout");

  auto [logpath, err] = mkDir(logfile);
  if (err) {
    Log.Errorf("创建目录失败, err:%v\n", err);
    // The same in English, and what it means for the rest of the run.
    Log.Errorf("creating the log directory failed: %v; the log goes to standard output as text, at level info", err);
    return err;
  }

  Log.setForm(Form::JSON);
  Log.setLevel(logLevel(loglevel));

  // The creation error is not fatal: the hook then reports it on stderr.
  auto nameChanges = std::make_shared<NameChanges>();
  auto tornLines = std::make_shared<TornLines>();
  std::shared_ptr<Writer> rotated;
  std::unique_ptr<RotatingWriter> rw;
  RotateOptions opts;
  opts.linkName = logpath;
  opts.maxAge = maxAge;
  opts.period = std::chrono::hours(24);
  opts.nameChanges = nameChanges;
  opts.tornLines = tornLines;
  if (error::Error werr = RotatingWriter::create(logpath + ".%Y%m%d.log", std::move(opts), rw)) {
    rotated = std::make_shared<BrokenWriter>(std::move(werr));
  } else {
    rotated = std::move(rw);
  }
  WriterMap writers;
  for (Level l : {Level::Info, Level::Fatal, Level::Debug, Level::Warning, Level::Error, Level::Panic}) {
    writers[static_cast<size_t>(l)] = rotated;
  }
  Log.addHook(std::make_unique<LevelHook>(std::move(writers)));

  // The logger reopens the log path whenever the link moves away from the
  // file opened here, so the main output never writes into a nameless file.
  files::Fd fd = openLogFile(logpath);
  error::Error openErr;
  if (fd) Log.setFileOutput(std::move(fd), logpath, std::move(nameChanges), std::move(tornLines));
  else
    openErr = error::pathError("open", logpath, errno);
  // The rotated files are looked after even when the log file cannot be
  // opened.
  if (error::Error werr = Log.watchFiles()) return openErr ? openErr : werr;
  return openErr;
}

}  // namespace logger
