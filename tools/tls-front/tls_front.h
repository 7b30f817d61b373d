#pragma once

// A TLS listener on 127.0.0.1 in front of a plain one: each accepted
// connection is handshaken with the given certificate, then its bytes are
// relayed both ways to the plain port. Tests put it in front of the
// Elasticsearch stand-in and the local Kafka, which speak plain TCP only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/loopback/acceptor.h"

namespace tools {

struct TlsFrontOptions {
  std::string certFile;      // the listener's certificate chain, PEM
  std::string keyFile;       // its key, PEM
  std::string clientCaFile;  // set: clients must show a certificate this CA signed
  std::uint16_t upstreamPort = 0;  // the plain listener on 127.0.0.1
};

class TlsFront {
 public:
  // Listens on a free port and starts accepting; throws std::runtime_error
  // when the certificate, the key or the port cannot be had.
  explicit TlsFront(TlsFrontOptions options);
  ~TlsFront();  // stop()
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const { return acceptor_->port(); }
  // Handshakes that failed so far (no or untrusted client certificate, a
  // client that gave up).
  std::uint64_t failedHandshakes() const { return failed_.load(); }

  // Closes every connection and joins every thread; a second call does
  // nothing.
  void stop();

 private:
  struct CtxDeleter {
    void operator()(void* ctx) const;
  };

  TlsFrontOptions options_;
  std::unique_ptr<void, CtxDeleter> ctx_;  // SSL_CTX, kept out of this header
  std::atomic<std::uint64_t> failed_{0};
  std::unique_ptr<LoopbackAcceptor> acceptor_;  // last: its thread uses the above
};

}  // namespace tools
