#pragma once

// Certificates made for one test by the openssl command line in a
// directory of its own, removed with the test: no key material lives in
// the repository.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/tempdir.h"

class TestCerts {
 public:
  // ca.pem signs server.pem (localhost and 127.0.0.1), expired.pem (the
  // same names, expired yesterday), wronghost.pem (other.example only) and
  // client.pem; other-ca.pem signs nothing here. Each certificate's key is
  // beside it (.key).
  TestCerts() {
    run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=veldrin-test-ca"
        " -keyout ca.key -out ca.pem");
    run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=other-ca"
        " -keyout other-ca.key -out other-ca.pem");
    sign("server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    sign("expired", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1", -1);
    sign("wronghost", "other.example", "subjectAltName=DNS:other.example");
    sign("client", "veldrin", "extendedKeyUsage=clientAuth");
  }

  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  void run(const std::string& args) {
    std::string cmd = "cd '" + dir_.path() + "' && openssl " + args + " >>openssl.log 2>&1";
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("openssl " + args + " failed: " + readFile(dir_ / "openssl.log"));
  }
  void sign(const std::string& name, const std::string& cn, const std::string& ext, int days = 2) {
    writeFile(dir_ / (name + ".ext"), ext + "\n");
    run("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + cn + " -keyout " + name +
        ".key -out " + name + ".csr");
    run("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " + std::to_string(days) + " -extfile " + name +
        ".ext -out " + name + ".pem");
  }

  TempDir dir_;
};
