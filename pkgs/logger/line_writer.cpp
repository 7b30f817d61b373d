#include "pkgs/logger/line_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "pkgs/files/fd.h"
#include "pkgs/files/files.h"

namespace logger {
namespace {

// Whether the file open at fd ends inside a line. The outputs open their
// files for writing only; the descriptor's /proc entry reads them. When the
// file cannot be read (a pipe), a torn line is assumed.
bool endsMidLine(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (st.st_size == 0) return false;
  files::Fd reader(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  char last = 0;
  if (!reader || ::pread(reader.get(), &last, 1, st.st_size - 1) != 1) return true;
  return last != '\n';
}

}  // namespace

LineWriter::LineWriter(std::shared_ptr<TornLines> torn)
    : torn_(torn ? std::move(torn) : std::make_shared<TornLines>()), seen_(torn_->count()) {}

WriteResult LineWriter::write(int fd, std::string_view line, std::string_view name) {
  const uint64_t tears = torn_->count();
  std::string_view data = line;
  if (tears != seen_ && endsMidLine(fd)) {
    buf_.assign("\n").append(line);
    data = buf_;
  }
  WriteResult r;
  r.err = files::writeAll(fd, data, name, &r.written);
  // Nothing written leaves the check for the next line.
  if (r.written > 0) {
    seen_ = tears;
    if (data[r.written - 1] != '\n') torn_->note();
  }
  return r;
}

}  // namespace logger
