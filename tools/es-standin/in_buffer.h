#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace tools {

// Bytes received on a connection and not yet used. Grows only when one
// request does not fit.
class InBuffer {
 public:
  std::string_view pending() const { return {data_.data() + begin_, end_ - begin_}; }

  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Receives what the socket has (waiting for at least one byte): the byte
  // count, 0 at the end of the stream, -1 on an error.
  ssize_t fill(int fd) {
    if (end_ == data_.size()) {
      if (begin_ > 0) {
        std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else {
        data_.resize(data_.size() * 2);
      }
    }
    ssize_t n;
    do {
      n = ::recv(fd, data_.data() + end_, data_.size() - end_, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) end_ += size_t(n);
    return n;
  }

 private:
  std::string data_ = std::string(16 * 1024, '\0');
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace tools
