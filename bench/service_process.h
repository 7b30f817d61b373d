#pragma once

// The bench copy of the service: the real executable, built to read its
// configuration from the bench's directory, run as a child process.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct ServiceConfig {
  std::string kafka;  // bootstrap address
  std::string topic;
  std::string group;
  std::string es;  // node address
  int64_t maxChanSize = 10000;
  int64_t nums = 4;
  std::string logDir;
  std::string logLevel = "info";
  // The [delivery] section; none when mode is empty (best-effort).
  std::string mode;
  int64_t bulkDocs = 1000;
  int64_t bulkBytes = 5242880;
  int64_t lingerMs = 20;
  // The [metrics] section's listen value; no section when empty.
  std::string metricsListen;
  // [es] index; none when empty.
  std::string esIndex;
  // [kafka] assignor; not written when empty.
  std::string assignor;
};

// Writes the configuration file that the next service started reads.
void writeConfig(const ServiceConfig& c);
// The same, to path: for a service started with --config path.
void writeConfig(const ServiceConfig& c, const std::string& path);

// A program and its arguments, run in place of the service.
struct Command {
  std::vector<std::string> argv;
};

class ServiceProcess {
 public:
  // Starts the service with args and its standard output and error going
  // to files in dir. BENCH_SERVICE_WRAPPER, when set, is a command line (split at
  // blanks) put in front, such as a profiler. Throws std::runtime_error
  // when it cannot be started.
  explicit ServiceProcess(const std::string& dir, const std::vector<std::string>& args = {});
  // Starts command (a program looked up on PATH, then its arguments) the
  // same way, with no wrapper: the shippers the service is measured beside.
  ServiceProcess(const std::string& dir, Command command);
  // Kills the service if it still runs, and reaps it.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it is still running.
  bool running();
  // SIGTERM, then waits up to limit: the exit status, or -1 when it had to
  // be killed or ended by a signal.
  int stop(std::chrono::seconds limit);

 private:
  void start(const std::string& dir, std::vector<std::string> args);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace bench
