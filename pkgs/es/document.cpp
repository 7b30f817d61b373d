/*
 * Turns a consumed message into a log document and writes that document as JSON. makeDocument
 * copies the borrowed fields and encodes the optional time-stamp member once, into Stamp;
 * appendJSON later writes the fixed members and adds Stamp unchanged. heldBytes estimates the
 * memory the result takes.
 */
#include "pkgs/es/document.h"

#include "pkgs/json/json.h"
#include "pkgs/time/format.h"

namespace es {

namespace {

// Must list the names appendJSON writes; the comparison is exact, case included.
constexpr std::string_view kMembers[] = {"topic", "data", "is_analysis", "create_time", "ai_tips", "msg_id", "msg"};

}  // namespace

bool isDocumentMember(std::string_view name) {
  for (std::string_view m : kMembers)
    if (m == name) return true;
  return false;
}

LogData makeDocument(const Message& m, timefmt::Time createTime, bool withId, std::string_view timestampField) {
  LogData d;
  d.CreateTime = createTime;
  d.Msg = extractMessage(m.value);
  d.Topic = m.topic;
  d.Data = m.value;
  d.MsgId = m.key;
  if (withId) d.Id = documentId(m.partition, m.offset, m.timestampMs);
  if (!timestampField.empty()) {
    // The leading comma lets appendJSON place this right after the last fixed member; an empty
    // Stamp adds nothing.
    d.Stamp.push_back(',');
    json::appendString(d.Stamp, timestampField);
    d.Stamp.append(":\"");
    appendUtcMillis(d.Stamp, stampTime(m.timestampMs, createTime));
    d.Stamp.push_back('"');
  }
  return d;
}

void appendJSON(std::string& out, const LogData& d) {
  out.append(R"({"topic":)");
  json::appendString(out, d.Topic);
  out.append(R"(,"data":)");
  json::appendString(out, d.Data);
  out.append(R"(,"is_analysis":)").append(std::to_string(d.IsAnalysis));
  out.append(R"(,"create_time":")");
  timefmt::appendRFC3339(out, d.CreateTime, timefmt::Fraction::Nanos);
  out.append(R"(","ai_tips":)");
  json::appendString(out, d.AiTips);
  out.append(R"(,"msg_id":)");
  json::appendString(out, d.MsgId);
  out.append(R"(,"msg":)");
  json::appendString(out, d.Msg);
  out.append(d.Stamp);
  out.push_back('}');
}

std::string toJSON(const LogData& d) {
  std::string out;
  // 96 leaves room for the member names and numbers; escapes can outgrow it, which costs only a
  // reallocation.
  out.reserve(96 + d.Topic.size() + d.Data.size() + d.MsgId.size() + d.Msg.size() + d.AiTips.size() +
              d.Stamp.size());
  appendJSON(out, d);
  return out;
}

size_t heldBytes(const LogData& d) {
  size_t n = sizeof(LogData) + d.Topic.size() + d.Data.size() + d.AiTips.size() + d.MsgId.size() + d.Msg.size() +
             d.Id.size() + d.Stamp.size();
  // Each header counts its pair object plus the bytes of both strings.
  if (d.Headers)
    for (const auto& [name, value] : *d.Headers) n += sizeof(*d.Headers->data()) + name.size() + value.size();
  return n;
}

}  // namespace es
