#pragma once

// The group client's librdkafka properties.

#include <string>
#include <string_view>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/kafka/group.h"
#include "pkgs/kafka/handles.h"

namespace kafka {

// Value bytes one claim may hold fetched and not yet taken before its
// partition stops being fetched; one more fetch may be on its way. A bound
// in bytes rather than messages: it keeps a partition's memory small
// whatever the message size, without throttling small messages.
constexpr int kPrefetchBytes = 1024 * 1024;

// A broker thread that found every partition it leads at its prefetch bound
// looks again only when something wakes it, at the latest a second later: a
// consumer that has taken this many value bytes since its last wake wakes
// them, so that fetching resumes while the rest of the prefetch is taken.
constexpr size_t kWakeEveryBytes = kPrefetchBytes / 4;

// Wakes every broker thread of rk; any thread.
void wakeBrokers(rd_kafka_t* rk);

struct Setting {
  std::string name;
  std::string value;
};

// Every property the client sets, in the order it sets them.
std::vector<Setting> groupSettings(const std::vector<std::string>& brokers, const std::string& group,
                                   const Config& config);

// Every property of the dead-letter producer.
std::vector<Setting> deadLetterSettings(const std::vector<std::string>& brokers, const Security& security = {});

// The properties of security: only those given, security.protocol always.
std::vector<Setting> securitySettings(const Security& security);

// Whether the clients reach the brokers over TLS with protocol as
// security.protocol: ssl or sasl_ssl, in any letter case.
bool usesTls(std::string_view protocol);

// A configuration holding settings; the error names a property librdkafka
// refused, in librdkafka's words, never with the SASL password.
error::Error makeConf(const std::vector<Setting>& settings, ConfPtr& out);

// A client of type made from conf, which it then owns; the error is
// librdkafka's reason, without the SASL password.
error::Error newClient(rd_kafka_type_t type, ConfPtr conf, HandlePtr& out);

// A log callback that drops librdkafka's own lines, which would otherwise
// go to standard error; what matters comes back as errors and events.
void discardLog(const rd_kafka_t*, int, const char*, const char*);

// librdkafka's text with the SASL password of conf masked: for errors and
// log lines librdkafka writes, which may echo configuration.
std::string withoutPassword(const rd_kafka_conf_t* conf, std::string_view text);

}  // namespace kafka
