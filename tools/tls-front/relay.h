#pragma once

#include <openssl/ssl.h>

namespace tools {

// Relays bytes between a TLS session whose handshake is done and a plain
// socket until either side ends; returns then. Both descriptors must be
// non-blocking. Runs on the connection's own thread.
void relay(SSL* tls, int tlsFd, int plainFd);

}  // namespace tools
