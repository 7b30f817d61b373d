#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A program run in its own working directory with standard output and
// error going to files there ("stdout", "stderr"), with args after its
// name. Killed if still running when it goes.
class Child {
 public:
  Child(const std::string& program, const std::string& dir, const std::vector<std::string>& args = {}) : dir_(dir) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Whether the program has its own handler for sig: the announcement that
  // it is up comes just before it takes signals, and a signal sent between
  // the two ends it by the signal's default effect.
  bool catches(int sig) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
  }

  // The wait status once the program ended, or -1 when limit passed first.
  int wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_) {
      pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        done_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  bool running() { return wait(std::chrono::milliseconds(0)) == -1; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
};
