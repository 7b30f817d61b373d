#include "tools/soak/supervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/proc-stats/proc_stats.h"

namespace soak {

namespace {

// The unit's RestartSec.
constexpr std::chrono::seconds kRestartPause{1};
constexpr std::chrono::milliseconds kSampleEvery{100};

}  // namespace

EndCause classifyEnd(int status, bool sentKill, bool sentTerm) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGKILL && sentKill) return {"SIGKILL (sent)", true};
    // Before its handlers are in place a program ends as the signal says,
    // which a stop by systemd takes as clean too.
    if (sig == SIGTERM && sentTerm) return {"SIGTERM (sent) before it was handled", true};
    return {std::string("signal ") + strsignal(sig) + " (not sent)", false};
  }
  const int code = WEXITSTATUS(status);
  const std::string after = sentTerm ? " after SIGTERM" : "";
  switch (code) {
    case 0:
      // An end nobody asked for, even a clean one, is not the service's way.
      return {"exit 0" + after, sentTerm};
    case 1:
    case 2:
      return {"exit " + std::to_string(code) + after, true};
    default:
      return {"exit " + std::to_string(code) + after + " (undocumented)", false};
  }
}

Instance::Instance(InstanceSetup setup, EventLog& log) : setup_(std::move(setup)), log_(log) {
  thread_ = std::thread([this] { supervise(); });
}

Instance::~Instance() {
  {
    threads::MutexLock lock(mu_);
    quit_ = true;
    wanted_ = false;
    if (pid_ > 0) {
      sentKill_ = true;
      ::kill(pid_, SIGKILL);
    }
  }
  changed_.notifyAll();
  thread_.join();
}

void Instance::start() {
  {
    threads::MutexLock lock(mu_);
    wanted_ = true;
  }
  changed_.notifyAll();
}

void Instance::kill() {
  threads::MutexLock lock(mu_);
  if (pid_ > 0) {
    sentKill_ = true;
    ::kill(pid_, SIGKILL);
  }
}

void Instance::stop(bool restart) {
  {
    threads::MutexLock lock(mu_);
    if (pid_ > 0 && !sentTerm_) {
      sentTerm_ = true;
      termAt_ = std::chrono::steady_clock::now();
      ::kill(pid_, SIGTERM);
    }
    restartAfterStop_ = restart;
    wanted_ = restart;
  }
  changed_.notifyAll();
}

bool Instance::waitStopped(std::chrono::seconds limit) {
  threads::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!(pid_ == 0 && !wanted_) && changed_.waitUntil(mu_, until)) {
  }
  return pid_ == 0 && !wanted_;
}

Instance::Stats Instance::stats() const {
  threads::MutexLock lock(mu_);
  return stats_;
}

pid_t Instance::pid() const {
  threads::MutexLock lock(mu_);
  return pid_;
}

pid_t Instance::spawn() {
  // Everything the child needs is made before the fork: only system calls
  // after it, since this process has many threads.
  const std::string out = setup_.dir + "/stdout", err = setup_.dir + "/stderr";
  const char* argv[] = {setup_.binary.c_str(), nullptr};
  // Closed by the exec: until then the child is a copy of this process,
  // whose resident size /proc would report as the service's.
  int execed[2];
  if (pipe2(execed, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    ::close(execed[1]);
    char c;
    while (pid > 0 && (::read(execed[0], &c, 1) < 0 && errno == EINTR)) {
    }
    ::close(execed[0]);
    return pid;
  }
  if (chdir(setup_.dir.c_str()) != 0) _exit(126);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) _exit(126);
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) _exit(126);
  if (setup_.user) {
    if (setgroups(0, nullptr) != 0 || setgid(setup_.user->second) != 0 || setuid(setup_.user->first) != 0) _exit(126);
  }
  execv(argv[0], const_cast<char* const*>(argv));
  _exit(127);
}

// Runs on the instance's own thread: starts the service while it is
// wanted, reaps it, counts the end and restarts it after the pause.
void Instance::supervise() {
  mu_.lock();
  for (;;) {
    while (!(quit_ || wanted_)) changed_.wait(mu_);
    if (quit_) break;
    sentKill_ = sentTerm_ = restartAfterStop_ = false;
    pid_ = spawn();
    if (pid_ < 0) {
      pid_ = 0;
      stats_.crashes.push_back("fork failed: " + std::string(strerror(errno)));
      wanted_ = false;
      continue;
    }
    ++stats_.starts;
    const pid_t pid = pid_;
    mu_.unlock();
    log_.add(setup_.name + " started, pid " + std::to_string(pid));
    // The kernel's peak of the running program, read while it runs: the
    // peak wait4 reports would include this process's own, from the fork.
    int status = 0;
    uint64_t peak = 0;
    for (;;) {
      peak = std::max(peak, tools::peakResident(pid) / 1024);
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) break;
      std::this_thread::sleep_for(kSampleEvery);
    }
    mu_.lock();
    pid_ = 0;
    stats_.peakRssKb = std::max(stats_.peakRssKb, peak);
    const EndCause end = classifyEnd(status, sentKill_, sentTerm_);
    ++stats_.ends[end.cause];
    std::string note = setup_.name + " ended: " + end.cause + ", peak RSS " + std::to_string(peak / 1024) + " MiB";
    if (sentTerm_ && !sentKill_) {
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - termAt_).count();
      stats_.longestStopSeconds = std::max(stats_.longestStopSeconds, took);
      note += ", stop took " + std::to_string(took) + " s";
    }
    if (!end.expected) stats_.crashes.push_back(setup_.name + ": " + end.cause);
    // Restart=on-failure: any end but an asked-for stop; an asked-for
    // restart after one.
    const bool asked = sentTerm_ && !restartAfterStop_;
    if (asked) wanted_ = false;
    changed_.notifyAll();
    mu_.unlock();
    log_.add(note);
    mu_.lock();
    if (wanted_ && !quit_) {
      const auto until = std::chrono::steady_clock::now() + kRestartPause;
      while (!quit_ && changed_.waitUntil(mu_, until)) {
      }
    }
  }
  mu_.unlock();
}

}  // namespace soak
