/*
 * Asks the brokers for metadata in short slices, so that events get served in between and a report
 * that every broker is down can cut the wait short. Both callers build on metadataTry and add the
 * retries: one for the whole cluster, one topic by topic. They share the allDown flag, which an
 * answer clears.
 */
#include "pkgs/kafka/metadata.h"

#include <chrono>
#include <string_view>

#include "pkgs/kafka/errors.h"

namespace kafka {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTries = 4;
constexpr int kPauseMs = 250;
constexpr auto kTryLimit = std::chrono::seconds(30);  // the connect time-out
constexpr int kSliceMs = 250;     // events are served between slices
constexpr int kDownSliceMs = 500;  // one last chance while every broker is down

bool unanswered(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR__TRANSPORT || err == RD_KAFKA_RESP_ERR__TIMED_OUT;
}

// A topic the answer leaves out counts as unknown, so it is retried like one the broker itself
// calls unknown.
rd_kafka_resp_err_t topicError(const rd_kafka_metadata_t& md, std::string_view topic) {
  for (int i = 0; i < md.topic_cnt; ++i) {
    if (topic == md.topics[i].topic) return md.topics[i].err;
  }
  return RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
}

}  // namespace

rd_kafka_resp_err_t metadataTry(rd_kafka_t* rk, rd_kafka_topic_t* only, Brokers& brokers, const Serve& serve,
                                MetadataPtr& out) {
  const Clock::time_point deadline = Clock::now() + kTryLimit;
  for (;;) {
    serve(0);
    // Read before the request: if the flag goes up later, one more request of 500 ms still runs
    // before the try gives up.
    bool down = brokers.allDown.load();
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, only ? 0 : 1, only, &md, down ? kDownSliceMs : kSliceMs);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      out.reset(md);
      brokers.allDown.store(false);
      return err;
    }
    // The deadline is checked only after a slice, so a try can overrun its 30 s by about one
    // slice.
    if (!unanswered(err) || down || Clock::now() >= deadline) return err;
  }
}

bool anyBrokerAddress(const std::vector<std::string>& brokers) {
  for (const std::string& list : brokers) {
    if (list.find_first_not_of(", \t\r\n") != std::string::npos) return true;
  }
  return false;
}

error::Error loadAllMetadata(rd_kafka_t* rk, Brokers& brokers, const Serve& serve) {
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) serve(kPauseMs);
    MetadataPtr md;
    err = metadataTry(rk, nullptr, brokers, serve, md);
    if (!err) return {};
    // Only silence from the brokers is worth another try; other errors end the loop at once.
    if (!unanswered(err)) return error::Error(errorText(err));
  }
  return failure(KnownError::OutOfBrokers);
}

error::Error checkTopicsKnown(rd_kafka_t* rk, const std::vector<std::string>& topics, Brokers& brokers,
                              const Serve& serve) {
  for (const std::string& name : topics) {
    TopicPtr topic(rd_kafka_topic_new(rk, name.c_str(), nullptr));
    if (!topic) return error::Error(errorText(rd_kafka_last_error()));
    for (int attempt = 0;; ++attempt) {
      MetadataPtr md;
      rd_kafka_resp_err_t err = metadataTry(rk, topic.get(), brokers, serve, md);
      rd_kafka_resp_err_t topicErr = err ? err : topicError(*md, name);
      TopicAnswer answer = topicAnswer(err, topicErr);
      if (answer == TopicAnswer::Ready) break;
      bool again = answer == TopicAnswer::NoLeader || answer == TopicAnswer::Unknown ||
                   answer == TopicAnswer::Unreachable;
      // With 4 tries, attempts 0 to 2 pause and go round again, and attempt 3 settles it. An empty
      // error from afterRetries lets the topic pass, and the next one is checked.
      if (!again || attempt + 1 == kTries) {
        if (error::Error e = afterRetries(answer, topicErr)) return e;
        break;
      }
      serve(kPauseMs);
    }
  }
  return {};
}

}  // namespace kafka
