#pragma once

#include <string>

#include "pkgs/error/error.h"

namespace es {

// What the node's certificate is checked against and what the client
// shows of itself over https; plain http ignores them.
struct TlsFiles {
  std::string caFile{};    // PEM bundle trusted instead of the system's store
  std::string certFile{};  // client certificate, with keyFile
  std::string keyFile{};
  bool verify = true;      // off: neither the certificate nor the host name is checked
};

// Empty when every file given can be read; otherwise names the first
// that cannot, by its configuration key.
error::Error checkTlsFiles(const TlsFiles& tls);

}  // namespace es
