#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

// Sends everything written to a descriptor (1 or 2) into a temporary file
// while in scope; text() reads what arrived so far.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/veldrin-capture-XXXXXX";
    file_ = mkstemp(tmpl);
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    unlink(tmpl);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~CaptureFd() {
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(file_, buf, sizeof buf, off)) > 0) {
      out.append(buf, size_t(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_, file_, saved_;
};
