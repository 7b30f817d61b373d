// bench-standin: the stand-in's own limit, one-document POSTs from a
// raw-socket client (no libcurl, TCP_NODELAY), so that the pipeline's
// figures are known to measure the service and not the stand-in. One JSON
// line per run and number of connections.

#include <iostream>

#include "bench/options.h"
#include "bench/raw_poster.h"
#include "bench/report.h"
#include "bench/values.h"
#include "tools/es-standin/es_standin.h"

int main(int argc, char** argv) try {
  bench::Options opt(argc, argv);
  const auto size = size_t(opt.integer("size", 300));
  const auto count = size_t(opt.integer("count", 200000));
  const std::vector<int64_t> connectionsList = opt.integers("connections", {1, 4, 16});
  const int runs = int(opt.integer("runs", 3));

  const std::vector<std::string> bodies = bench::documentBodies("bench", bench::makeMessages(count, size));
  tools::EsStandin::Options so;
  so.settings.record = false;
  tools::EsStandin standin(so);

  for (int run = 1; run <= runs; ++run) {
    for (int64_t connections : connectionsList) {
      bench::PostRun r = bench::rawPostAll(standin.port(), "/bench/_doc/", bodies, int(connections));
      bench::Line line = {{"figure", "standin"}, {"connections", connections}, {"size", size}, {"count", count},
                          {"run", run}, {"raw_rate", double(r.ok) / r.seconds}, {"ok", r.ok}, {"failed", r.failed}};
      if (r.ok != count) line["error"] = "failed requests";
      bench::emit(line);
    }
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "bench-standin: " << e.what() << "\n";
  return 1;
}
