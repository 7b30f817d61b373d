// bench-decode: the JSON readings on their everyday inputs, COUNT calls in
// a row: extractMessage on a 300-byte log value (--what message),
// decodeIndexAnswer on a 7.x index answer (--what answer), or
// readBulkAnswer on a 7.x _bulk answer of 1,000 items, one in ten a 409
// (--what bulk). bench/decode-cost runs it under callgrind and prints the
// instructions per call; the result's sizes go to stdout so that no call
// can be left out.

#include <iostream>
#include <string>

#include "bench/options.h"
#include "bench/values.h"
#include "pkgs/es/answer.h"
#include "pkgs/es/bulk_answer.h"
#include "pkgs/es/document.h"
#include "tools/es-standin/bodies.h"

int main(int argc, char** argv) {
  const bench::Options opts(argc, argv);
  const std::string what = opts.text("what", "message");
  const int64_t count = opts.integer("count", 1000);
  size_t total = 0;
  if (what == "message") {
    const std::string value = bench::makeMessages(1, 300)[0].value;
    for (int64_t i = 0; i < count; ++i) total += es::extractMessage(value).size();
  } else if (what == "answer") {
    std::string body;
    tools::appendCreatedBody(body, tools::EsVersion::v7, "web", "Jq3Xo4wB0m1Yf6cTnQ2z", 4711);
    es::IndexResult res;
    for (int64_t i = 0; i < count; ++i) {
      if (es::decodeIndexAnswer(body, res)) return 1;
      total += res.id.size();
    }
  } else if (what == "bulk") {
    std::string body = R"({"took":30,"errors":true,"items":[)";
    const nlohmann::ordered_json conflict = {
        {"type", "version_conflict_engine_exception"},
        {"reason", "[3-1043-1734339600125]: version conflict, document already exists (current version [1])"},
        {"index_uuid", "Xq2s0Fh8QmWv3c1JYk4bLw"}, {"shard", "0"}, {"index", "web"}};
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) body.push_back(',');
      const std::string id = "3-" + std::to_string(1000 + i) + "-1734339600123";
      if (i % 10 == 9) tools::appendFailedItem(body, tools::EsVersion::v7, "create", "web", id, 409, conflict);
      else tools::appendWrittenItem(body, tools::EsVersion::v7, {"create", "web", id, 1, false, uint64_t(i)});
    }
    body += "]}";
    std::vector<es::BulkItem> items;
    for (int64_t i = 0; i < count; ++i) {
      if (es::readBulkAnswer(body, 1000, items)) return 1;
      total += items.back().status;
    }
  } else {
    std::cerr << "bench-decode: --what message, answer or bulk\n";
    return 2;
  }
  std::cout << total << "\n";
  return 0;
}
