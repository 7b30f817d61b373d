#pragma once

// How the clients reach secured brokers: TLS, SASL, or both. Empty fields
// leave librdkafka's defaults (plaintext, no SASL, the system's CA store).

#include <string>

namespace kafka {

struct Security {
  std::string protocol{};   // plaintext (also when empty), ssl, sasl_plaintext, sasl_ssl
  std::string mechanism{};  // PLAIN, SCRAM-SHA-256, SCRAM-SHA-512
  std::string username{};
  std::string password{};   // never in a text the service writes
  std::string caFile{};     // PEM bundle that signed the brokers' certificates
  std::string certFile{};   // client certificate, with keyFile
  std::string keyFile{};
};

}  // namespace kafka
