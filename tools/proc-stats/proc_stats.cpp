/*
 * Turns text files under /proc into numbers: processor time from the process's stat file, context
 * switches from the status file of each of its threads, memory from its own status file.
 * statusField does the look-up by name for the last two, and a file that cannot be opened counts
 * as 0.
 */
#include "tools/proc-stats/proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tools {

namespace {

// The value of "name:" in a /proc status file, 0 when absent.
uint64_t statusField(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Anchored at the line's start and ended by the colon, so voluntary_ctxt_switches does not
    // match the nonvoluntary line.
    if (line.rfind(name, 0) == 0 && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return 0;
}

}  // namespace

ProcessCounters counters(pid_t pid) {
  ProcessCounters c;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: count from the last ')'.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return c;
  // Skips the parenthesis and the blank to land on field 3; the eleven fields 3 to 13 are then
  // dropped, leaving 14 and 15, utime and stime.
  std::istringstream fields(all.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  uint64_t utime = 0, stime = 0;
  fields >> utime >> stime;
  const auto tick = uint64_t(sysconf(_SC_CLK_TCK));
  // Ticks to microseconds: at 100 ticks a second, 250 ticks are 2,500,000.
  c.userMicros = utime * 1000000 / tick;
  c.systemMicros = stime * 1000000 / tick;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    const std::string status = task.path().string() + "/status";
    c.voluntarySwitches += statusField(status, "voluntary_ctxt_switches");
    c.involuntarySwitches += statusField(status, "nonvoluntary_ctxt_switches");
  }
  return c;
}

uint64_t peakResident(pid_t pid) {
  return statusField("/proc/" + std::to_string(pid) + "/status", "VmHWM") * 1024;  // in kB
}

uint64_t resident(pid_t pid) { return statusField("/proc/" + std::to_string(pid) + "/status", "VmRSS") * 1024; }

}  // namespace tools
