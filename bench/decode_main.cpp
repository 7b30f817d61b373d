// bench-decode: the two hand-written JSON readings on their everyday
// inputs, COUNT calls in a row: extractMessage on a 300-byte log value
// (--what message) or decodeIndexAnswer on a 7.x index answer (--what
// answer). bench/decode-cost runs it under callgrind and prints the
// instructions per call; the result's sizes go to stdout so that no call
// can be left out.

#include <iostream>
#include <string>

#include "bench/options.h"
#include "bench/values.h"
#include "cmd/veldrin/kafka/message.h"
#include "pkgs/es/answer.h"
#include "tools/es-standin/bodies.h"

int main(int argc, char** argv) {
  const bench::Options opts(argc, argv);
  const std::string what = opts.text("what", "message");
  const int64_t count = opts.integer("count", 1000);
  size_t total = 0;
  if (what == "message") {
    const std::string value = bench::makeMessages(1, 300)[0].value;
    for (int64_t i = 0; i < count; ++i) total += kafka::extractMessage(value).size();
  } else if (what == "answer") {
    std::string body;
    tools::appendCreatedBody(body, tools::EsVersion::v7, "web", "Jq3Xo4wB0m1Yf6cTnQ2z", 4711);
    es::IndexResult res;
    for (int64_t i = 0; i < count; ++i) {
      if (es::decodeIndexAnswer(body, res)) return 1;
      total += res.id.size();
    }
  } else {
    std::cerr << "bench-decode: --what message or answer\n";
    return 2;
  }
  std::cout << total << "\n";
  return 0;
}
