#include "pkgs/logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkgs/files/files.h"
#include "pkgs/logger/pattern.h"
#include "pkgs/logger/purge.h"
#include "pkgs/paths/paths.h"
#include "pkgs/text/format.h"
#include "pkgs/time/local.h"

namespace logger {

using files::Fd;

namespace {

// "op from to: reason", the form of a failed call on two paths.
error::Error linkError(std::string_view op, const std::string& from, const std::string& to, int errnum) {
  return error::Error(std::string(op) + " " + from + " " + to + ": " + error::errnoText(errnum));
}

// One write(2), so the line is not torn by other writers of fd 2.
void reportFailure(std::string_view what, const error::Error& err) {
  std::string line = std::string(what) + ": " + err.msg + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere left to report it.
  }
}

// Whether path names the file open at fd; when fd cannot be read there is
// nothing to go by, and it does.
bool names(const std::string& path, int fd) {
  struct stat open {}, named {};
  if (fstat(fd, &open) != 0) return true;
  return stat(path.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

error::Error RotatingWriter::create(const std::string& pattern, RotateOptions opts,
                                    std::unique_ptr<RotatingWriter>& out) {
  if (error::Error err = validatePattern(pattern)) return err;
  if (!opts.clock) opts.clock = std::chrono::system_clock::now;
  out.reset(new RotatingWriter(pattern, std::move(opts)));
  return error::Error();
}

RotatingWriter::RotatingWriter(std::string pattern, RotateOptions opts)
    : pattern_(std::move(pattern)), purgePattern_(purgePattern(pattern_)), opts_(std::move(opts)),
      lines_(opts_.tornLines) {}

RotatingWriter::~RotatingWriter() {
  if (purger_.joinable()) purger_.join();
}

void RotatingWriter::waitForPurge() {
  threads::MutexLock lock(mu_);
  if (purger_.joinable()) purger_.join();
}

std::string RotatingWriter::currentFileName() const {
  return formatPattern(pattern_, periodStart(timefmt::localTime(opts_.clock()), opts_.period));
}

WriteResult RotatingWriter::write(std::string_view line) {
  threads::MutexLock lock(mu_);
  std::string name = currentFileName();
  if (!file_ || name != currentName_) {
    if (error::Error err = openNew(name)) {
      return {0, error::Error("failed to acquire target file: " + err.msg), std::nullopt};
    }
  }
  WriteResult r = lines_.write(file_.get(), line, currentName_);
  if (r.written > 0) r.into = fileId_;
  return r;
}

void RotatingWriter::keepNamed(Reopen how) {
  threads::MutexLock lock(mu_);
  if (!file_) return;  // the next line opens and links its file
  if (how == Reopen::Always || !names(currentName_, file_.get())) {
    // Opening the file again renews the link as well.
    error::Error err = openNew(currentName_);
    if (err && !reopenReported_) reportFailure("failed to reopen", err);
    reopenReported_ = bool(err);
    return;
  }
  if (opts_.linkName.empty() || names(opts_.linkName, file_.get())) return;
  error::Error err = rotate(currentName_);
  if (err && !relinkFailed_) reportFailure("failed to rotate", err);
  relinkFailed_ = bool(err);
}

// On failure the previous file stays current, so the
// next line tries again.
error::Error RotatingWriter::openNew(const std::string& name) {
  std::string dir = paths::clean(paths::dirWithSlash(name));
  if (error::Error err = files::mkdirAll(dir)) {
    return error::Error(text::format("failed to create directory %s", dir) + ": " + err.msg);
  }
  Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) {
    return error::Error(
        text::format("failed to open file %s: %s", pattern_, error::pathError("open", name, errno).msg));
  }
  error::Error err = rotate(name);
  if (err) reportFailure("failed to rotate", err);
  relinkFailed_ = bool(err);
  file_ = std::move(fd);
  fileId_ = fileIdOf(file_.get());
  currentName_ = name;
  return error::Error();
}

// Moves the link to name and starts the purge.
error::Error RotatingWriter::rotate(const std::string& name) {
  // The lock file keeps two processes from rotating to the same file at
  // once; it goes again however the rotation ends.
  struct LockFile {
    std::string path;
    Fd fd;
    ~LockFile() {
      if (!fd) return;
      fd.reset();
      ::unlink(path.c_str());
    }
  } lock{name + "_lock", Fd()};
  lock.fd = Fd(::open(lock.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!lock.fd) return error::pathError("open", lock.path, errno);

  if (!opts_.linkName.empty()) {
    std::string tmpLink = name + "_symlink";
    if (::symlink(name.c_str(), tmpLink.c_str()) != 0) {
      return error::Error("failed to create new symlink: " + linkError("symlink", name, tmpLink, errno).msg);
    }
    if (::rename(tmpLink.c_str(), opts_.linkName.c_str()) != 0) {
      return error::Error("failed to rename new symlink: " + linkError("rename", tmpLink, opts_.linkName, errno).msg);
    }
    if (opts_.nameChanges) opts_.nameChanges->note();
  }

  std::vector<PurgeCandidate> candidates;
  if (error::Error err = listPurgeCandidates(purgePattern_, candidates)) return err;
  auto cutoff = opts_.clock() - retention(opts_.maxAge);
  std::vector<std::string> expired = expiredPaths(candidates, cutoff);
  if (expired.empty()) return error::Error();
  if (purger_.joinable()) purger_.join();
  purger_ = std::thread([paths = std::move(expired), changes = opts_.nameChanges] {
    removePaths(paths);
    if (changes) changes->note();
  });
  return error::Error();
}

}  // namespace logger
