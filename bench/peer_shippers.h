#pragma once

// The shippers operators would run instead of the service, as bench-peers
// starts them: rsyslog (imkafka to omelasticsearch), a Python shipper of
// python3-confluent-kafka and python3-elasticsearch, and a kafkajs +
// @elastic/elasticsearch one. Their own files are in bench/peers/.

#include <string>
#include <vector>

namespace bench {

// Where and with what one shipper runs.
struct PeerRun {
  std::string brokers;  // Kafka bootstrap
  std::string topic;
  std::string group;  // a fresh consumer group
  std::string es;     // the stand-in, "http://127.0.0.1:PORT"
  int esPort = 0;
  int workers = 4;  // threads, consumers or connections, as the shipper has them
  std::string dir;  // the shipper's own directory, made already
};

// "rsyslog-raw", "rsyslog-document", "python", "node".
const std::vector<std::string>& peerNames();

// Why the tools of peer are missing here, or "" when they are there.
std::string missingTools(const std::string& peer);

// The command that runs peer, after writing into run.dir any file it reads
// (rsyslog's configuration and work directory). Throws
// std::runtime_error when a file of bench/peers/ cannot be read.
std::vector<std::string> peerCommand(const std::string& peer, const PeerRun& run);

}  // namespace bench
