#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkgs/es/completion.h"
#include "pkgs/metrics/counters.h"
#include "pkgs/time/clock.h"

namespace es {

// One Kafka message as a log document; also the body of its index request.
struct LogData {
  std::string Topic;  // also the index it goes to
  std::string Data;   // the message value, byte for byte
  int64_t IsAnalysis = 0;
  timefmt::Time CreateTime;
  std::string AiTips;
  std::string MsgId;  // the message key
  std::string Msg;    // the value's "msg" member

  // At-least-once delivery only; neither is part of the body.
  std::string Id;  // the document's id, the same on every delivery of its message
  Ack Done;        // told once the document is done

  // Its topic's counters, looked up once per claim; null counts nothing.
  metrics::TopicCounters* Counters = nullptr;

  // What the delivery queue counted it as when it was put, so that its
  // finished() gives back exactly that.
  size_t QueuedBytes = 0;
};

// About the memory a document holds: its strings' bytes and itself.
size_t heldBytes(const LogData& d);

// The compact JSON body: all seven members, always in this order.
void appendJSON(std::string& out, const LogData& d);
std::string toJSON(const LogData& d);

}  // namespace es
