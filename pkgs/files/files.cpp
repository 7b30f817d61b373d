/*
 * Creates directory trees and writes whole buffers with plain POSIX calls, turning errno into an
 * error that carries the path or name.
 */
#include "pkgs/files/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkgs/paths/paths.h"

namespace files {

error::Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return error::pathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = paths::clean(paths::dirWithSlash(dir));
  // Ends the recursion at the root, at the current directory, or where cleaning no longer shortens
  // the path.
  if (parent != dir && parent != "." && parent != "/") {
    if (error::Error err = mkdirAll(parent)) return err;
  }
  if (mkdir(dir.c_str(), 0755) != 0) {
    // Saved first, because lstat may overwrite errno.
    int e = errno;
    // Someone else may have made it meanwhile.
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return error::pathError("mkdir", dir, e);
  }
  return {};
}

error::Error writeAll(int fd, std::string_view data, std::string_view name, size_t* written) {
  size_t done = 0;
  error::Error err;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // Interrupted before any byte went out, so the same rest is tried again.
      if (errno == EINTR) continue;
      err = error::pathError("write", name, errno);
      break;
    }
    done += size_t(n);
  }
  if (written) *written = done;
  return err;
}

}  // namespace files
