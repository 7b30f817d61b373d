// bench-logging: info entries through Log into the log file and the
// rotated file, against plain write() calls of lines of the same lengths
// to two files, alternating in the same process. One JSON line per run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "bench/options.h"
#include "bench/report.h"
#include "pkgs/json/json.h"
#include "pkgs/logger/init.h"
#include "pkgs/time/format.h"
#include "pkgs/logger/logger.h"
#include "pkgs/files/fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// About what the service logs at info: a sentence with a few numbers.
constexpr const char* kMessage =
    "consumer group rebalanced: generation 42 began with 16 claims over 2 topics; partitions 0-15 assigned "
    "to member veldrin-7f3a in 12 ms";

// The two lines one entry makes: the rotated file's, then the log file's.
std::pair<std::string, std::string> linesOf(const std::string& msg) {
  const timefmt::Time now = std::chrono::system_clock::now();
  std::string hook = "{\"level\":\"info\",\"msg\":";
  json::appendString(hook, msg);
  std::string main = hook;
  hook.append(",\"time\":\"");
  timefmt::appendDateTime(hook, now);
  hook.append("\"}\n");
  main.append(",\"time\":\"");
  timefmt::appendRFC3339(main, now);
  main.append("\"}\n");
  return {hook, main};
}

uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

double serviceRate(const std::string& logpath, uint64_t entries, double& bytesPerEntry) {
  const uint64_t before = fileSize(logpath);  // through the link: the rotated file
  const auto start = Clock::now();
  for (uint64_t i = 0; i < entries; ++i) logger::Log.Info(kMessage);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  bytesPerEntry = double(fileSize(logpath) - before) / double(entries);
  return double(entries) / s;
}

double baselineRate(const std::string& dir, uint64_t entries) {
  const auto [hook, main] = linesOf(kMessage);
  const std::string a = dir + "/baseline-rotated.log", b = dir + "/baseline-main.log";
  double s;
  {
    files::Fd fa(::open(a.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    files::Fd fb(::open(b.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    const auto start = Clock::now();
    for (uint64_t i = 0; i < entries; ++i) {
      (void)!::write(fa.get(), hook.data(), hook.size());
      (void)!::write(fb.get(), main.data(), main.size());
    }
    s = std::chrono::duration<double>(Clock::now() - start).count();
  }
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  return double(entries) / s;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opt(argc, argv);
  const auto entries = uint64_t(opt.integer("entries", 100000));
  const int runs = int(opt.integer("runs", 5));
  const std::string dir = opt.text("dir", std::filesystem::temp_directory_path() / "veldrin-bench-logging");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  const std::string logpath = dir + "/logs/veldrin.log";
  if (error::Error err = logger::Init(logpath, "info", std::chrono::hours(24 * 7))) {
    std::cerr << "bench-logging: " << err.msg << "\n";
    return 1;
  }
  const auto [hook, main] = linesOf(kMessage);
  for (int run = 1; run <= runs; ++run) {
    bench::Line line = {{"figure", "logging"}, {"entries", entries}, {"run", run},
                        {"rotated_line_bytes", hook.size()}, {"main_line_bytes", main.size()}};
    double bytes = 0;
    if (run % 2 == 1) {
      line["baseline_rate"] = baselineRate(dir, entries);
      line["service_rate"] = serviceRate(logpath, entries, bytes);
    } else {
      line["service_rate"] = serviceRate(logpath, entries, bytes);
      line["baseline_rate"] = baselineRate(dir, entries);
    }
    // Each entry must have reached the rotated file, one line of that length.
    line["rotated_bytes_per_entry"] = bytes;
    bench::emit(line);
  }
  return 0;
}
