#pragma once

#include "tools/es-standin/controls.h"
#include "tools/es-standin/journal.h"

namespace tools {

enum class SessionEnd { closed, reset };

// Serves the requests of one connection until it ends; reset means the
// socket is to be closed with a reset. Never closes fd itself.
// Runs on the connection's own thread.
SessionEnd serve(int fd, Controls& controls, Journal& journal);

}  // namespace tools
