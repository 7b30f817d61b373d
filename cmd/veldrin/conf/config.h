#pragma once

// The configuration record and how the INI file fills it. Every record names
// its section and every field its key; no key is derived from a field name.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pkgs/error/error.h"
#include "pkgs/es/delivery.h"
#include "pkgs/es/index_pattern.h"
#include "pkgs/ini/ini.h"

namespace conf {

// One field of record R and the key that fills it.
template <typename R>
struct Key {
  std::string_view name;
  std::variant<std::string R::*, int64_t R::*> field;
};

struct KafkaConf {
  std::string Address;
  std::string Topic;
  std::string Group;
  // Secured brokers; empty: plaintext, as librdkafka's defaults.
  std::string SecurityProtocol{};
  std::string SaslMechanism{};
  std::string SaslUsername{};
  std::string SaslPassword{};
  std::string SaslPasswordFile{};  // Load reads it into SaslPassword
  std::string SslCaFile{};
  std::string SslCertFile{};
  std::string SslKeyFile{};
  // Where a partition without a committed offset starts: "earliest" (also
  // when empty) or "latest", in any letter case.
  std::string StartFrom{};
  // How the group shares partitions: "range" (also when empty) or
  // "cooperative-sticky", in any letter case.
  std::string Assignor{};

  static constexpr std::string_view section = "kafka";
  static constexpr std::array<Key<KafkaConf>, 13> keys() {
    return {{
        {"address", &KafkaConf::Address},
        {"topic", &KafkaConf::Topic},
        {"group", &KafkaConf::Group},
        {"security_protocol", &KafkaConf::SecurityProtocol},
        {"sasl_mechanism", &KafkaConf::SaslMechanism},
        {"sasl_username", &KafkaConf::SaslUsername},
        {"sasl_password", &KafkaConf::SaslPassword},
        {"sasl_password_file", &KafkaConf::SaslPasswordFile},
        {"ssl_ca_file", &KafkaConf::SslCaFile},
        {"ssl_cert_file", &KafkaConf::SslCertFile},
        {"ssl_key_file", &KafkaConf::SslKeyFile},
        {"start_from", &KafkaConf::StartFrom},
        {"assignor", &KafkaConf::Assignor},
    }};
  }
  // start_from as the service acts on it; Load has rejected any other text.
  bool startFromLatest() const;
  // assignor as the service acts on it; Load has rejected any other text.
  bool cooperativeSticky() const;
  friend bool operator==(const KafkaConf&, const KafkaConf&) = default;
};

struct EsConf {
  std::string Address;
  int64_t MaxChanSize = 0;
  int64_t Nums = 0;
  // An https node: what its certificate is checked against, the client's
  // own certificate, and whether to check at all ("false" only on purpose).
  std::string CaFile{};
  std::string CertFile{};
  std::string KeyFile{};
  std::string TlsVerify{};  // empty: true
  // Bytes the queued and in-flight documents may hold; 0 or less: 256 MiB.
  int64_t MaxChanBytes = 0;
  // Credentials beside the address's user information: basic
  // authentication, or an API key ("encoded", as the node hands it out).
  // Load reads the files into Password and ApiKey.
  std::string Username{};
  std::string Password{};
  std::string PasswordFile{};
  std::string ApiKey{};
  std::string ApiKeyFile{};
  // An ingest pipeline every index and _bulk request names; empty: none.
  std::string Pipeline{};
  // The member every document gains with its message's time stamp (data
  // streams: "@timestamp"); empty: none.
  std::string TimestampField{};
  // Request bodies: "none" (also when empty) or "gzip".
  std::string Compression{};
  // The index name's pattern ("logs-{topic}-%Y.%m.%d"); empty: the topic.
  std::string Index{};

  static constexpr std::string_view section = "es";
  static constexpr std::array<Key<EsConf>, 17> keys() {
    return {{
        {"address", &EsConf::Address},
        {"max_chan_size", &EsConf::MaxChanSize},
        {"nums", &EsConf::Nums},
        {"ca_file", &EsConf::CaFile},
        {"cert_file", &EsConf::CertFile},
        {"key_file", &EsConf::KeyFile},
        {"tls_verify", &EsConf::TlsVerify},
        {"max_chan_bytes", &EsConf::MaxChanBytes},
        {"username", &EsConf::Username},
        {"password", &EsConf::Password},
        {"password_file", &EsConf::PasswordFile},
        {"api_key", &EsConf::ApiKey},
        {"api_key_file", &EsConf::ApiKeyFile},
        {"pipeline", &EsConf::Pipeline},
        {"timestamp_field", &EsConf::TimestampField},
        {"compression", &EsConf::Compression},
        {"index", &EsConf::Index},
    }};
  }
  // tls_verify as read: true, false, or nullopt for a value that is neither.
  std::optional<bool> tlsVerify() const;
  // max_chan_bytes with its default.
  int64_t maxChanBytes() const { return MaxChanBytes > 0 ? MaxChanBytes : int64_t(256) << 20; }
  // compression as the service acts on it; Load has rejected any other text.
  bool gzip() const { return Compression == "gzip"; }
  // index compiled; null when empty. Load has refused one that does not compile.
  std::shared_ptr<const es::IndexPattern> indexPattern() const;
  friend bool operator==(const EsConf&, const EsConf&) = default;
};

struct LogConf {
  std::string FilePath;
  std::string FileName;
  std::string LogLevel;
  int64_t MaxAge = 0;

  static constexpr std::string_view section = "log";
  static constexpr std::array<Key<LogConf>, 4> keys() {
    return {{
        {"filePath", &LogConf::FilePath},
        {"filename", &LogConf::FileName},
        {"loglevel", &LogConf::LogLevel},
        {"max_age", &LogConf::MaxAge},
    }};
  }
  friend bool operator==(const LogConf&, const LogConf&) = default;
};

// How documents reach Elasticsearch. An absent section keeps the default
// mode; numbers of 0 or less (linger_ms: below 0) take the defaults.
struct DeliveryConf {
  std::string Mode;  // "best-effort" (also when empty) or "at-least-once"
  int64_t BulkDocs = 1000;
  int64_t BulkBytes = 5242880;
  int64_t LingerMs = 20;
  std::string DeadLetterTopic;

  static constexpr std::string_view section = "delivery";
  static constexpr std::array<Key<DeliveryConf>, 5> keys() {
    return {{
        {"mode", &DeliveryConf::Mode},
        {"bulk_docs", &DeliveryConf::BulkDocs},
        {"bulk_bytes", &DeliveryConf::BulkBytes},
        {"linger_ms", &DeliveryConf::LingerMs},
        {"dead_letter_topic", &DeliveryConf::DeadLetterTopic},
    }};
  }
  // The mode as the service acts on it; Load has rejected any other text.
  es::DeliveryMode mode() const {
    return Mode == "at-least-once" ? es::DeliveryMode::AtLeastOnce : es::DeliveryMode::BestEffort;
  }
  friend bool operator==(const DeliveryConf&, const DeliveryConf&) = default;
};

// The metrics endpoint; an absent section or an empty listen: none.
struct MetricsConf {
  std::string Listen;  // host:port

  static constexpr std::string_view section = "metrics";
  static constexpr std::array<Key<MetricsConf>, 1> keys() { return {{{"listen", &MetricsConf::Listen}}}; }
  friend bool operator==(const MetricsConf&, const MetricsConf&) = default;
};

struct AppConf {
  KafkaConf Kafka;
  EsConf Es;
  LogConf Log;
  DeliveryConf Delivery;
  MetricsConf Metrics;
  // Either section present turns on the delivery account at an orderly
  // stop; without both the service's log stays as it always was.
  bool HasDelivery = false;
  bool HasMetrics = false;

  friend bool operator==(const AppConf&, const AppConf&) = default;
};

// Reads and parses the whole file, then fills cfg; on any error cfg is left
// exactly as it was. An unknown delivery mode is an error too, and so is a
// secret given twice or a *_file that cannot be read; the files are read
// here, relative ones in $CREDENTIALS_DIRECTORY when that is set.
error::Error Load(const std::string& path, AppConf& cfg);

// The same with the credentials directory given ("": none).
error::Error Load(const std::string& path, AppConf& cfg, std::string_view credentialsDirectory);

// Fills cfg from a parsed file. Absent keys, empty values and integers that
// do not read leave their fields as they are.
void fill(const ini::File& f, AppConf& cfg);

// Empty when start_from is one the service knows.
error::Error checkKafka(const KafkaConf& k);

// Empty when the delivery mode is one the service knows.
error::Error checkDelivery(const DeliveryConf& d);

// Index workers, each a thread and a connection: more are a mistake, not a
// setting.
inline constexpr int64_t kMaxNums = 1024;

// Empty when nums is at most kMaxNums and tls_verify reads as true or false.
error::Error checkEs(const EsConf& e);

// Empty when index is empty or a pattern that can make a valid index name.
error::Error checkEsIndex(const EsConf& e);

// A whole signed 64-bit integer: optional sign, then "0x", "0b", "0o" or a
// plain leading "0" choosing the base (10 otherwise), single underscores
// between digits or right after a prefix. nullopt for anything else.
std::optional<int64_t> parseInt(std::string_view s);

}  // namespace conf
