/*
 * Makes the benchmark's messages and turns them into Kafka records, single documents and bulk
 * bodies. Keys and values follow from index and size alone, so equal arguments give equal
 * messages, while documents also carry the time they were made. records and bulkBodies both derive
 * partitions from a message's index, and the two must change together for the ids to match.
 */
#include "bench/values.h"

#include <chrono>

#include "pkgs/es/document.h"

namespace bench {

namespace {

constexpr std::string_view kFiller =
    "the quick brown fox jumps over the lazy dog while the cache warms up and the queue drains ";

// Hands the bare text back through msg. The text goes into the JSON unescaped, which holds as long
// as it has no quotes, backslashes or control characters.
std::string valueOf(size_t i, size_t size, std::string& msg) {
  msg = "order " + std::to_string(100000 + i) + " accepted for user " + std::to_string(i % 977);
  std::string v = "{\"msg\":\"" + msg + "\",\"level\":\"info\",\"seq\":" + std::to_string(i);
  constexpr std::string_view open = ",\"detail\":\"";
  // The 2 stands for the closing quote and brace. If v has 80 bytes and size is 300, the 11 bytes
  // of open leave 207 for filler; at a size of 93 or less the member is left out.
  if (v.size() + open.size() + 2 < size) {
    v.append(open);
    size_t fill = size - v.size() - 2;
    // Starting at i gives neighbouring messages different filler.
    for (size_t k = 0; k < fill; ++k) v.push_back(kFiller[(i + k) % kFiller.size()]);
    v.push_back('"');
  }
  v.push_back('}');
  return v;
}

}  // namespace

std::vector<Message> makeMessages(size_t count, size_t size) {
  std::vector<Message> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i].key = "req-" + std::to_string(i);
    out[i].value = valueOf(i, size, out[i].msg);
  }
  return out;
}

std::vector<tools::Record> records(const std::vector<Message>& messages, int partitions) {
  std::vector<tools::Record> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    tools::Record r;
    r.key = messages[i].key;
    r.value = messages[i].value;
    // With 4 partitions, message 9 goes to partition 1. partitions must not be 0.
    r.partition = static_cast<int32_t>(i % size_t(partitions));
    out.push_back(std::move(r));
  }
  return out;
}

es::LogData logData(const std::string& topic, const Message& m) {
  es::LogData d;
  d.Topic = topic;
  d.Data = m.value;
  d.CreateTime = std::chrono::system_clock::now();
  d.MsgId = m.key;
  d.Msg = m.msg;
  return d;
}

std::string documentBody(const std::string& topic, const Message& m) { return es::toJSON(logData(topic, m)); }

std::vector<std::string> bulkBodies(const std::string& topic, const std::vector<Message>& messages, int partitions,
                                    size_t docsPerBody) {
  std::vector<std::string> out;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Starts a new body: 2500 messages at 1000 a body give three, the last with 500. docsPerBody
    // must not be 0.
    if (i % docsPerBody == 0) out.emplace_back();
    es::LogData d = logData(topic, messages[i]);
    // The quotient is the record's place within its partition: with 4 partitions, message 9 is at
    // offset 2 of partition 1, after messages 1 and 5.
    d.Id = es::documentId(int32_t(i % size_t(partitions)), int64_t(i / size_t(partitions)), 0);
    es::appendBulkItem(out.back(), d);
  }
  return out;
}

std::vector<std::string> documentBodies(const std::string& topic, const std::vector<Message>& messages) {
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (const Message& m : messages) out.push_back(documentBody(topic, m));
  return out;
}

double meanSize(const std::vector<std::string>& bodies) {
  if (bodies.empty()) return 0;
  double total = 0;
  for (const std::string& b : bodies) total += double(b.size());
  return total / double(bodies.size());
}

double meanDocumentSize(const std::string& topic, const std::vector<Message>& messages) {
  if (messages.empty()) return 0;
  double total = 0;
  for (const Message& m : messages) total += double(documentBody(topic, m).size());
  return total / double(messages.size());
}

}  // namespace bench
