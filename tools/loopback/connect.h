#pragma once

// A client's side of loopback: the peers of tools/ and the tests and
// benchmarks that talk to them raw.

#include <cstdint>

#include "pkgs/files/fd.h"

namespace tools {

// A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY set; empty
// when it cannot be had.
files::Fd connectLoopback(std::uint16_t port);

}  // namespace tools
