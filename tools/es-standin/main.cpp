// es-standin: one Elasticsearch node's answers on 127.0.0.1 for the demo
// and the benchmarks. Prints the port as the first line of standard
// output, takes control lines on standard input and runs until SIGINT or
// SIGTERM.

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "pkgs/files/fd.h"
#include "tools/es-standin/cli.h"
#include "tools/es-standin/control_input.h"
#include "tools/es-standin/es_standin.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  tools::ParsedCommandLine parsed = tools::parseCommandLine(args);
  if (!parsed.error.empty()) {
    std::cerr << "es-standin: " << parsed.error << "\n" << tools::kUsage;
    return 2;
  }
  if (parsed.value.help) {
    std::cout << tools::kUsage;
    return 0;
  }

  // Blocked before any thread starts, so that every thread inherits the
  // mask and only the signalfd below sees the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  files::Fd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!signals) {
    std::cerr << "es-standin: signalfd failed\n";
    return 1;
  }

  try {
    tools::EsStandin server({parsed.value.port, parsed.value.settings});
    std::cout << server.port() << std::endl;
    tools::runControlInput(server, STDIN_FILENO, signals.get(), STDOUT_FILENO);
    server.stop();
  } catch (const std::system_error& e) {
    std::cerr << "es-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
