#include "pkgs/logger/follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkgs/files/files.h"

namespace logger {

Follow follow(FileId open, nlink_t links, std::optional<FileId> named, bool openedByName) {
  if (named && *named == open) return Follow::Stay;
  // A file removed with nothing in its place was meant to go: its lines
  // stay with it.
  return links == 0 && openedByName && named ? Follow::ReopenAndCarry : Follow::Reopen;
}

files::Fd openLogFile(const std::string& path) {
  return files::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
}

error::Error copyTail(int from, off_t size, uint64_t n, int to, std::string_view toName) {
  // The output is open for writing only; its descriptor's /proc entry still
  // opens the nameless file for reading.
  const std::string self = "/proc/self/fd/" + std::to_string(from);
  files::Fd reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader) return error::Error("read the log file that lost its name: " + error::errnoText(errno));
  off_t pos = uint64_t(size) > n ? size - off_t(n) : 0;
  char buf[64 * 1024];
  while (pos < size) {
    ssize_t got = ::pread(reader.get(), buf, size_t(std::min<off_t>(size - pos, off_t(sizeof buf))), pos);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return error::Error("read the log file that lost its name: " + error::errnoText(errno));
    if (got == 0) break;
    if (error::Error err = files::writeAll(to, std::string_view(buf, size_t(got)), toName)) return err;
    pos += got;
  }
  return error::Error();
}

}  // namespace logger
