// bench-gzip: what [es] compression = gzip costs and saves per document, in
// one process and on one thread. For values of --size bytes it makes the
// service's own bodies (single-document bodies as the default mode posts
// them, _bulk bodies of --bulk documents as at-least-once does), then, for
// each zlib level in --levels, compresses every body with one compressor
// as a worker's connection does. A line per run and level: the CPU time of
// the compression per document beside the CPU time of making the bodies
// (what every document costs without compression), and the bytes per
// document on the wire with and without it.

#include <time.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/report.h"
#include "bench/values.h"
#include "pkgs/es/gzip.h"

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<int> levelsOf(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) try {
  const bench::Options opts(argc, argv);
  const int64_t count = opts.integer("count", 200000);
  const int64_t size = opts.integer("size", 300);
  const int64_t bulk = opts.integer("bulk", 1000);
  const int64_t runs = opts.integer("runs", 3);
  const std::vector<int> levels = levelsOf(opts.text("levels", "1,6"));
  const std::vector<bench::Message> messages = bench::makeMessages(size_t(count), size_t(size));

  for (const std::string shape : {"index", "bulk"}) {
    for (int64_t run = 0; run < runs; ++run) {
      bench::progress("gzip: " + shape + " bodies, " + std::to_string(size) + " B values, run " +
                      std::to_string(run + 1));
      const double madeFrom = cpuSeconds();
      const std::vector<std::string> bodies =
          shape == "index" ? bench::documentBodies("web", messages)
                           : bench::bulkBodies("web", messages, 16, size_t(bulk));
      const double makeSeconds = cpuSeconds() - madeFrom;
      size_t plainBytes = 0;
      for (const std::string& b : bodies) plainBytes += b.size();

      for (int level : levels) {
        es::Gzip gz(level);
        size_t wireBytes = 0;
        std::string_view out;
        const double from = cpuSeconds();
        for (const std::string& b : bodies) {
          if (error::Error err = gz.compress(b, out)) throw std::runtime_error(err.msg);
          wireBytes += out.size();
        }
        const double seconds = cpuSeconds() - from;
        bench::Line line;
        line["figure"] = "gzip";
        line["shape"] = shape;
        line["size"] = size;
        line["level"] = level;
        line["count"] = count;
        if (shape == "bulk") line["bulk_docs"] = bulk;
        line["gzip_cpu_us_per_doc"] = seconds * 1e6 / double(count);
        line["body_cpu_us_per_doc"] = makeSeconds * 1e6 / double(count);
        line["none_bytes_per_doc"] = double(plainBytes) / double(count);
        line["gzip_bytes_per_doc"] = double(wireBytes) / double(count);
        bench::emit(line);
      }
    }
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "bench-gzip: " << e.what() << "\n";
  return 1;
}
