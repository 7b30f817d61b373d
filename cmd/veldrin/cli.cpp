/*
 * Turns the command line into an Args value and produces the text behind --help, --version and
 * --check. parse() writes nothing itself: a command line it refuses comes back as Action::Misuse
 * with the reason in problem, so printing is left to the caller. check() hands the path to
 * conf::check and writes the findings to the stream it is given, returning the exit status.
 */
#include "cmd/veldrin/cli.h"

#include <curl/curl.h>
#include <librdkafka/rdkafka.h>
#include <openssl/crypto.h>

#include "cmd/veldrin/conf/check.h"

#ifndef VELDRIN_VERSION
#error "VELDRIN_VERSION is the project's version, from its project() line"
#endif

namespace cli {

Args parse(int argc, const char* const argv[]) {
  Args out;
  bool version = false, help = false, check = false;
  auto misuse = [](std::string problem) {
    Args bad;
    bad.action = Action::Misuse;
    bad.problem = std::move(problem);
    return bad;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Pointing at the matching bool lets one branch set all three flags and catch a repeat.
    bool* flag = arg == "--version" ? &version : arg == "--help" ? &help : arg == "--check" ? &check : nullptr;
    if (flag) {
      if (*flag) return misuse(std::string(arg) + " given twice");
      *flag = true;
    } else if (arg == "--config") {
      if (out.config) return misuse("--config given twice");
      // A FILE that looks like an option is an option whose FILE is missing;
      // a file of such a name can still be given as ./-name.
      if (i + 1 == argc || argv[i + 1][0] == '\0' || argv[i + 1][0] == '-') return misuse("--config needs a FILE");
      // The increment steps over FILE, so the loop doesn't take it for an argument of its own.
      out.config = argv[++i];
    } else {
      return misuse("unknown argument \"" + std::string(arg) + "\"");
    }
  }
  if (version || help) {
    // One of the two flags was seen, so argc is at least 2 and anything larger means company:
    // "--version --help" has argc 3 and is refused in the name of --version.
    if (argc != 2) return misuse(std::string(version ? "--version" : "--help") + " takes no other argument");
    out.action = version ? Action::Version : Action::Help;
  } else if (check) {
    // config stays as parsed, so --check and --config work in either order.
    out.action = Action::Check;
  }
  return out;
}

std::string usage(std::string_view defaultConfig) {
  std::string config(defaultConfig);
  return "Usage: veldrin [--config FILE]\n"
         "       veldrin --check [--config FILE]\n"
         "       veldrin --version\n"
         "       veldrin --help\n"
         "\n"
         "Moves log messages from Kafka into Elasticsearch until SIGINT or SIGTERM;\n"
         "--check, --version and --help only tell and exit.\n"
         "\n"
         "  --config FILE  read FILE instead of " + config + "\n"
         "  --check        check the configuration and exit: each finding as FILE:LINE: text\n"
         "                 on standard output; status 0 when there is none, 1 otherwise\n"
         "  --version      the version and those of librdkafka, libcurl and OpenSSL\n"
         "  --help         this text\n";
}

std::string_view version() { return VELDRIN_VERSION; }

std::string versionText() {
  return "veldrin " + std::string(version()) + "\n" +
         "librdkafka " + rd_kafka_version_str() + "\n" +
         "libcurl " + curl_version_info(CURLVERSION_NOW)->version + "\n" +
         "OpenSSL " + OpenSSL_version(OPENSSL_FULL_VERSION_STRING) + "\n";
}

int check(const std::string& path, std::ostream& out) {
  const std::vector<conf::Finding> findings = conf::check(path);
  for (const conf::Finding& f : findings) {
    // Some texts come from errors that end their own line.
    std::string line = conf::describe(path, f);
    while (line.ends_with('\n')) line.pop_back();
    out << line << '\n';
  }
  // Buffered findings are pushed out before the caller gets the status.
  out.flush();
  return findings.empty() ? 0 : 1;
}

}  // namespace cli
