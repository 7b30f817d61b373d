#include "pkgs/es/bulk_body.h"

#include "pkgs/json/json.h"

namespace es {

void appendBulkItem(std::string& out, const LogData& d) {
  out.append(R"({"create":{"_index":)");
  json::appendString(out, d.Topic);
  out.append(R"(,"_id":)");
  json::appendString(out, d.Id);
  out.append("}}\n");
  appendJSON(out, d);
  out.push_back('\n');
}

}  // namespace es
