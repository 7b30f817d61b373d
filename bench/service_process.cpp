/*
 * Writes the service's configuration and runs the service, or another command, as a child process.
 * Both constructors build an argument list and pass it to start, which spawns the child with its
 * output going to files. After that running, stop and the destructor work on the same pid_,
 * status_ and reaped_. Once the child is reaped the system may give its pid to another process, so
 * reaped_ keeps them from signalling or waiting for it again.
 */
#include "bench/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

void writeConfig(const ServiceConfig& c) { writeConfig(c, BENCH_SERVICE_CONFIG); }

void writeConfig(const ServiceConfig& c, const std::string& path) {
  std::ofstream out(path, std::ios::trunc);
  out << "[kafka]\naddress = " << c.kafka << "\ntopic = " << c.topic << "\ngroup = " << c.group;
  if (!c.assignor.empty()) out << "\nassignor = " << c.assignor;
  out << "\n\n[es]\naddress = " << c.es << "\nmax_chan_size = " << c.maxChanSize << "\nnums = " << c.nums
      << "\n\n[log]\nfilePath = " << c.logDir << "\nfilename = veldrin.log\nloglevel = " << c.logLevel
      << "\nmax_age = 7\n";
  if (!c.mode.empty()) {
    out << "\n[delivery]\nmode = " << c.mode << "\nbulk_docs = " << c.bulkDocs << "\nbulk_bytes = " << c.bulkBytes
        << "\nlinger_ms = " << c.lingerMs << "\n";
  }
  if (!c.metricsListen.empty()) out << "\n[metrics]\nlisten = " << c.metricsListen << "\n";
  if (!c.esIndex.empty()) out << "\n[es]\nindex = " << c.esIndex << "\n";
  // Flushing here brings out a failed open or write, which the stream's destructor would swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  // Kept from other users, so that the service logs no warning about it.
  std::filesystem::permissions(path, std::filesystem::perms(0640));
}

ServiceProcess::ServiceProcess(const std::string& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args;
  if (const char* wrapper = std::getenv("BENCH_SERVICE_WRAPPER")) {
    std::istringstream words(wrapper);
    // A wrapper of "nice -n 5" puts three entries before the service's path. Quotes do not group
    // words.
    for (std::string w; words >> w;) args.push_back(w);
  }
  args.push_back(BENCH_SERVICE_PATH);
  args.insert(args.end(), extra.begin(), extra.end());
  start(dir, std::move(args));
}

ServiceProcess::ServiceProcess(const std::string& dir, Command command) {
  start(dir, std::move(command.argv));
}

void ServiceProcess::start(const std::string& dir, std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn is done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out = dir + "/service.stdout", err = dir + "/service.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets an empty standard input and cannot read the bench's own. O_TRUNC below means
  // that a second child with the same dir replaces the first one's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The result is itself the error number, and 0 means success. A name without a slash is looked
  // up on PATH.
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0]);
}

ServiceProcess::~ServiceProcess() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool ServiceProcess::running() {
  if (reaped_) return false;
  // With WNOHANG the call returns 0 while the child lives. Once it has ended, the call reaps it
  // and leaves its exit status in status_ for stop.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

int ServiceProcess::stop(std::chrono::seconds limit) {
  // running reaps a child that has already ended, so no signal goes to its old pid and its saved
  // status is returned below.
  if (running()) ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asks once more, so that a child that ended during the last sleep still reports its own status.
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    return -1;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace bench
