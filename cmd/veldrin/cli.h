#pragma once

// The command line: what the service is asked to do and which configuration
// file it reads. Without arguments it runs, as it always has.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace cli {

enum class Action {
  Run,      // no argument, or only --config FILE
  Version,  // --version
  Help,     // --help
  Check,    // --check [--config FILE]: the configuration check, nothing else
  Misuse,   // anything else: the usage on standard error, status 2
};

struct Args {
  Action action = Action::Run;
  std::optional<std::string> config;  // --config FILE; none: the compiled-in path
  std::string problem;                // for Misuse: what was wrong, one line

  friend bool operator==(const Args&, const Args&) = default;
};

// argv[0] is the program; every other argument is looked at.
Args parse(int argc, const char* const argv[]);

// The usage text; defaultConfig is the path read without --config.
std::string usage(std::string_view defaultConfig);

// The project's version, "X.Y.Z".
std::string_view version();

// "veldrin X.Y.Z", then the librdkafka, libcurl and OpenSSL versions the
// process runs with, one line each.
std::string versionText();

// The configuration check of the file at path: each finding on its line in
// out; 0 when there is none, 1 otherwise.
int check(const std::string& path, std::ostream& out);

}  // namespace cli
