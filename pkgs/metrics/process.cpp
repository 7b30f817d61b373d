#include "pkgs/metrics/process.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace metrics {
namespace {

std::string slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

bool parseStat(std::string_view stat, long ticksPerSecond, long pageSize, double bootTime, ProcessStats& out) {
  // The command name may hold blanks and parentheses: the fields follow the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return false;
  std::string_view rest = stat.substr(close + 1);
  // Field 3 (state) is the first after the name; utime is 14, stime 15,
  // starttime 22, rss 24.
  uint64_t fields[25] = {};
  int n = 3;
  size_t at = 0;
  while (n <= 24) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    if (at >= end) return false;
    if (n > 3) {
      // Some fields are signed; a negative one reads as 0.
      uint64_t v = 0;
      std::from_chars(rest.data() + at, rest.data() + end, v);
      fields[n] = v;
    }
    at = end;
    ++n;
  }
  out.cpuSeconds = double(fields[14] + fields[15]) / double(ticksPerSecond);
  out.startTimeSeconds = bootTime + double(fields[22]) / double(ticksPerSecond);
  out.residentBytes = fields[24] * uint64_t(pageSize);
  return true;
}

double parseBootTime(std::string_view procStat) {
  size_t at = procStat.find("\nbtime ");
  if (at == std::string_view::npos) return 0;
  at += 7;
  uint64_t v = 0;
  std::from_chars(procStat.data() + at, procStat.data() + procStat.size(), v);
  return double(v);
}

ProcessStats readProcess() {
  ProcessStats out;
  parseStat(slurp("/proc/self/stat"), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), parseBootTime(slurp("/proc/stat")),
            out);
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++out.openFds;
  return out;
}

}  // namespace metrics
