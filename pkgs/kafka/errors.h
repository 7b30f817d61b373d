#pragma once

// What the group client reports, decided from librdkafka's error codes:
// the texts the service prints after "%v" and the verdicts that keep a
// generation from beginning.

#include <librdkafka/rdkafka.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkgs/error/error.h"

namespace kafka {

// The errors the service tells in its own words, whichever librdkafka code
// or check of its own found them.
enum class KnownError {
  OutOfBrokers,       // no broker answered
  InvalidTopic,       // 17: an empty or illegal topic name
  UnknownTopic,       // 3: still unknown after the retries
  EmptyGroup,         // 24: the group id is empty
  RebalanceProgress,  // 27
  NotCoordinator,     // 16
};

std::string failureText(KnownError f);
inline error::Error failure(KnownError f) { return error::Error(failureText(f)); }

// The text for any librdkafka error code: the service's own texts where it
// has one, otherwise librdkafka's description under the "kafka: " prefix.
std::string errorText(rd_kafka_resp_err_t err);

// Kafka's rule for topic names: 1 to 249 bytes of ASCII letters, digits,
// '.', '_' and '-', and neither "." nor "..".
bool legalTopicName(std::string_view name);

// The first reason the topic list cannot be subscribed before any request
// is made: an empty name, then a name Kafka rejects.
error::Error checkTopicNames(const std::vector<std::string>& topics);

// What one metadata answer says about one of the generation's topics.
enum class TopicAnswer {
  Ready,        // known, with its partitions
  NoLeader,     // ask again; no error once the retries are used up
  Unknown,      // ask again; the unknown-topic error once they are used up
  Invalid,      // fails at once with the invalid-topic text
  Unreachable,  // the request itself got no answer: try the request again
  Failed,       // any other error fails the generation at once
};

// requestErr is the outcome of the metadata call, topicErr the topic's own
// error in its answer (ignored when the call failed).
TopicAnswer topicAnswer(rd_kafka_resp_err_t requestErr, rd_kafka_resp_err_t topicErr);

// The error once the retries of an answer are used up; empty for answers
// that let the generation go on.
error::Error afterRetries(TopicAnswer answer, rd_kafka_resp_err_t err);

// What an error that librdkafka reports while the client serves the group
// means: librdkafka retries every one of them for ever, so only the
// client can end the ones no retry cures.
enum class GroupVerdict {
  Ignore,  // no error, or nothing that concerns the group
  Retry,   // transient: librdkafka goes on trying; worth one warning
  Fatal,   // fails the generation
};
GroupVerdict groupVerdict(rd_kafka_resp_err_t err);

// The outcome of leaving the group: unknown member and rebalance in
// progress mean there was nothing left to leave.
error::Error closeError(rd_kafka_resp_err_t err);

}  // namespace kafka
