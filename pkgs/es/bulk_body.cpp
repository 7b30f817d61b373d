#include "pkgs/es/document.h"

#include "pkgs/json/json.h"

namespace es {

void appendBulkItem(std::string& out, const LogData& d) {
  out.append(R"({"create":{"_index":)");
  json::appendString(out, indexOf(d));
  out.append(R"(,"_id":)");
  json::appendString(out, d.Id);
  out.append("}}\n");
  appendJSON(out, d);
  out.push_back('\n');
}

size_t estimateBulkItem(const LogData& d) {
  // The action line and the document's member names, quotes and time.
  constexpr size_t kFixed = 34 + 150;
  return kFixed + d.Topic.size() + indexOf(d).size() + d.Id.size() + d.Data.size() + d.AiTips.size() + d.MsgId.size() +
         d.Msg.size() + d.Stamp.size();
}

}  // namespace es
