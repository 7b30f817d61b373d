// kafka-local: a Kafka on loopback for the demo and the benchmarks.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/kafka-local/mock_cluster.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  kafka-local serve [--brokers N] [--topic NAME:PARTITIONS]...\n"
    "      Starts N brokers (default 1) on 127.0.0.1 and creates the topics, prints the\n"
    "      bootstrap address as the first line and runs until SIGTERM or SIGINT.\n"
    "      Standard input takes commands, one a line: \"down ID\" and \"up ID\", where ID\n"
    "      is a broker from 1 to N or \"all\".\n"
    "  kafka-local produce --bootstrap ADDRESS --topic NAME [--codec CODEC] [--partition P] [FILE]\n"
    "      Produces one message per line of FILE (standard input when absent): \"VALUE\"\n"
    "      without a key, or \"KEY<TAB>VALUE\"; \\N stands for an absent key or value.\n"
    "      CODEC: none (default), gzip, snappy, lz4, zstd.\n";

// Returns 2, so callers can tell a wrong command line from a failed run, which returns 1.
int usage(const std::string& why) {
  std::cerr << "kafka-local: " << why << "\n" << kUsage;
  return 2;
}

// Compares with codecName instead of keeping a second list of names, so the spellings cannot drift
// apart.
std::optional<tools::Codec> parseCodec(const std::string& s) {
  for (auto c : {tools::Codec::None, tools::Codec::Gzip, tools::Codec::Snappy, tools::Codec::Lz4, tools::Codec::Zstd})
    if (tools::codecName(c) == s) return c;
  return std::nullopt;
}

// One line of produce's input as a record.
tools::Record parseRecord(const std::string& line) {
  // Only a field that is exactly \N is absent; an empty field is a present, empty string.
  auto field = [](const std::string& s) -> std::optional<std::string> {
    if (s == "\\N") return std::nullopt;
    return s;
  };
  tools::Record r;
  // Splits at the first tab, so the value may contain more: "k", tab, "a", tab, "b" has key "k"
  // and a value with a tab in it. A line without a tab has no key at all.
  size_t tab = line.find('\t');
  if (tab == std::string::npos) {
    r.value = field(line);
  } else {
    r.key = field(line.substr(0, tab));
    r.value = field(line.substr(tab + 1));
  }
  return r;
}

// Reads the whole input into memory before producing, so nothing is sent until the input ends.
int produce(const std::vector<std::string>& args) {
  std::string bootstrap, topic, file;
  tools::Codec codec = tools::Codec::None;
  // The unassigned partition leaves the choice to librdkafka's partitioner.
  int32_t partition = RD_KAFKA_PARTITION_UA;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that comes last without its value matches no branch below and is reported as an
    // unknown argument.
    bool hasValue = i + 1 < args.size();
    if (a == "--bootstrap" && hasValue) bootstrap = args[++i];
    else if (a == "--topic" && hasValue) topic = args[++i];
    else if (a == "--partition" && hasValue) partition = std::stoi(args[++i]);
    else if (a == "--codec" && hasValue) {
      auto c = parseCodec(args[++i]);
      if (!c) return usage("unknown codec " + args[i]);
      codec = *c;
    } else if (!a.empty() && a[0] != '-' && file.empty()) file = a;
    else return usage("unknown argument " + a);
  }
  if (bootstrap.empty() || topic.empty()) return usage("produce needs --bootstrap and --topic");

  std::ifstream in;
  if (!file.empty()) {
    in.open(file, std::ios::binary);
    if (!in) return usage("cannot open " + file);
  }
  std::istream& src = file.empty() ? std::cin : in;
  std::vector<tools::Record> records;
  for (std::string line; std::getline(src, line);) {
    records.push_back(parseRecord(line));
    records.back().partition = partition;
  }
  if (error::Error err = tools::produce(bootstrap, topic, records, codec)) {
    std::cerr << "kafka-local: " << err.msg << "\n";
    return 1;
  }
  // The summary goes to standard error, as the errors do.
  std::cerr << "kafka-local: produced " << records.size() << " messages to " << topic << "\n";
  return 0;
}

// Runs "down ID" / "up ID"; prints what it did or why not.
void command(tools::MockCluster& cluster, const std::string& line) {
  // For "down 2" the verb is "down" and the id "2"; without a space the whole line is the verb and
  // the id is empty.
  std::string verb = line.substr(0, line.find(' '));
  std::string id = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
  // -1 stands for all brokers in the calls below.
  int32_t broker = id == "all" ? -1 : std::atoi(id.c_str());
  error::Error err;
  if (verb == "down") err = cluster.brokerDown(broker);
  else if (verb == "up") err = cluster.brokerUp(broker);
  else
    err = error::Error("unknown command: " + line);
  // One reply line per command, flushed by endl so that a program reading through a pipe gets it
  // at once.
  std::cout << (err ? "error: " + err.msg : "ok: " + line) << std::endl;
}

// Checks all arguments before starting anything, so a usage error leaves no cluster behind.
int serve(const std::vector<std::string>& args) {
  int brokers = 1;
  std::vector<std::pair<std::string, int>> topics;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--brokers" && i + 1 < args.size()) {
      brokers = std::atoi(args[++i].c_str());
    } else if (a == "--topic" && i + 1 < args.size()) {
      const std::string& t = args[++i];
      // Searches from the end, so the partition count is what follows the last colon: "orders:3"
      // gives "orders" and 3.
      size_t colon = t.rfind(':');
      if (colon == std::string::npos) return usage("--topic takes NAME:PARTITIONS");
      topics.emplace_back(t.substr(0, colon), std::atoi(t.c_str() + colon + 1));
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (brokers < 1) return usage("--brokers must be 1 or more");

  // Blocked before librdkafka starts its threads, so they inherit the mask
  // and the signals reach only the signalfd below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int sfd = signalfd(-1, &stop, SFD_CLOEXEC);

  tools::MockCluster cluster(brokers);
  for (const auto& [name, partitions] : topics) {
    if (error::Error err = cluster.createTopic(name, partitions)) {
      std::cerr << "kafka-local: topic " << name << ": " << err.msg << "\n";
      return 1;
    }
  }
  // Printed once the topics exist, so whoever waits for this line can use them right away. The
  // flush matters because the process keeps running.
  std::cout << cluster.bootstrap() << std::endl;

  pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  std::string pending;
  for (;;) {
    // An interrupted poll returns a negative value and leaves nothing to read in revents, so it is
    // simply repeated.
    if (poll(fds, 2, -1) < 0) continue;
    // Looked at before the commands, so a stop signal wins over input that is waiting. Returning
    // also destroys the cluster.
    if (fds[0].revents & POLLIN) return 0;
    // A closed pipe may report POLLHUP without POLLIN; reading then returns 0 and leads to the
    // branch below.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[512];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        // poll skips negative descriptors. Without this, the ended input would wake it again and
        // again in a busy loop.
        fds[1].fd = -1;  // no more commands; run on until a signal
        continue;
      }
      pending.append(buf, size_t(n));
      // A read may end in mid-line, so pending keeps the rest: "down 1", newline, "up" runs the
      // first command and waits for more of the second. Blank lines are dropped without a reply.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        if (nl > 0) command(cluster, pending.substr(0, nl));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    // Asking for help succeeds, while giving no arguments prints the same text but counts as a
    // usage error.
    return args.empty() ? 2 : 0;
  }
  std::string mode = args[0];
  // Removes the mode, so that serve and produce see only their own arguments.
  args.erase(args.begin());
  if (mode == "serve") return serve(args);
  if (mode == "produce") return produce(args);
  return usage("unknown mode " + mode);
}
