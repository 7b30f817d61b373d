#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "pkgs/error/error.h"

namespace es {

// Compresses request bodies into gzip, one body at a time. The stream is
// set up once and reset per body, and the output buffer only grows, so a
// body costs its compression and nothing else. Used by one thread at a
// time.
class Gzip {
 public:
  // zlib's level 1: on log lines it keeps most of level 6's saving for
  // far less CPU (measured in bench/pipeline's gzip rows).
  static constexpr int kLevel = 1;

  explicit Gzip(int level = kLevel);
  ~Gzip();
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // The body as one gzip member in out, which stays valid until the next
  // call; an error only when zlib has no memory.
  error::Error compress(std::string_view body, std::string_view& out);

 private:
  int level_;
  bool ready_ = false;  // the stream is set up
  z_stream zs_{};
  std::string buf_;
};

}  // namespace es
