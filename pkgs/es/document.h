#pragma once

// A Kafka message as a log document: what is read from its value, the
// document's members and id, its single-document body and its _bulk lines.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkgs/es/completion.h"
#include "pkgs/es/index_pattern.h"
#include "pkgs/metrics/counters.h"
#include "pkgs/time/clock.h"
#include "pkgs/time/utc.h"

namespace es {

// One Kafka message as a log document; also the body of its index request.
struct LogData {
  std::string Topic;  // also the index it goes to, without Index
  std::string Data;   // the message value, byte for byte
  int64_t IsAnalysis = 0;
  timefmt::Time CreateTime;
  std::string AiTips;
  std::string MsgId;  // the message key
  std::string Msg;    // the value's "msg" member

  // At-least-once delivery only; none is part of the body.
  std::string Id;  // the document's id, the same on every delivery of its message
  Ack Done;        // told once the document is done
  // The message's own headers, for its dead letter; only with a dead-letter
  // topic and when it has any.
  std::unique_ptr<const std::vector<std::pair<std::string, std::string>>> Headers = nullptr;

  // Its topic's counters, looked up once per claim; null counts nothing.
  metrics::TopicCounters* Counters = nullptr;

  // What the delivery queue counted it as when it was put, so that its
  // finished() gives back exactly that.
  size_t QueuedBytes = 0;

  // With [es] timestamp_field only: the member that ends the body, encoded
  // (",\"@timestamp\":\"2026-12-17T06:58:01.123Z\""); empty: none. Last
  // in the struct, so that a LogData written as a braced list keeps its fields.
  std::string Stamp{};
  // With [es] index only: the index it goes to, shared with the other
  // documents of its claim that go there; null: its topic.
  std::shared_ptr<const IndexName> Index{};
};

// The index d goes to.
inline const std::string& indexOf(const LogData& d) { return d.Index ? d.Index->name : d.Topic; }

// Why Elasticsearch would refuse the index d goes to; empty when it would
// not, or when it is the topic, which is never checked here.
inline std::string_view indexProblem(const LogData& d) { return d.Index ? std::string_view(d.Index->problem) : ""; }

// What a document is made of: a consumed message's fields, borrowed.
struct Message {
  std::string_view topic;
  int32_t partition = 0;
  int64_t offset = 0;
  int64_t timestampMs = -1;  // negative: the message has none
  std::string_view key;
  std::string_view value;
};

// The document of m, created at createTime (the moment it was consumed);
// with its id when withId (at-least-once delivery), without completion or
// counters. A non-empty timestampField adds that member, last: the
// message's time stamp, or createTime when it has none (stampTime).
LogData makeDocument(const Message& m, timefmt::Time createTime, bool withId,
                     std::string_view timestampField = {});

// Whether name is already a member of every document's body, and so cannot
// be the time-stamp field's name.
bool isDocumentMember(std::string_view name);

// The text of the value's top-level "msg" member (any case); empty when the
// value is not one well-formed JSON object or has no such string member.
// Never fails; no nesting depth or size limit, linear time.
std::string extractMessage(std::string_view byteStr);

// "<partition>-<offset>-<timestamp ms>": the same on every delivery of one
// message, and different for two messages of one topic, also after the
// topic was recreated and its offsets began again (the time stamp tells
// them apart). A message without a time stamp (negative) has 0 there, so
// its id still depends on nothing but the message.
std::string documentId(int32_t partition, int64_t offset, int64_t timestampMs);

// About the memory a document holds: its strings' bytes and itself. An
// index name is shared by many documents and so not counted.
size_t heldBytes(const LogData& d);

// The compact JSON body: all seven members, always in this order, then the
// time-stamp member when there is one.
void appendJSON(std::string& out, const LogData& d);
std::string toJSON(const LogData& d);

// Appends one document to an NDJSON _bulk body: a create action naming its
// index and its id, then the very body the single-document
// index request sends, each line ending in "\n". Create rather than index,
// so that a redelivered message finds its id taken instead of writing a
// second copy.
void appendBulkItem(std::string& out, const LogData& d);

// What appendBulkItem adds for d, estimated from its fields without
// encoding them: close for plain text, short by what escapes add.
size_t estimateBulkItem(const LogData& d);

// A message's time stamp, as the claim's debug entry prints it. A message
// without one carries the zero time (0001-01-01 00:00:00 UTC), which
// timefmt::Time cannot hold, hence the flag; t is ignored when zero is set.
struct Timestamp {
  timefmt::Time t{};
  bool zero = true;
};

// From Kafka's milliseconds since the epoch; a negative value means the
// message has none.
Timestamp timestampFromMillis(int64_t millis);

// The time a document's time-stamp member and its index name are made
// from: the message's own, or consumed when it has none. Milliseconds, not
// the clock's nanoseconds, so that every stamp Kafka can carry keeps its
// year.
timefmt::Millis stampTime(int64_t timestampMs, timefmt::Time consumed);

// RFC 3339 in UTC with milliseconds, as data streams expect:
// "2026-12-17T06:58:01.123Z" ("+10000-01-01T00:00:00.000Z" past 9999).
using timefmt::appendUtcMillis;

// "%v": "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone, the
// fraction only when non-zero; the zero time as "0001-01-01 00:00:00 +0000 UTC".
void appendValue(std::string& out, const Timestamp& ts);

}  // namespace es
