// The group client's security settings, and TLS on the wire: librdkafka's
// mock cluster speaks plain Kafka only, so a TLS listener in front of it
// takes the client's connections. The mock advertises its own plain port;
// a session test leads librdkafka's connections to that port to the TLS
// listener instead (see connect below), so that the whole session goes
// through TLS. SASL is refused by the mock.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "pkgs/kafka/dead_letter.h"
#include "pkgs/kafka/group.h"
#include "pkgs/kafka/settings.h"
#include "tests/support/certs.h"
#include "tests/support/read_topic.h"
#include "tests/support/wait.h"
#include "tools/kafka-local/mock_cluster.h"
#include "tools/tls-front/tls_front.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// While set, connections that librdkafka's own threads ("rdk:...") open to
// 127.0.0.1:from go to 127.0.0.1:to.
std::atomic<std::uint16_t> redirectFrom{0};
std::atomic<std::uint16_t> redirectTo{0};

bool onLibrdkafkaThread() {
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::strncmp(name, "rdk:", 4) == 0;
}

}  // namespace

// Takes the place of libc's connect for the whole test program, librdkafka
// included; only a redirect that is set changes anything.
extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  const std::uint16_t from = redirectFrom.load();
  if (from != 0 && addr && addr->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in)) &&
      onLibrdkafkaThread()) {
    sockaddr_in to;
    std::memcpy(&to, addr, sizeof to);
    if (ntohs(to.sin_port) == from && ntohl(to.sin_addr.s_addr) == INADDR_LOOPBACK) {
      to.sin_port = htons(redirectTo.load());
      return real(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  return real(fd, addr, len);
}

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
    error::Error err = kafka::GroupClient::create({"127.0.0.1:1"}, "g", config, client);
    EXPECT_THAT(err.msg, HasSubstr(c.want)) << c.security.protocol;
    EXPECT_THAT(err.msg, Not(HasSubstr("pa55w0rd")));
    std::unique_ptr<kafka::DeadLetterProducer> producer;
    error::Error dead = kafka::DeadLetterProducer::create({"127.0.0.1:1"}, "dead", producer, c.security);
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
  kafka::HandlePtr rk;
  ASSERT_FALSE(kafka::newClient(RD_KAFKA_PRODUCER, std::move(conf), rk));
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
    error::Error err = kafka::GroupClient::create({c.broker}, "g", config, client);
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
    // Only the handshake is under test; the close just frees the client.
    if (client) (void)client->close();
  }
}

TEST(KafkaSasl, RefusedByTheMockWithoutShowingThePassword) {
  tools::MockCluster cluster;
  std::vector<std::string> warnings;
  kafka::Config config;
  config.security = {.protocol = "sasl_plaintext", .mechanism = "PLAIN", .username = "alice", .password = "pa55w0rd"};
  config.warn = [&](const std::string& text) { warnings.push_back(text); };
  std::unique_ptr<kafka::GroupClient> client;
  error::Error err = kafka::GroupClient::create({cluster.bootstrap()}, "g", config, client);
  // The client did ask for SASL: the mock cannot answer it.
  EXPECT_THAT(err.msg, HasSubstr("SASL"));
  EXPECT_THAT(err.msg, Not(HasSubstr("pa55w0rd")));
  for (const auto& w : warnings) EXPECT_THAT(w, Not(HasSubstr("pa55w0rd")));
}

namespace {

// Takes every message of its claims and marks it; counts them.
class Counter : public kafka::Handler {
 public:
  error::Error Setup(kafka::Session&) override { return {}; }
  error::Error Cleanup(kafka::Session&) override { return {}; }
  error::Error ConsumeClaim(kafka::Session& s, kafka::Claim& c) override {
    while (auto m = c.next()) {
      s.MarkMessage(*m, "");
      seen.fetch_add(1);
    }
    return {};
  }
  std::atomic<int> seen{0};
};

}  // namespace

// The group session and the dead-letter producer, every connection over
// TLS with the CA trusted, none in the clear.
TEST(KafkaTls, AWholeSessionAndDeadLettersOverTls) {
  tools::MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 2));
  ASSERT_FALSE(cluster.createTopic("dead", 1));
  std::vector<tools::Record> records(20);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].value = "v" + std::to_string(i);
    records[i].partition = int32_t(i % 2);
  }
  ASSERT_FALSE(cluster.produce("logs", records));

  const std::uint16_t plain = portOf(cluster.bootstrap());
  tools::TlsFront front({certs() / "server.pem", certs() / "server.key", certs() / "ca.pem", plain});
  redirectTo = front.port();
  redirectFrom = plain;
  const kafka::Security tls{.protocol = "ssl",
                            .caFile = certs() / "ca.pem",
                            .certFile = certs() / "client.pem",
                            .keyFile = certs() / "client.key"};
  const std::vector<std::string> brokers{"localhost:" + std::to_string(front.port())};
  {
    kafka::Config config;
    config.initial = kafka::InitialOffset::Oldest;
    config.security = tls;
    std::unique_ptr<kafka::GroupClient> client;
    error::Error err = kafka::GroupClient::create(brokers, "g", config, client);
    ASSERT_FALSE(err) << err.msg;
    Counter counter;
    kafka::Scope scope;
    error::Error consumed;
    std::thread loop([&] { consumed = client->consume(scope, {"logs"}, counter); });
    EXPECT_TRUE(waitUntil([&] { return counter.seen.load() >= 20; }, std::chrono::seconds(60)));
    scope.cancel();
    loop.join();
    EXPECT_FALSE(consumed) << consumed.msg;
    EXPECT_FALSE(client->close());

    std::unique_ptr<kafka::DeadLetterProducer> producer;
    ASSERT_FALSE(kafka::DeadLetterProducer::create(brokers, "dead", producer, tls));
    std::atomic<int> acked{0};
    kafka::DeadLetter d;
    d.value = "x";
    d.topic = "logs";
    ASSERT_FALSE(producer->produce(d, [&](const error::Error& refused) {
      if (!refused) acked.fetch_add(1);
    }));
    EXPECT_TRUE(waitUntil([&] { return acked.load() == 1; }, std::chrono::seconds(60)));
  }
  redirectFrom = 0;
  EXPECT_EQ(front.failedHandshakes(), 0u);
  // What the group committed, read in the clear: the session really ran.
  std::vector<int64_t> committed;
  ASSERT_FALSE(cluster.committed("g", "logs", 2, committed));
  EXPECT_EQ(committed, (std::vector<int64_t>{10, 10}));
  EXPECT_EQ(readBack(cluster, "dead", 1).at(0).value, "x");
}
