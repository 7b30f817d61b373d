#pragma once

// The log messages every benchmark moves: JSON log lines of a chosen size
// with a "msg" member, and the document bodies the service makes of them.

#include <cstddef>
#include <string>
#include <vector>

#include "pkgs/es/document.h"
#include "tools/kafka-local/mock_cluster.h"

namespace bench {

struct Message {
  std::string key;
  std::string value;  // a JSON object of the chosen size
  std::string msg;    // its "msg" member
};

// count messages whose values are size bytes long (or the shortest such
// line, for sizes below that).
std::vector<Message> makeMessages(size_t count, size_t size);

// Records spread evenly, in turn, over partitions 0 to partitions-1.
std::vector<tools::Record> records(const std::vector<Message>& messages, int partitions);

// The document the service makes of m from topic, stamped now; no id.
es::LogData logData(const std::string& topic, const Message& m);

// The body the service posts for m from topic, by the service's own encoder.
std::string documentBody(const std::string& topic, const Message& m);

// The messages' documents as the service's _bulk bodies, docsPerBody
// documents each, with the ids the service gives the records that
// records(messages, partitions) makes (time stamp 0).
std::vector<std::string> bulkBodies(const std::string& topic, const std::vector<Message>& messages, int partitions,
                                    size_t docsPerBody);

std::vector<std::string> documentBodies(const std::string& topic, const std::vector<Message>& messages);

// Mean size of the bodies.
double meanSize(const std::vector<std::string>& bodies);

// Mean size of the bodies of messages, without keeping them.
double meanDocumentSize(const std::string& topic, const std::vector<Message>& messages);

}  // namespace bench
