#pragma once

// The consumer-group client that intake runs on: generations of a Kafka
// consumer group over librdkafka, each with one claim per assigned
// partition handled on a thread of its own.

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/kafka/handles.h"
#include "pkgs/kafka/security.h"

namespace kafka {

enum class InitialOffset { Oldest, Newest };

// How the group shares partitions. Range revokes every partition of every
// member at each rebalance; cooperative-sticky moves only the partitions
// that change owner, and the claims of the others keep running.
enum class Assignor { Range, CooperativeSticky };

// What intake sets before creating the client; everything else is the
// client's fixed settings.
struct Config {
  std::string version = "0.10.2.0";  // the oldest protocol the brokers may speak
  InitialOffset initial = InitialOffset::Newest;
  // A partition the group has no committed offset for starts at its end
  // as it is when the partition is assigned, and its claim commits that
  // start before it hands out the first message, so that whatever ends
  // this member, the next start is not at a later end past what was taken
  // in; a committed offset out of range still goes back to initial.
  bool uncommittedAtEnd = false;
  Assignor assignor = Assignor::Range;
  // Told once per kind of group error that librdkafka keeps retrying, so
  // that a client waiting for a generation says why. Runs on the thread
  // that serves the client (create, consume or close). May be empty.
  std::function<void(const std::string& text)> warn;
  // Told what no caller would hear of otherwise and nothing retries: a
  // failed commit of the marked offsets ("commit of offsets failed: …"), a
  // claim's handler that failed, a Cleanup error a generation's end cannot
  // return, committed offsets that could not be read for
  // uncommittedAtEnd. On the thread that ends the generation. A start
  // uncommittedAtEnd could not commit ("start offset of T/P not committed:
  // …"), on the claim's thread. May be empty.
  std::function<void(const std::string& text)> report;
  Security security;
  // Runs each time librdkafka has been handed partitions to fetch, with
  // its handle, on the consume-loop thread inside the rebalance callback:
  // a test holds the assignment there and lets fetching run ahead. May be
  // empty.
  std::function<void(rd_kafka_t*, const rd_kafka_topic_partition_list_t*)> assigned;
  // When set, librdkafka's statistics JSON every statisticsMs, on the
  // thread that serves the client: arriving, they also show that it does.
  std::function<void(std::string_view json)> statistics;
  int statisticsMs = 0;
};

// One consumed message; owns the librdkafka message.
class ConsumerMessage {
 public:
  explicit ConsumerMessage(rd_kafka_message_t* m) : m_(m) {}

  std::string_view value() const;  // empty when absent
  std::string_view key() const;    // empty when absent
  std::string_view topic() const;
  int32_t partition() const;
  int64_t offset() const;
  rd_kafka_topic_t* topicHandle() const { return m_->rkt; }  // librdkafka's, for storing offsets
  // The message's time stamp in milliseconds since 1970-01-01 UTC; -1 when
  // it carries none (a negative one counts as none).
  int64_t timestampMillis() const;
  // Its headers in their order, a missing value as an empty one; copied on
  // each call, so only for those who keep them.
  std::vector<std::pair<std::string, std::string>> headers() const;

 private:
  MessagePtr m_;
};

// The cancellation scope every generation runs in.
class Scope {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The group session of one generation, handed to the handler.
class Session {
 public:
  virtual ~Session() = default;
  // Records offset + 1 as the partition's next offset to read; a mark that
  // would move it backwards is ignored. Safe from every claim thread.
  virtual void MarkMessage(const ConsumerMessage& m, std::string_view metadata) = 0;
  // Records next as the partition's next offset to read, without a message
  // at hand; the same rules as a mark.
  virtual void StoreOffset(std::string_view topic, int32_t partition, int64_t next) = 0;
};

// One partition of one generation: its message stream.
class Claim {
 public:
  virtual ~Claim() = default;
  virtual const std::string& topic() const = 0;
  virtual int32_t partition() const = 0;
  // The next message in offset order, waiting for one; null once the
  // generation has ended and the messages already buffered were handed
  // out.
  virtual std::unique_ptr<ConsumerMessage> next() = 0;
  // True once the generation is ending; any thread.
  virtual bool ended() const = 0;
  // True once a revocation ends the stream while the generation goes on
  // (cooperative), before ended() is; any thread.
  virtual bool released() const { return false; }
};

class Handler {
 public:
  virtual ~Handler() = default;
  // On the consume-loop thread, before any claim of the generation runs.
  virtual error::Error Setup(Session& s) = 0;
  // On the consume-loop thread, after every claim of the generation returned.
  virtual error::Error Cleanup(Session& s) = 0;
  // On a claim thread of its own, once per claim.
  virtual error::Error ConsumeClaim(Session& s, Claim& c) = 0;
  // Cooperative only, on the consume-loop thread: the claim of c's
  // partition ended by a revocation has returned, and the generation goes
  // on without it; its stored offsets are committed next.
  virtual void Released(Session&, const Claim&) {}
};

class GroupClient {
 public:
  // Connects and loads the metadata of every topic; fails with "kafka:
  // client has run out of available brokers to talk to (Is your cluster
  // reachable?)" when no broker answers 4 tries, 250 ms apart.
  static error::Error create(const std::vector<std::string>& brokers, const std::string& group, const Config& config,
                             std::unique_ptr<GroupClient>& out);
  ~GroupClient();

  // Runs one generation: waits for this member's assignment, calls Setup,
  // runs ConsumeClaim once per claim on threads of its own, and when the
  // generation ends (a rebalance, a claim returning, or scope cancelled)
  // ends every stream, waits for the handlers, calls Cleanup and commits
  // the marked offsets. With Assignor::CooperativeSticky a rebalance does
  // not end it: claims join and leave it one partition at a time (see
  // Generation). Returns an empty error after a generation that
  // ran, or the error that kept one from beginning. A group error that no
  // retry cures (groupVerdict) fails the generation, running or not, and
  // every later one.
  error::Error consume(Scope& scope, const std::vector<std::string>& topics, Handler& handler);

  // Leaves the group and closes every broker connection. Called once,
  // after the last consume.
  error::Error close();

  class Impl;

 private:
  explicit GroupClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kafka
