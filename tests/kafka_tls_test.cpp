// The group client's security settings, and TLS on the wire: librdkafka's
// mock cluster speaks plain Kafka only, so a TLS listener in front of it
// takes the client's bootstrap connection. The mock advertises its own
// plain port, so only what the bootstrap connection carries (the client's
// first metadata) goes through TLS here; SASL is refused by the mock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkgs/kafka/dead_letter.h"
#include "pkgs/kafka/group.h"
#include "pkgs/kafka/settings.h"
#include "tests/support/certs.h"
#include "tools/kafka-local/mock_cluster.h"
#include "tools/tls-front/tls_front.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

Settings pairs(const std::vector<kafka::Setting>& settings) {
  Settings out;
  for (const auto& s : settings) out.emplace_back(s.name, s.value);
  return out;
}

std::uint16_t portOf(const std::string& bootstrap) {
  return std::uint16_t(std::stoi(bootstrap.substr(bootstrap.rfind(':') + 1)));
}

const TestCerts& certs() {
  static const TestCerts* c = new TestCerts();
  return *c;
}

}  // namespace

TEST(KafkaSecurity, KeysMapOntoLibrdkafkaProperties) {
  EXPECT_EQ(pairs(kafka::securitySettings({})), (Settings{{"security.protocol", "plaintext"}}));
  kafka::Security all{"sasl_ssl", "SCRAM-SHA-512", "alice", "pa55w0rd", "/ca.pem", "/c.pem", "/c.key"};
  const Settings want = {
      {"security.protocol", "sasl_ssl"},      {"sasl.mechanisms", "SCRAM-SHA-512"},
      {"sasl.username", "alice"},             {"sasl.password", "pa55w0rd"},
      {"ssl.ca.location", "/ca.pem"},         {"ssl.certificate.location", "/c.pem"},
      {"ssl.key.location", "/c.key"},
  };
  EXPECT_EQ(pairs(kafka::securitySettings(all)), want);

  // Both clients carry them, after their own settings, and nothing else
  // names a security property.
  kafka::Config config;
  config.security = all;
  for (const Settings& got : {pairs(kafka::groupSettings({"b:9092"}, "g", config)),
                              pairs(kafka::deadLetterSettings({"b:9092"}, all))}) {
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(Settings(got.end() - long(want.size()), got.end()), want);
    for (auto it = got.begin(); it != got.end() - long(want.size()); ++it)
      for (const char* prefix : {"security.", "sasl.", "ssl."}) EXPECT_FALSE(it->first.starts_with(prefix)) << it->first;
  }
  // Without any, both stay plaintext as before.
  EXPECT_EQ(pairs(kafka::groupSettings({"b:9092"}, "g", {})).back(), (std::pair<std::string, std::string>{
                                                                          "security.protocol", "plaintext"}));
  EXPECT_EQ(pairs(kafka::deadLetterSettings({"b:9092"})).back(),
            (std::pair<std::string, std::string>{"security.protocol", "plaintext"}));
}

TEST(KafkaSecurity, RefusedValuesFailWithLibrdkafkasTextAndNeverThePassword) {
  struct Case {
    kafka::Security security;
    std::string want;  // a part of the error
  } cases[] = {
      {{.protocol = "tls"}, "kafka: security.protocol: Invalid value \"tls\" for configuration property"},
      {{.protocol = "sasl_ssl", .mechanism = "MD5"}, "kafka: Unsupported SASL mechanism: MD5"},
      {{.protocol = "ssl", .caFile = "/nonexistent/ca.pem"}, "ssl.ca.location"},
      {{.protocol = "ssl", .certFile = "/nonexistent/c.pem", .keyFile = "/nonexistent/c.key"}, "ssl"},
  };
  for (auto& c : cases) {
    c.security.username = "alice";
    c.security.password = "pa55w0rd";
    kafka::Config config;
    config.security = c.security;
    std::unique_ptr<kafka::GroupClient> client;
    Error err = kafka::GroupClient::create({"127.0.0.1:1"}, "g", config, client);
    EXPECT_THAT(err.msg, HasSubstr(c.want)) << c.security.protocol;
    EXPECT_THAT(err.msg, Not(HasSubstr("pa55w0rd")));
    std::unique_ptr<kafka::DeadLetterProducer> producer;
    Error dead = kafka::DeadLetterProducer::create({"127.0.0.1:1"}, "dead", producer, c.security);
    EXPECT_THAT(dead.msg, HasSubstr(c.want)) << c.security.protocol;
    EXPECT_THAT(dead.msg, Not(HasSubstr("pa55w0rd")));
  }
}

// Waking the broker threads sets SASL credentials: they must stay the ones
// the client was made with, or its next authentication fails.
TEST(KafkaSecurity, WakingTheBrokersKeepsTheCredentials) {
  kafka::ConfPtr conf;
  kafka::Security sasl{.protocol = "sasl_plaintext", .mechanism = "PLAIN", .username = "alice", .password = "pa55w0rd"};
  ASSERT_FALSE(kafka::makeConf(kafka::deadLetterSettings({"127.0.0.1:1"}, sasl), conf));
  char reason[512];
  kafka::HandlePtr rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), reason, sizeof reason));
  ASSERT_TRUE(rk) << reason;
  conf.release();
  kafka::wakeBrokers(rk.get());
  auto get = [&](const char* name) {
    char buf[64];
    size_t size = sizeof buf;
    EXPECT_EQ(rd_kafka_conf_get(rd_kafka_conf(rk.get()), name, buf, &size), RD_KAFKA_CONF_OK);
    return std::string(buf);
  };
  EXPECT_EQ(get("sasl.username"), "alice");
  EXPECT_EQ(get("sasl.password"), "pa55w0rd");
  EXPECT_EQ(kafka::withoutPassword(rd_kafka_conf(rk.get()), "as alice:pa55w0rd"), "as alice:xxxxx");
}

TEST(KafkaTls, HandshakeWithTheBootstrapBroker) {
  tools::MockCluster cluster;
  const std::uint16_t plain = portOf(cluster.bootstrap());
  tools::TlsFront server({certs() / "server.pem", certs() / "server.key", "", plain});
  tools::TlsFront wrongHost({certs() / "wronghost.pem", certs() / "wronghost.key", "", plain});
  tools::TlsFront wantsClientCert({certs() / "server.pem", certs() / "server.key", certs() / "ca.pem", plain});
  auto at = [](const tools::TlsFront& f, const char* host = "localhost") {
    return std::string(host) + ":" + std::to_string(f.port());
  };
  const kafka::Security trusted{.protocol = "ssl", .caFile = certs() / "ca.pem"};
  kafka::Security withCert = trusted;
  withCert.certFile = certs() / "client.pem";
  withCert.keyFile = certs() / "client.key";
  struct Case {
    const char* what;
    std::string broker;
    kafka::Security security;
    bool works;
    std::string says;  // a pattern in the error, librdkafka's words after ours
  } cases[] = {
      {"trusted CA, name in the certificate", at(server), trusted, true, ""},
      {"trusted CA, address in the certificate", at(server, "127.0.0.1"), trusted, true, ""},
      {"client certificate asked for and given", at(wantsClientCert), withCert, true, ""},
      {"a CA that signed nothing here", at(server), {.protocol = "ssl", .caFile = certs() / "other-ca.pem"}, false,
       "out of available brokers.*: ssl://localhost:[0-9]+/bootstrap: .*certificate verify failed"},
      {"a name the certificate does not hold", at(wrongHost), trusted, false, "certificate verify failed"},
      {"client certificate asked for, none given", at(wantsClientCert), trusted, false,
       "certificate required|Receive failed|Disconnected"},
      // A plaintext client says nothing more than before.
      {"plaintext to the TLS listener", at(server), {}, false, "reachable\\?\\)$"},
  };
  for (const auto& c : cases) {
    const std::uint64_t failedBefore = server.failedHandshakes() + wrongHost.failedHandshakes() +
                                       wantsClientCert.failedHandshakes();
    kafka::Config config;
    config.security = c.security;
    std::unique_ptr<kafka::GroupClient> client;
    Error err = kafka::GroupClient::create({c.broker}, "g", config, client);
    EXPECT_EQ(!err, c.works) << c.what << ": " << err.msg;
    EXPECT_THAT(err.msg, ::testing::ContainsRegex(c.says)) << c.what;
    const std::uint64_t failed = server.failedHandshakes() + wrongHost.failedHandshakes() +
                                 wantsClientCert.failedHandshakes() - failedBefore;
    // A refusal happens at the handshake, not later.
    if (c.works) {
      EXPECT_EQ(failed, 0u) << c.what;
    } else {
      EXPECT_GT(failed, 0u) << c.what;
    }
    if (client) client->close();
  }
}

TEST(KafkaSasl, RefusedByTheMockWithoutShowingThePassword) {
  tools::MockCluster cluster;
  std::vector<std::string> warnings;
  kafka::Config config;
  config.security = {.protocol = "sasl_plaintext", .mechanism = "PLAIN", .username = "alice", .password = "pa55w0rd"};
  config.warn = [&](const std::string& text) { warnings.push_back(text); };
  std::unique_ptr<kafka::GroupClient> client;
  Error err = kafka::GroupClient::create({cluster.bootstrap()}, "g", config, client);
  // The client did ask for SASL: the mock cannot answer it.
  EXPECT_THAT(err.msg, HasSubstr("SASL"));
  EXPECT_THAT(err.msg, Not(HasSubstr("pa55w0rd")));
  for (const auto& w : warnings) EXPECT_THAT(w, Not(HasSubstr("pa55w0rd")));
}
