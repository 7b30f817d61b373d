/*
 * Maps librdkafka's error codes to the texts the service prints and to the decisions the group
 * client takes. errorText folds several codes into one KnownError, whose wording failureText
 * holds, and describes the rest with librdkafka's own string. topicAnswer and afterRetries belong
 * together: the first classifies a metadata answer, the second turns the answer left after the
 * retries into an error or none. groupVerdict and closeError do the sorting while the client
 * serves the group and when it leaves. Nothing here keeps state between calls.
 */
#include "pkgs/kafka/errors.h"

namespace kafka {

std::string failureText(KnownError f) {
  switch (f) {
    case KnownError::OutOfBrokers:
      return "kafka: client has run out of available brokers to talk to (Is your cluster reachable?)";
    case KnownError::InvalidTopic:
      return "kafka server: The request attempted to perform an operation on an invalid topic.";
    case KnownError::UnknownTopic:
      return "kafka server: Request was for a topic or partition that does not exist on this broker.";
    case KnownError::EmptyGroup:
      return "kafka server: The provided group id was empty.";
    case KnownError::RebalanceProgress:
      return "kafka server: A rebalance for the group is in progress. Please re-join the group.";
    case KnownError::NotCoordinator:
      return "kafka server: Request was for a consumer group that is not coordinated by this broker.";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new KnownError has no text.
  return {};
}

std::string errorText(rd_kafka_resp_err_t err) {
  switch (err) {
    // The broker's code and librdkafka's local one for an unknown topic give the same text, so
    // callers need not care which side noticed.
    case RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
    case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
      return failureText(KnownError::UnknownTopic);
    case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
      return failureText(KnownError::InvalidTopic);
    case RD_KAFKA_RESP_ERR_INVALID_GROUP_ID:
      return failureText(KnownError::EmptyGroup);
    case RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS:
      return failureText(KnownError::RebalanceProgress);
    case RD_KAFKA_RESP_ERR_NOT_COORDINATOR:
      return failureText(KnownError::NotCoordinator);
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__RESOLVE:
      return failureText(KnownError::OutOfBrokers);
    default:
      break;
  }
  std::string_view text = rd_kafka_err2str(err);
  // librdkafka's broker errors read "Broker: ..."; the prefix says that already.
  constexpr std::string_view kBroker = "Broker: ";
  // Positive codes are the broker's, negative ones mostly librdkafka's own. "Broker: Group
  // authorization failed" becomes "kafka server: Group authorization failed", while a local
  // time-out keeps its text and reads "kafka: Local: Timed out".
  if (err > 0) {
    if (text.starts_with(kBroker)) text.remove_prefix(kBroker.size());
    return "kafka server: " + std::string(text);
  }
  return "kafka: " + std::string(text);
}

bool legalTopicName(std::string_view name) {
  if (name.empty() || name.size() > 249 || name == "." || name == "..") return false;
  for (char c : name) {
    // Plain ranges instead of isalnum keep the locale out of it, and every byte of a non-ASCII
    // UTF-8 character fails them.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// An empty list passes, since neither loop runs.
error::Error checkTopicNames(const std::vector<std::string>& topics) {
  for (const std::string& t : topics) {
    if (t.empty()) return failure(KnownError::InvalidTopic);
  }
  for (const std::string& t : topics) {
    if (!legalTopicName(t)) return failure(KnownError::InvalidTopic);
  }
  return {};
}

TopicAnswer topicAnswer(rd_kafka_resp_err_t requestErr, rd_kafka_resp_err_t topicErr) {
  switch (requestErr) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
      break;
    // Only failures to reach a broker or to hear from it in time count as Unreachable; any other
    // request error falls to Failed, whatever topicErr holds.
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__RESOLVE:
      return TopicAnswer::Unreachable;
    default:
      return TopicAnswer::Failed;
  }
  switch (topicErr) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
    case RD_KAFKA_RESP_ERR_REPLICA_NOT_AVAILABLE:  // the partitions are listed all the same
      return TopicAnswer::Ready;
    case RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE:
      return TopicAnswer::NoLeader;
    case RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
      return TopicAnswer::Unknown;
    case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
      return TopicAnswer::Invalid;
    default:
      return TopicAnswer::Failed;
  }
}

// err matters only for Failed; the other answers have a fixed outcome. NoLeader gives no error, so
// a topic still without a leader does not stop the generation.
error::Error afterRetries(TopicAnswer answer, rd_kafka_resp_err_t err) {
  switch (answer) {
    case TopicAnswer::Ready:
    case TopicAnswer::NoLeader:
      return {};
    case TopicAnswer::Unknown:
      return failure(KnownError::UnknownTopic);
    case TopicAnswer::Invalid:
      return failure(KnownError::InvalidTopic);
    case TopicAnswer::Unreachable:
      return failure(KnownError::OutOfBrokers);
    case TopicAnswer::Failed:
      return error::Error(errorText(err));
  }
  return {};
}

// In onGroupError a Fatal verdict sets the error that fails every generation, and a Retry is
// warned of once per kind. A code missing from the lists below is retried, so a permanent one must
// be added here or the consume loop polls on. For librdkafka's fatal code onGroupError passes the
// underlying cause when there is one, and the verdict is then the cause's.
GroupVerdict groupVerdict(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
    // Reaching the end of a partition and the handle being torn down arrive as error codes too,
    // but neither is a failure of the group.
    case RD_KAFKA_RESP_ERR__PARTITION_EOF:
    case RD_KAFKA_RESP_ERR__DESTROY:
      return GroupVerdict::Ignore;
    // Refused by the brokers: only their operators can change that.
    case RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR_UNSUPPORTED_SASL_MECHANISM:
    case RD_KAFKA_RESP_ERR_ILLEGAL_SASL_STATE:
    case RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED:
    case RD_KAFKA_RESP_ERR__AUTHENTICATION:
    // What this member sends, which every retry sends again.
    case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
    case RD_KAFKA_RESP_ERR_INCONSISTENT_GROUP_PROTOCOL:
    case RD_KAFKA_RESP_ERR_INVALID_GROUP_ID:
    case RD_KAFKA_RESP_ERR_INVALID_SESSION_TIMEOUT:
    case RD_KAFKA_RESP_ERR_UNSUPPORTED_VERSION:
    case RD_KAFKA_RESP_ERR_INVALID_REQUEST:
    case RD_KAFKA_RESP_ERR__UNSUPPORTED_FEATURE:
    case RD_KAFKA_RESP_ERR_GROUP_MAX_SIZE_REACHED:
    case RD_KAFKA_RESP_ERR_FENCED_INSTANCE_ID:
    // librdkafka's own verdict: the handle is unusable.
    case RD_KAFKA_RESP_ERR__FATAL:
      return GroupVerdict::Fatal;
    default:
      // Coordinator moves and loads, rebalances, lost connections and
      // anything not known to be permanent.
      return GroupVerdict::Retry;
  }
}

// Gets the first failure of close(): the coordinator probe's, or else that of the close itself,
// such as its time-out.
error::Error closeError(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
    case RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID:
    case RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS:
      return {};
    default:
      return error::Error(errorText(err));
  }
}

}  // namespace kafka
