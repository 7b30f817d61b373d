#include "pkgs/kafka/settings.h"

#include "pkgs/text/ascii.h"
#include "pkgs/text/secret.h"

namespace kafka {

namespace {

std::string joinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const std::string& b : brokers) {
    if (!out.empty()) out.push_back(',');
    out.append(b);
  }
  return out;
}

// The value of a property of conf; empty when unset.
std::string property(const rd_kafka_conf_t* conf, const char* name) {
  size_t size = 0;
  if (rd_kafka_conf_get(conf, name, nullptr, &size) != RD_KAFKA_CONF_OK || size == 0) return "";
  std::string value(size, '\0');
  if (rd_kafka_conf_get(conf, name, value.data(), &size) != RD_KAFKA_CONF_OK) return "";
  value.resize(size - 1);  // the size counts the terminating zero
  return value;
}

std::vector<Setting> groupOwnSettings(const std::vector<std::string>& brokers, const std::string& group,
                                      const Config& config) {
  std::vector<Setting> out{
      {"bootstrap.servers", joinBrokers(brokers)},
      {"group.id", group},
      // Only used when a broker cannot tell its versions; otherwise they are negotiated.
      {"broker.version.fallback", config.version},
      {"auto.offset.reset", config.initial == InitialOffset::Oldest ? "earliest" : "latest"},
      {"session.timeout.ms", "10000"},
      // Sent as the rebalance time-out of every join.
      {"max.poll.interval.ms", "60000"},
      {"heartbeat.interval.ms", "3000"},
      {"partition.assignment.strategy",
       config.assignor == Assignor::CooperativeSticky ? "cooperative-sticky" : "range"},
      // Commits only what the handlers marked: marking stores the offset.
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", "1000"},
      {"enable.auto.offset.store", "false"},
      {"fetch.min.bytes", "1"},
      {"fetch.wait.max.ms", "250"},
      {"max.partition.fetch.bytes", "1048576"},
      // One answer per broker stays within one prefetch: every message fetched
      // keeps its whole answer in memory until it is taken.
      {"fetch.max.bytes", std::to_string(kPrefetchBytes)},
      {"fetch.error.backoff.ms", "2000"},
      // librdkafka's largest: the bytes bound below is the one that holds.
      {"queued.min.messages", "10000000"},
      {"queued.max.messages.kbytes", std::to_string(kPrefetchBytes / 1024)},
      {"topic.metadata.refresh.interval.ms", "600000"},
      // Each refresh asks for every topic of the cluster, not only ours.
      {"topic.metadata.refresh.sparse", "false"},
      {"socket.timeout.ms", "30000"},
      {"socket.connection.setup.timeout.ms", "30000"},
      {"max.in.flight.requests.per.connection", "5"},
      // Whether a subscribed topic gets created is the broker's choice.
      {"allow.auto.create.topics", "true"},
  };
  if (config.statistics && config.statisticsMs > 0)
    out.push_back({"statistics.interval.ms", std::to_string(config.statisticsMs)});
  return out;
}

}  // namespace

// librdkafka 2.0.2 has no call that only wakes its broker threads; new SASL
// credentials wake every one of them and change nothing on plaintext
// connections. A client that speaks SASL passes the credentials it was
// made with, so that its next authentication still succeeds.
void wakeBrokers(rd_kafka_t* rk) {
  const rd_kafka_conf_t* conf = rd_kafka_conf(rk);
  std::string user = property(conf, "sasl.username");
  std::string password = user.empty() ? "" : property(conf, "sasl.password");
  if (rd_kafka_error_t* e = rd_kafka_sasl_set_credentials(rk, user.c_str(), password.c_str()))
    rd_kafka_error_destroy(e);
}

error::Error newClient(rd_kafka_type_t type, ConfPtr conf, HandlePtr& out) {
  char reason[512];
  rd_kafka_t* rk = rd_kafka_new(type, conf.get(), reason, sizeof reason);
  if (!rk) return error::Error("kafka: " + withoutPassword(conf.get(), reason));
  conf.release();  // the handle owns it now
  out.reset(rk);
  return {};
}

void discardLog(const rd_kafka_t*, int, const char*, const char*) {}

std::string withoutPassword(const rd_kafka_conf_t* conf, std::string_view text) {
  return text::withoutSecret(text, property(conf, "sasl.password"));
}

std::vector<Setting> groupSettings(const std::vector<std::string>& brokers, const std::string& group,
                                   const Config& config) {
  std::vector<Setting> out = groupOwnSettings(brokers, group, config);
  for (Setting& s : securitySettings(config.security)) out.push_back(std::move(s));
  return out;
}

std::vector<Setting> deadLetterSettings(const std::vector<std::string>& brokers, const Security& security) {
  std::vector<Setting> out = {
      {"bootstrap.servers", joinBrokers(brokers)},
      {"acks", "all"},
      {"enable.idempotence", "true"},
      // 0: no time-out; librdkafka retries a message until it is acknowledged.
      {"message.timeout.ms", "0"},
  };
  for (Setting& s : securitySettings(security)) out.push_back(std::move(s));
  return out;
}

std::vector<Setting> securitySettings(const Security& security) {
  std::vector<Setting> out = {{"security.protocol", security.protocol.empty() ? "plaintext" : security.protocol}};
  const std::pair<const char*, const std::string*> given[] = {
      {"sasl.mechanisms", &security.mechanism}, {"sasl.username", &security.username},
      {"sasl.password", &security.password},    {"ssl.ca.location", &security.caFile},
      {"ssl.certificate.location", &security.certFile}, {"ssl.key.location", &security.keyFile},
  };
  for (const auto& [name, value] : given)
    if (!value->empty()) out.push_back({name, *value});
  return out;
}

bool usesTls(std::string_view protocol) { return text::lower(protocol).ends_with("ssl"); }

error::Error makeConf(const std::vector<Setting>& settings, ConfPtr& out) {
  ConfPtr conf(rd_kafka_conf_new());
  char reason[512];
  for (const Setting& s : settings) {
    if (rd_kafka_conf_set(conf.get(), s.name.c_str(), s.value.c_str(), reason, sizeof reason) != RD_KAFKA_CONF_OK) {
      // librdkafka quotes the value it refused.
      return error::Error("kafka: " + s.name + ": " +
                          (s.name == "sasl.password" ? std::string("invalid value") : reason));
    }
  }
  out = std::move(conf);
  return {};
}

}  // namespace kafka
