/*
 * Turns a shipper's name into the command line that starts it, and tells beforehand whether its
 * tools are installed. The names are matched in missingTools and again in peerCommand, so a new
 * one has to be added to both as well as to peerNames. The rsyslog variants get their settings
 * through a template filled in and written to the run's directory, the Python and Node ones
 * through command-line flags. The command is only returned; running it is left to the caller.
 */
#include "bench/peer_shippers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace bench {

namespace {

namespace fs = std::filesystem;

const std::string kPeers = BENCH_PEERS_DIR;
// The interpreter Debian's python3-* packages are installed for, not one
// that PATH may put first.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "@" + name + "@";
    // The search resumes after the inserted text, so a value containing its own mark cannot loop
    // forever. With TOPIC set to bench, "@TOPIC@-x" becomes "bench-x".
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// Whether rsyslog's loadable module name is installed in any of Debian's
// library directories.
bool rsyslogModule(const std::string& name) {
  std::error_code ec;
  // Looks one level down, as in /usr/lib/x86_64-linux-gnu/rsyslog. If /usr/lib cannot be opened,
  // ec makes the loop empty and the answer false.
  for (const auto& dir : fs::directory_iterator("/usr/lib", ec))
    if (fs::exists(dir.path() / "rsyslog" / name, ec)) return true;
  return false;
}

// The command goes through the shell, so quotes in it are interpreted; only exit status 0 counts
// as success.
bool quietly(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

std::vector<std::string> rsyslog(const std::string& conf, const PeerRun& run) {
  const std::string work = run.dir + "/work";
  fs::create_directories(work);
  const std::string text = substitute(readFile(kPeers + "/" + conf), {{"WORKDIR", work},
                                                                      {"TOPIC", run.topic},
                                                                      {"BROKERS", run.brokers},
                                                                      {"GROUP", run.group},
                                                                      {"ES_PORT", std::to_string(run.esPort)},
                                                                      {"WORKERS", std::to_string(run.workers)}});
  const std::string path = run.dir + "/rsyslog.conf";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the caller gets the command.
  std::ofstream(path) << text;
  // -n keeps rsyslogd in the foreground, so the process started stays the one to measure and stop.
  // The pid file of its own keeps it apart from a system rsyslogd.
  return {kRsyslogd, "-n", "-f", path, "-i", run.dir + "/rsyslogd.pid"};
}

std::vector<std::string> shipperArgs(const PeerRun& run) {
  return {"--brokers", run.brokers, "--topic", run.topic,   "--group",
          run.group,   "--es",      run.es,    "--workers", std::to_string(run.workers)};
}

}  // namespace

const std::vector<std::string>& peerNames() {
  static const std::vector<std::string> names = {"rsyslog-raw", "rsyslog-document", "python", "node"};
  return names;
}

std::string missingTools(const std::string& peer) {
  if (peer == "rsyslog-raw" || peer == "rsyslog-document") {
    if (!fs::exists(kRsyslogd)) return "no rsyslogd (package rsyslog)";
    if (!rsyslogModule("imkafka.so")) return "no imkafka (package rsyslog-kafka)";
    if (!rsyslogModule("omelasticsearch.so")) return "no omelasticsearch (package rsyslog-elasticsearch)";
    if (peer == "rsyslog-document" && !rsyslogModule("mmjsonparse.so")) return "no mmjsonparse";
    return "";
  }
  if (peer == "python") {
    // Imports both libraries with the same interpreter that peerCommand uses, so a package
    // installed for another Python does not count.
    if (!quietly(std::string(kPython) + " -c 'import confluent_kafka, elasticsearch'"))
      return "python3-confluent-kafka or python3-elasticsearch not installed";
    return "";
  }
  if (peer == "node") {
    if (!quietly("node --version")) return "no node (package nodejs)";
    for (const char* module : {"kafkajs", "@elastic/elasticsearch"})
      if (!fs::exists(kPeers + "/node/node_modules/" + module + "/package.json"))
        return std::string(module) + " not installed (bench/peers/install)";
    return "";
  }
  return "unknown shipper " + peer;
}

std::vector<std::string> peerCommand(const std::string& peer, const PeerRun& run) {
  if (peer == "rsyslog-raw") return rsyslog("rsyslog-raw.conf", run);
  if (peer == "rsyslog-document") return rsyslog("rsyslog-document.conf", run);
  std::vector<std::string> command;
  if (peer == "python")
    command = {kPython, kPeers + "/shipper.py"};
  else if (peer == "node")
    command = {"node", kPeers + "/node/shipper.js"};
  else
    throw std::runtime_error("unknown shipper " + peer);
  // Both scripts take the same flags, appended after the interpreter and script path.
  for (std::string& a : shipperArgs(run)) command.push_back(std::move(a));
  return command;
}

}  // namespace bench
