#include "pkgs/es/tls_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkgs/files/fd.h"
#include "pkgs/text/format.h"

namespace es {
namespace {

// Opened and one byte read, so that a directory or an unreadable file is
// told at start rather than at the first handshake.
error::Error readable(const char* key, const std::string& path) {
  if (path.empty()) return {};
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char byte;
  ssize_t n = fd ? ::read(fd.get(), &byte, 1) : -1;
  if (n < 0)
    return error::Error(text::format("es setting %s \"%s\": cannot read: %s", key, path, std::strerror(errno)));
  if (n == 0) return error::Error(text::format("es setting %s \"%s\": the file is empty", key, path));
  return {};
}

}  // namespace

error::Error checkTlsFiles(const TlsFiles& tls) {
  if (error::Error err = readable("ca_file", tls.caFile)) return err;
  if (error::Error err = readable("cert_file", tls.certFile)) return err;
  if (error::Error err = readable("key_file", tls.keyFile)) return err;
  if (tls.certFile.empty() != tls.keyFile.empty())
    return error::Error("es settings cert_file and key_file: give both or neither");
  return {};
}

}  // namespace es
