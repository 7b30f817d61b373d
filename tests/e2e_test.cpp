// The real executable against the local Kafka and the Elasticsearch
// stand-in, with real signals and the real log files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "pkgs/json/json.h"
#include "tests/support/address_space.h"
#include "tests/support/certs.h"
#include "tests/support/child.h"
#include "tests/support/end_offsets.h"
#include "tests/support/http_get.h"
#include "tests/support/notify_socket.h"
#include "tests/support/prometheus.h"
#include "tests/support/read_topic.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "tools/es-standin/auth.h"
#include "tools/es-standin/es_standin.h"
#include "tools/es-standin/faults.h"
#include "tools/kafka-local/mock_cluster.h"
#include "tools/kafka-local/read_topic.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace fs = std::filesystem;

#ifndef VELDRIN_TEST_BINARY
#error "VELDRIN_TEST_BINARY names the service built to read ./config.ini"
#endif
#ifndef VELDRIN_VERSION
#error "VELDRIN_VERSION is the project's version"
#endif
#ifndef VELDRIN_TEST_GRACE_SECONDS
#error "VELDRIN_TEST_GRACE_SECONDS is how long that service waits for queued documents on a stop"
#endif

namespace {

struct Settings {
  std::string kafka, topics = "app,web", group = "veldrin-e2e", es;
  int64_t maxChanSize = 100, nums = 2;
  std::string loglevel = "debug";
  std::string extra;  // more sections, as written
  std::string esExtra;  // more [es] lines, as written
  // As an operator should keep it: the service warns about anything looser.
  fs::perms configMode = fs::perms(0640);
};

void writeConfig(const TempDir& dir, const Settings& s) {
  std::ofstream f(dir / "config.ini");
  f << "[kafka]\naddress = " << s.kafka << "\ntopic = " << s.topics << "\ngroup = " << s.group << "\n"
    << "[es]\naddress = " << s.es << "\nmax_chan_size = " << s.maxChanSize << "\nnums = " << s.nums << "\n" << s.esExtra
    << "[log]\nfilePath = logs\nfilename = svc.log\nloglevel = " << s.loglevel << "\nmax_age = 7\n"
    << s.extra;
  f.close();
  fs::permissions(dir / "config.ini", s.configMode);
}

// The entries of a log file. While the service runs, a reader may see a
// line the writer has not finished; only then is a last, unterminated line
// left for the next read.
enum class Writer { Ended, Running };
std::vector<nlohmann::json> logLines(const std::string& path, Writer writer = Writer::Ended) {
  std::vector<nlohmann::json> out;
  std::string text = readFile(path);
  if (writer == Writer::Running) text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
  return out;
}

std::vector<std::string> messages(const std::vector<nlohmann::json>& lines, const std::string& level = "") {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (level.empty() || l["level"] == level) out.push_back(l["msg"]);
  return out;
}

// The entries but the one each start begins with ("veldrin X.Y.Z
// starting: ..."), for tests that look at all the others.
std::vector<nlohmann::json> withoutStart(std::vector<nlohmann::json> lines) {
  std::erase_if(lines, [](const nlohmann::json& l) {
    const std::string m = l["msg"];
    return l["level"] == "info" && m.starts_with("veldrin ") && m.find(" starting: config ") != std::string::npos;
  });
  return lines;
}

// The distinct messages of topic the running service has claimed;
// earlier runs' claims count too.
size_t claimedOf(const std::string& path, const std::string& topic) {
  std::set<std::string> seen;
  for (const std::string& m : messages(logLines(path, Writer::Running), "debug"))
    if (m.starts_with("Message claimed:") && m.ends_with("topic = " + topic)) seen.insert(m);
  return seen.size();
}

// Waits until the running service has claimed n distinct messages of topic.
bool waitClaimedOf(const std::string& path, const std::string& topic, size_t n) {
  return waitUntil([&] { return claimedOf(path, topic) >= n; }, 60s);
}

std::string today() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char date[16];
  strftime(date, sizeof date, "%Y%m%d", &tm);
  return date;
}

// Waits until the file holds text.
bool waitForText(const std::string& path, const std::string& text, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A TCP listener nobody talks to unless the service does.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool contacted() const {
    int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_;
  uint16_t port_;
};

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kafka_.createTopic("app", 3));
    ASSERT_FALSE(kafka_.createTopic("web", 2));
    settings_.kafka = kafka_.bootstrap();
    settings_.es = es_.url();
  }

  // Produces n JSON log lines to topic, keyed "<topic>-<i>".
  void produce(const std::string& topic, int from, int n) {
    std::vector<tools::Record> records;
    for (int i = from; i < from + n; ++i) {
      tools::Record r;
      r.key = topic + "-" + std::to_string(i);
      r.value = R"({"msg":"line )" + std::to_string(i) + R"(","level":"info","n":)" + std::to_string(i) + "}";
      records.push_back(std::move(r));
    }
    ASSERT_FALSE(kafka_.produce(topic, records));
  }

  std::unique_ptr<Child> start() {
    writeConfig(dir_, settings_);
    // The date of the run's rotated file, taken before the run: read after
    // the run, the clock may already show the next day.
    day_ = today();
    return std::make_unique<Child>(VELDRIN_TEST_BINARY, dir_.path());
  }

  std::string logpath() const { return dir_ / "logs/svc.log"; }
  std::string rotated() const { return logpath() + "." + day_ + ".log"; }
  std::string stderrText() const { return readFile(dir_ / "stderr"); }

  // Waits until the service has claimed n messages of topic: their
  // documents are queued or delivered.
  bool waitClaimed(size_t n, const std::string& topic = "app") { return waitClaimedOf(rotated(), topic, n); }

  // Starts the service and waits for its consumer's announcement and for
  // it to take signals; earlier runs' announcements do not count.
  std::unique_ptr<Child> startRunning() {
    const size_t before = announcements();
    auto c = start();
    EXPECT_TRUE(waitUntil([&] { return announcements() > before && c->catches(SIGTERM); }, 60s)) << stderrText();
    return c;
  }

  // The messages of topic's first partitions that group has committed
  // (none committed yet: none covered); -1 when Kafka did not say.
  int64_t committedSum(const std::string& topic, int partitions) {
    std::vector<int64_t> offsets;
    if (kafka_.committed(settings_.group, topic, partitions, offsets)) return -1;
    int64_t sum = 0;
    for (int64_t o : offsets) sum += std::max<int64_t>(o, 0);
    return sum;
  }

  size_t announcements() const {
    const std::string text = fs::exists(rotated()) ? readFile(rotated()) : "";
    size_t n = 0;
    for (size_t at = text.find("consumer up and running"); at != std::string::npos;
         at = text.find("consumer up and running", at + 1))
      ++n;
    return n;
  }

  TempDir dir_;
  tools::MockCluster kafka_;
  tools::EsStandin es_;
  Settings settings_;
  std::string day_;
};

}  // namespace

TEST(E2EStart, NoConfigurationFile) {
  TempDir dir;
  Child c(VELDRIN_TEST_BINARY, dir.path());
  EXPECT_EQ(exitCode(c.wait(30s)), 2);
  std::string err = readFile(dir / "stderr");
  EXPECT_EQ(err.substr(0, err.find('\n')), "panic: open config.ini: no such file or directory");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"stderr", "stdout"})) << "no log file made";
}

TEST(E2EStart, MalformedConfigurationFile) {
  TempDir dir;
  Listener kafka, es;
  writeFile(dir / "config.ini", "[es]\naddress = " + es.address() + "\n[kafka\naddress = " + kafka.address() + "\n");
  Child c(VELDRIN_TEST_BINARY, dir.path());
  EXPECT_EQ(exitCode(c.wait(30s)), 2);
  EXPECT_THAT(readFile(dir / "stderr"), StartsWith("panic: unclosed section: [kafka\n"));
  EXPECT_FALSE(es.contacted());
  EXPECT_FALSE(kafka.contacted());
}

TEST(E2EStart, ElasticsearchUnreachable) {
  TempDir dir;
  Listener kafka;
  Settings s;
  s.kafka = kafka.address();
  s.es = "127.0.0.1:1";
  writeConfig(dir, s);
  Child c(VELDRIN_TEST_BINARY, dir.path());
  EXPECT_EQ(exitCode(c.wait(60s)), 1);
  // One entry, once: the rotated file's line (the main output writes into
  // the same file).
  auto lines = withoutStart(logLines(dir / "logs/svc.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::string(lines[0]["time"]).size(), 19u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_THAT(std::string(lines[0]["msg"]),
              MatchesRegex("init ES client failed,err:health check timeout: Head \"http://127.0.0.1:1\": .*: no "
                           "Elasticsearch node available\n"));
  EXPECT_FALSE(kafka.contacted());
}

TEST(E2EStart, IndexWorkersThatCannotStart) {
  TempDir dir;
  Listener kafka;
  tools::EsStandin es;
  Settings s;
  s.kafka = kafka.address();
  s.es = es.url();
  s.nums = 1024;  // the most the configuration takes
  writeConfig(dir, s);
  // The address-space limit comes once the service waits for its first
  // answer, so that only what follows runs under it.
  es.hold(tools::Method::head);
  Child c(VELDRIN_TEST_BINARY, dir.path());
  ASSERT_TRUE(es.waitRequests(1, 60s));
  rlimit lim{mappedBytes(c.pid()) + (64 << 20), RLIM_INFINITY};
  ASSERT_EQ(prlimit(c.pid(), RLIMIT_AS, &lim, nullptr), 0) << strerror(errno);
  es.release();
  EXPECT_EQ(exitCode(c.wait(60s)), 1) << readFile(dir / "stderr");
  // Two entries, each once.
  auto lines = withoutStart(logLines(dir / "logs/svc.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "connect to es success");
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[1]["msg"],
            "init ES client failed,err:cannot start 1024 index workers: Resource temporarily unavailable\n");
  EXPECT_FALSE(kafka.contacted());
}

// A start that ends with status 1 also tells standard error why, where the
// journal keeps it, when the log goes to a file; with the log on standard
// output the entry is there already.
TEST(E2EStart, FailedStartTellsStandardErrorWhenTheLogIsAFile) {
  Listener kafka, taken;
  struct Case {
    const char* what;
    std::string es, extra;
    bool logOnStdout;  // a file where the log directory should be
  } cases[] = {
      {"an unreachable node", "127.0.0.1:1", "", false},
      {"a metrics port taken", "127.0.0.1:1", "[metrics]\nlisten = " + taken.address() + "\n", false},
      {"an unreachable node, the log on standard output", "127.0.0.1:1", "", true},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Child>> runs;
  for (const auto& c : cases) {  // all at once: the node's wait is long
    dirs.push_back(std::make_unique<TempDir>());
    Settings s;
    s.kafka = kafka.address();
    s.es = c.es;
    s.extra = c.extra;
    writeConfig(*dirs.back(), s);
    if (c.logOnStdout) writeFile(*dirs.back() / "logs", "");
    runs.push_back(std::make_unique<Child>(VELDRIN_TEST_BINARY, dirs.back()->path()));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(exitCode(runs[i]->wait(60s)), 1) << c.what;
    const std::string err = readFile(*dirs[i] / "stderr");
    if (c.logOnStdout) {
      EXPECT_THAT(readFile(*dirs[i] / "stdout"), HasSubstr("init ES client failed,err:")) << c.what;
      EXPECT_THAT(err, ::testing::Not(HasSubstr("init ES client failed"))) << c.what;
      continue;
    }
    const auto errors = messages(logLines(*dirs[i] / "logs/svc.log"), "error");
    ASSERT_FALSE(errors.empty()) << c.what;
    EXPECT_THAT(errors[0], ::testing::AnyOf(StartsWith("init ES client failed,err:"),
                                            StartsWith("init metrics endpoint failed,err:")));
    EXPECT_EQ(err, "error: " + errors[0]) << c.what;
  }
  EXPECT_FALSE(kafka.contacted());
}

// The forms of the command line that only tell: they start nothing and
// write no log, whatever the configuration says.
TEST(E2ECommandLine, VersionHelpAndMisuseStartNothing) {
  TempDir dir;
  Listener kafka, es;
  Settings s;
  s.kafka = kafka.address();
  s.es = es.address();
  writeConfig(dir, s);
  const std::string usage = "Usage: veldrin [--config FILE]\n";
  using ::testing::AllOf;
  using ::testing::IsEmpty;
  struct Case {
    std::vector<std::string> args;
    int status;
    ::testing::Matcher<std::string> out, err;
  } cases[] = {
      {{"--version"}, 0,
       MatchesRegex("veldrin " VELDRIN_VERSION "\nlibrdkafka [0-9][^\n]*\nlibcurl [0-9][^\n]*\nOpenSSL [0-9][^\n]*\n"),
       IsEmpty()},
      {{"--help"}, 0,
       AllOf(StartsWith(usage), HasSubstr("veldrin --check [--config FILE]"), HasSubstr("instead of config.ini")),
       IsEmpty()},
      {{"--verbose"}, 2, IsEmpty(), AllOf(StartsWith("veldrin: unknown argument \"--verbose\"\n"), HasSubstr(usage))},
      {{"start"}, 2, IsEmpty(), AllOf(StartsWith("veldrin: unknown argument \"start\"\n"), HasSubstr(usage))},
      {{"--config"}, 2, IsEmpty(), AllOf(StartsWith("veldrin: --config needs a FILE\n"), HasSubstr(usage))},
      {{"--check", "--check"}, 2, IsEmpty(), AllOf(StartsWith("veldrin: --check given twice\n"), HasSubstr(usage))},
      {{"--version", "--config", "config.ini"}, 2, IsEmpty(), HasSubstr(usage)},
  };
  for (const auto& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    Child run(VELDRIN_TEST_BINARY, dir.path(), c.args);
    EXPECT_EQ(exitCode(run.wait(30s)), c.status) << shown;
    EXPECT_THAT(readFile(dir / "stdout"), c.out) << shown;
    EXPECT_THAT(readFile(dir / "stderr"), c.err) << shown;
    EXPECT_FALSE(fs::exists(dir / "logs")) << shown << ": no log set up";
  }
  EXPECT_FALSE(kafka.contacted());
  EXPECT_FALSE(es.contacted());
}

// --check reads the file, tells each finding as PATH:LINE on standard
// output and exits 1, or 0 for a sound file; it contacts nothing and
// writes no log. The option and --config come in either order.
TEST(E2ECommandLine, CheckTellsEachFindingAndItsStatus) {
  TempDir dir;
  Listener kafka, es;
  Settings s;
  s.kafka = kafka.address();
  s.es = es.address();
  writeConfig(dir, s);
  fs::copy_file(dir / "config.ini", dir / "sound.ini");
  writeFile(dir / "broken.ini", "[es]\naddress = " + es.address() + "\n[kafka\naddress = " + kafka.address() + "\n");
  using ::testing::AllOf;
  using ::testing::IsEmpty;
  struct Case {
    std::vector<std::string> args;
    int status;
    ::testing::Matcher<std::string> out;
  } cases[] = {
      {{"--check"}, 0, IsEmpty()},  // the compiled-in path
      {{"--check", "--config", "sound.ini"}, 0, IsEmpty()},
      {{"--config", "broken.ini", "--check"}, 1,
       AllOf(MatchesRegex("broken\\.ini:[0-9]+: [^\n]*\n"), HasSubstr("unclosed section: [kafka"))},
      {{"--check", "--config", "missing.ini"}, 1,
       AllOf(MatchesRegex("missing\\.ini:[0-9]+: [^\n]*\n"), HasSubstr("no such file or directory"))},
  };
  for (const auto& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    Child run(VELDRIN_TEST_BINARY, dir.path(), c.args);
    EXPECT_EQ(exitCode(run.wait(30s)), c.status) << shown;
    EXPECT_THAT(readFile(dir / "stdout"), c.out) << shown;
    EXPECT_EQ(readFile(dir / "stderr"), "") << shown;
    EXPECT_FALSE(fs::exists(dir / "logs")) << shown << ": no log set up";
  }
  EXPECT_FALSE(kafka.contacted());
  EXPECT_FALSE(es.contacted());
}

TEST_F(E2E, MessagesBecomeDocumentsThenSigtermStopsInOrder) {
  produce("app", 0, 30);
  produce("web", 0, 20);
  auto c = startRunning();
  ASSERT_TRUE(es_.waitIndexed(50, 60s)) << stderrText();

  for (const std::string topic : {"app", "web"}) {
    auto docs = es_.documents(topic);
    ASSERT_TRUE(docs);
    std::set<std::string> keys;
    for (const auto& d : *docs) {
      auto j = nlohmann::json::parse(d.source);
      std::string key = j["msg_id"];
      int i = std::stoi(key.substr(topic.size() + 1));
      std::string value = R"({"msg":"line )" + std::to_string(i) + R"(","level":"info","n":)" + std::to_string(i) + "}";
      std::string want = R"({"topic":")" + topic + R"(","data":)";
      json::appendString(want, value);
      want += R"(,"is_analysis":0,"create_time":")" + std::string(j["create_time"]) + R"(","ai_tips":"","msg_id":")" +
              key + R"(","msg":"line )" + std::to_string(i) + R"("})";
      EXPECT_EQ(d.source, want);
      EXPECT_THAT(std::string(j["create_time"]),
                  MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})"));
      keys.insert(key);
    }
    EXPECT_EQ(keys.size(), topic == "app" ? 30u : 20u) << "each message once";
  }

  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  auto msgs = messages(logLines(rotated()));
  auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  ASSERT_LT(at("terminating: via signal"), long(msgs.size()));
  EXPECT_LT(at("librdkafka consumer up and running!..."), at("terminating: via signal"));
  EXPECT_LT(at("terminating: via signal"), at("init kafka success"));
  EXPECT_EQ(msgs.back(), "init kafka success");
  EXPECT_EQ(messages(logLines(rotated()), "panic").size(), 0u);

  std::vector<int64_t> app, web;
  ASSERT_FALSE(kafka_.committed(settings_.group, "app", 3, app));
  ASSERT_FALSE(kafka_.committed(settings_.group, "web", 2, web));
  EXPECT_EQ(std::accumulate(app.begin(), app.end(), int64_t{0}), 30);
  EXPECT_EQ(std::accumulate(web.begin(), web.end(), int64_t{0}), 20);

  // A restart indexes only what is new.
  produce("app", 30, 5);
  auto again = startRunning();
  ASSERT_TRUE(es_.waitIndexed(55, 60s));
  again->signal(SIGINT);
  EXPECT_EQ(exitCode(again->wait(60s)), 0);
  EXPECT_EQ(es_.indexedCount(), 55u);
  EXPECT_EQ(es_.count("app"), 35u);

  // The second run the same day opens today's file through the link for
  // its main output: still each entry once, as the hook wrote it.
  auto lines = logLines(rotated());
  int twice = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string t1 = lines[i]["time"], t2 = lines[i + 1]["time"];
    if (lines[i]["msg"] == lines[i + 1]["msg"] && t1.size() == 19 && t2.size() > 19) ++twice;
  }
  EXPECT_EQ(twice, 0);
  EXPECT_TRUE(fs::is_symlink(logpath()));
  EXPECT_EQ(fs::read_symlink(logpath()), rotated());
}

// A restart the same day opens the day's file through the link for its
// main output: every entry of each run stands there once, in the rotated
// file's form, and no run's entries are written twice.
TEST_F(E2E, ASameDayRestartWritesEachEntryOnce) {
  for (int run = 0; run < 2; ++run) {
    produce("app", run * 5, 5);
    auto c = startRunning();
    ASSERT_TRUE(es_.waitIndexed(size_t(run + 1) * 5, 60s)) << stderrText();
    ASSERT_TRUE(waitClaimed(size_t(run + 1) * 5));
    c->signal(SIGTERM);
    EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  }
  ASSERT_EQ(fs::read_symlink(logpath()), rotated());
  std::map<std::string, int> count;
  for (const auto& l : logLines(rotated())) {
    EXPECT_EQ(std::string(l["time"]).size(), 19u) << l.dump() << ": not the rotated file's form";
    ++count[l["msg"]];
  }
  for (const char* each : {"connect to es success", "librdkafka consumer up and running!...", "terminating: via signal",
                           "init kafka success"})
    EXPECT_EQ(count[each], 2) << each << ": once per run";
  int claims = 0;
  for (const auto& [msg, n] : count) {
    if (!msg.starts_with("Message claimed:")) continue;
    ++claims;
    EXPECT_EQ(n, 1) << msg;
  }
  EXPECT_EQ(claims, 10);
}

// The configuration may hold a password: a mode that shows it to other
// users earns one warning, and the service runs on.
TEST_F(E2E, ConfigurationOpenToOthersIsWarnedAboutOnce) {
  auto warning = [](const std::string& what, const std::string& mode) {
    return "configuration file config.ini is " + what + " (mode " + mode +
           ") and may hold a password: run chmod 640 config.ini";
  };
  struct Case {
    unsigned mode;
    std::string warning;  // empty: none
  } cases[] = {
      {0644, warning("open to other users", "0644")},
      {0666, warning("open to other users", "0666")},
      {0640, ""},
      {0600, ""},
  };
  for (const auto& cs : cases) {
    fs::remove_all(dir_ / "logs");
    settings_.configMode = fs::perms(cs.mode);
    auto c = startRunning();
    c->signal(SIGTERM);
    EXPECT_EQ(exitCode(c->wait(60s)), 0) << std::oct << cs.mode << ": " << stderrText();
    auto warnings = messages(logLines(rotated()), "warning");
    if (cs.warning.empty())
      EXPECT_THAT(warnings, ::testing::IsEmpty()) << std::oct << cs.mode;
    else
      EXPECT_THAT(warnings, ::testing::ElementsAre(cs.warning)) << std::oct << cs.mode;
  }
}

// A misspelled section is warned about at start, on its line, and the
// service runs as without it: the default mode, no delivery account.
TEST_F(E2E, MisspelledSectionIsWarnedAboutAtStart) {
  settings_.extra = "[delivry]\nmode = at-least-once\n";  // line 14, after the 13 lines of the three sections
  auto c = startRunning();
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  const auto warnings = messages(logLines(rotated()), "warning");
  EXPECT_THAT(warnings, ::testing::Not(::testing::IsEmpty()));
  const std::string want = "config.ini:14: unknown section [delivry]: did you mean [delivery]?";
  EXPECT_THAT(warnings, ::testing::Each(want));
  EXPECT_THAT(messages(logLines(rotated()), "info"),
              ::testing::Not(::testing::Contains(::testing::StartsWith("delivery account:"))));
}

TEST_F(E2E, SecondSignalDuringTheStopChangesNothing) {
  produce("app", 0, 10);
  // One worker, one slot: with the node holding every POST, handlers wait
  // on the full queue when the stop comes, and give up.
  settings_.maxChanSize = 1;
  settings_.nums = 1;
  es_.hold(tools::Method::post);
  auto c = startRunning();
  ASSERT_TRUE(es_.waitRequests(3, 60s));
  c->signal(SIGTERM);
  ASSERT_TRUE(waitForText(rotated(), "terminating: via signal"));
  c->signal(SIGINT);
  c->signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(c->running()) << "the stop waits for the queued documents";
  es_.release();
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  EXPECT_EQ(int64_t(es_.indexedCount()), committedSum("app", 3)) << "documents queued at the stop were all delivered";
  auto msgs = messages(logLines(rotated()));
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "terminating: via signal"), 1) << "once";
}

constexpr std::chrono::seconds kGrace{VELDRIN_TEST_GRACE_SECONDS};

TEST_F(E2E, StopDeliversTheQueuedDocumentsAndEndsOnceTheyAre) {
  produce("app", 0, 10);
  settings_.nums = 1;
  es_.hold(tools::Method::post);
  auto c = startRunning();
  ASSERT_TRUE(waitClaimed(10));
  c->signal(SIGTERM);
  // Intake has returned while the node holds the first document.
  ASSERT_TRUE(waitForText(rotated(), "init kafka success"));
  es_.setDelay(50ms);  // the rest go out one by one while the stop waits
  const auto released = std::chrono::steady_clock::now();
  es_.release();
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  const auto took = std::chrono::steady_clock::now() - released;
  EXPECT_EQ(es_.count("app"), 10u) << "every queued document delivered before the exit";
  // Ten answers take about half a second; a stop that missed the drained
  // queue would sit out the whole grace.
  EXPECT_LT(took, kGrace - 1s);
  EXPECT_THAT(messages(logLines(rotated()), "warning"), ::testing::IsEmpty());
}

TEST_F(E2E, StopGivesUpOnUndeliveredDocumentsAfterTheGrace) {
  produce("app", 0, 10);
  settings_.nums = 1;
  es_.hold(tools::Method::post);
  auto c = startRunning();
  ASSERT_TRUE(waitClaimed(10));
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  // Once, although today's file is also the main output's now.
  const std::string warning =
      "stopped with 10 queued documents not delivered after " + std::to_string(kGrace.count()) + " seconds";
  EXPECT_THAT(messages(logLines(rotated()), "warning"), ::testing::ElementsAre(warning));
  es_.release();
}

// The "n" of every document of index, as many times as it is stored.
std::map<int64_t, int> storedNumbers(const tools::EsStandin& es, const std::string& index) {
  std::map<int64_t, int> out;
  for (const auto& d : es.documents(index).value_or(std::vector<tools::StoredDocument>{})) {
    auto value = nlohmann::json::parse(std::string(nlohmann::json::parse(d.source)["data"]));
    ++out[value["n"].get<int64_t>()];
  }
  return out;
}

// How many lines of the file hold text.
size_t occurrences(const std::string& path, const std::string& text) {
  std::istringstream in(readFile(path));
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
  return n;
}

// A steady stream of messages while every fault strikes at least once: a
// node refusing connections for 5 s, 10 % of bulk items answered 429, three
// poison documents, a second member joining and leaving again, a SIGKILL
// and a restart.
class E2EFaults : public E2E {
 protected:
  static constexpr int kRounds = 20, kAppPerRound = 300, kWebPerRound = 200;
  static constexpr int kPoison = 3;
  static constexpr int kPartitions[2] = {3, 2};  // of app and of web, as SetUp made them

  struct Run {
    std::map<std::string, std::set<int64_t>> produced;     // per topic, the "n" of every message
    std::map<std::string, std::map<int64_t, int>> stored;  // per index, the "n" of every document, with copies
    uint64_t indexedAtKill = 0;
    size_t droppedByLogs = 0;  // documents the members' logs say they dropped, at most
  };

  // At most how many documents the log files under logs say were dropped:
  // one for each warning, and the count of each stop that gave up on its
  // queue. Each entry is counted once, by the rotated file's own line (the
  // main output's lines, with a longer time, hold only what the hook did
  // not write).
  static size_t droppedByLogs(const fs::path& logs) {
    static const std::regex gaveUp("stopped with ([0-9]+) queued documents not delivered.*");
    size_t n = 0;
    for (const auto& f : fs::directory_iterator(logs)) {
      const std::string name = f.path().filename();
      if (f.is_symlink() || !name.starts_with("svc.log.") || !name.ends_with(".log")) continue;
      for (const nlohmann::json& l : logLines(f.path(), Writer::Running)) {
        if (l.value("level", "") != "warning" || l.value("time", "").size() != 19) continue;
        const std::string m = l.value("msg", "");
        std::smatch g;
        n += std::regex_match(m, g, gaveUp) ? std::stoul(g[1]) : 1;
      }
    }
    return n;
  }

  uint64_t indexed() const { return es_.count("app").value_or(0) + es_.count("web").value_or(0); }

  // How many messages of topic the group's committed offsets cover; -1 when
  // they cannot be read.
  int64_t committedCount(const std::string& topic) { return committedSum(topic, kPartitions[topic == "app" ? 0 : 1]); }

  // Poison i: a document the node refuses to map in a bulk request, stamped
  // kPoisonStamp + i.
  static constexpr int64_t kPoisonStamp = 1734339600000;
  static std::string poisonValue(int i) {
    return R"({"msg":"POISON )" + std::to_string(i) + R"(","n":)" + std::to_string(-1 - i) + "}";
  }
  void producePoison(int i) {
    std::vector<tools::Record> r(1);
    r[0].key = "poison-" + std::to_string(i);
    r[0].value = poisonValue(i);
    r[0].timestampMs = kPoisonStamp + i;
    ASSERT_FALSE(kafka_.produce("app", r));
  }

  // Runs the service in the given delivery mode through the faults and ends
  // once the committed offsets cover every message and every member
  // stopped.
  void runThroughFaults(const std::string& mode, Run& run) {
    for (int i = 0; i < kRounds * kAppPerRound; ++i) run.produced["app"].insert(i);
    for (int i = 0; i < kPoison; ++i) run.produced["app"].insert(-1 - i);
    for (int i = 0; i < kRounds * kWebPerRound; ++i) run.produced["web"].insert(i);
    ASSERT_FALSE(kafka_.createTopic("dead", 1));
    settings_.nums = 1;
    settings_.maxChanSize = 200;
    settings_.loglevel = "info";
    settings_.extra = "[delivery]\nmode = " + mode + "\nbulk_docs = 50\ndead_letter_topic = dead\n";
    es_.setRejectPattern("POISON");
    es_.setFaultSeed(7);
    es_.setItemFault(tools::Fault{tools::FaultStatus::tooManyRequests, tools::Share{0, 0.1}});

    // Rounds paced so that traffic flows through every fault below; the
    // poison goes out early, midway and late.
    std::atomic<bool> allProduced{false};
    std::jthread producer([&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any pace;
      for (int r = 0; r < kRounds && !stop.stop_requested(); ++r) {
        produce("app", r * kAppPerRound, kAppPerRound);
        produce("web", r * kWebPerRound, kWebPerRound);
        if (r % 7 == 0) producePoison(r / 7);
        std::unique_lock lock(mu);
        pace.wait_for(lock, stop, 1500ms, [] { return false; });
      }
      allProduced = !stop.stop_requested();
    });

    const std::string up = "consumer up and running";
    auto first = startRunning();
    es_.setRefuseFor(5s);

    // The second member joins once the node accepts again: a service that
    // finds no node at its start does not start.
    ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() >= es_.settings().refuseUntil; }, 60s));
    TempDir otherDir;
    writeConfig(otherDir, settings_);
    Child other(VELDRIN_TEST_BINARY, otherDir.path());
    ASSERT_TRUE(waitForText(otherDir / "logs/svc.log", up, 90s)) << readFile(otherDir / "stderr");
    ASSERT_TRUE(waitUntil([&] { return other.catches(SIGTERM); }, 10s));

    // Killed with documents queued and in flight.
    const uint64_t atJoin = indexed();
    ASSERT_TRUE(waitUntil([&] { return indexed() >= atJoin + 300 || allProduced; }, 120s));
    first->signal(SIGKILL);
    first->wait(60s);
    run.indexedAtKill = indexed();

    const std::string lastDay = day_;
    const size_t upBefore = occurrences(rotated(), up);
    auto restarted = start();
    const size_t upSeen = day_ == lastDay ? upBefore : 0;
    ASSERT_TRUE(waitUntil([&] { return occurrences(rotated(), up) > upSeen && restarted->catches(SIGTERM); }, 90s))
        << stderrText();

    other.signal(SIGTERM);
    EXPECT_EQ(exitCode(other.wait(60s)), 0) << readFile(otherDir / "stderr");

    const int64_t appCount = int64_t(run.produced["app"].size()), webCount = int64_t(run.produced["web"].size());
    ASSERT_TRUE(waitUntil(
        [&] { return allProduced && committedCount("app") >= appCount && committedCount("web") >= webCount; }, 180s))
        << indexed() << " indexed";
    restarted->signal(SIGTERM);
    EXPECT_EQ(exitCode(restarted->wait(60s)), 0) << stderrText();

    EXPECT_EQ(committedCount("app"), appCount);
    EXPECT_EQ(committedCount("web"), webCount);
    for (const std::string index : {"app", "web"}) run.stored[index] = storedNumbers(es_, index);
    run.droppedByLogs = droppedByLogs(dir_ / "logs") + droppedByLogs(otherDir / "logs");
  }

  // Produced against stored, per number: "topic n" of each lost, repeated
  // or never produced one.
  struct Tally {
    size_t produced = 0, distinct = 0, copies = 0;  // copies: documents beyond a number's first
    std::set<std::string> lost, duplicated, strangers;
  };

  static Tally tally(const Run& run) {
    Tally t;
    for (const auto& [topic, numbers] : run.produced) {
      const auto at = run.stored.find(topic);
      const std::map<int64_t, int> none;
      const std::map<int64_t, int>& stored = at == run.stored.end() ? none : at->second;
      t.produced += numbers.size();
      t.distinct += stored.size();
      for (int64_t n : numbers)
        if (!stored.count(n)) t.lost.insert(topic + " " + std::to_string(n));
      for (const auto& [n, times] : stored) {
        if (times > 1) t.duplicated.insert(topic + " " + std::to_string(n));
        if (!numbers.count(n)) t.strangers.insert(topic + " " + std::to_string(n));
        t.copies += times - 1;
      }
    }
    return t;
  }

  // The first few of a set, for a failure message.
  static std::string some(const std::set<std::string>& s) {
    std::string out;
    for (auto it = s.begin(); it != s.end() && std::distance(s.begin(), it) < 10; ++it) out += *it + "; ";
    return out;
  }
};

// At least once: every good message is indexed exactly once, every poison
// one reaches the dead-letter topic and no index.
TEST_F(E2EFaults, AtLeastOnceLosesAndDuplicatesNothing) {
  Run run;
  runThroughFaults("at-least-once", run);
  if (HasFatalFailure()) return;
  const Tally t = tally(run);
  std::set<std::string> poison;
  for (int i = 0; i < kPoison; ++i) poison.insert("app " + std::to_string(-1 - i));
  EXPECT_EQ(t.lost, poison) << t.lost.size() << " not indexed: " << some(t.lost);
  EXPECT_THAT(t.duplicated, ::testing::IsEmpty()) << t.duplicated.size() << " indexed twice: " << some(t.duplicated);
  EXPECT_THAT(t.strangers, ::testing::IsEmpty()) << some(t.strangers);

  // At least once there too: a kill between the dead letter and the commit
  // repeats it, so read on until every poison key came. Each is its message
  // as consumed, byte for byte, with headers naming where Kafka holds it and
  // why the node refused it.
  std::map<std::string, std::vector<ReadRecord>> app;  // by partition, as read back
  std::set<std::string> deadKeys;
  for (size_t n = kPoison;; ++n) {
    std::vector<ReadRecord> dead = readBack(kafka_, "dead", n, 20s);
    for (const ReadRecord& r : dead) {
      deadKeys.insert(r.key);
      const auto p = r.headers.find("source.partition"), o = r.headers.find("source.offset");
      ASSERT_TRUE(p != r.headers.end() && o != r.headers.end() && r.key.starts_with("poison-")) << r.key;
      const int i = std::stoi(r.key.substr(7));
      std::vector<ReadRecord>& held = app[p->second];
      if (held.empty()) ASSERT_FALSE(tools::readTopic(kafka_.bootstrap(), "app", std::stoi(p->second), 0, 60s, held));
      const auto at = std::find_if(held.begin(), held.end(),
                                   [&](const ReadRecord& h) { return std::to_string(h.offset) == o->second; });
      ASSERT_NE(at, held.end()) << r.key << " names app/" << p->second << " at " << o->second;
      EXPECT_EQ(at->key, r.key);
      EXPECT_EQ(r.value, at->value);
      EXPECT_EQ(r.value, poisonValue(i));
      const std::string id = p->second + "-" + o->second + "-" + std::to_string(kPoisonStamp + i);
      const std::map<std::string, std::string> want = {
          {"source.topic", "app"},
          {"source.partition", p->second},
          {"source.offset", o->second},
          {"error.status", "400"},
          {"error.type", "mapper_parsing_exception"},
          {"error.reason", tools::mappingFailure("POISON", id).reason},
      };
      EXPECT_EQ(r.headers, want);
    }
    if (deadKeys.size() == size_t(kPoison) || dead.size() < n) break;
  }
  EXPECT_EQ(deadKeys, (std::set<std::string>{"poison-0", "poison-1", "poison-2"}));
  RecordProperty("indexed_before_the_kill", std::to_string(run.indexedAtKill));
}

// The default mode through the same faults loses what the node refused and
// what was queued at the kill, and indexes again what was delivered but
// not yet committed at the kill; the counts are recorded, whatever they
// are, but they must add up.
TEST_F(E2EFaults, BestEffortLosesAndDuplicatesAsDocumented) {
  Run run;
  runThroughFaults("best-effort", run);
  if (HasFatalFailure()) return;
  const Tally t = tally(run);
  EXPECT_THAT(t.strangers, ::testing::IsEmpty()) << some(t.strangers);
  // Every loss has a cause: the node refused the document (a warning
  // each), a stop gave up on it (counted in its warning), or the killed
  // member held it, queued or in hand.
  EXPECT_LE(t.lost.size(), run.droppedByLogs + size_t(settings_.maxChanSize + settings_.nums)) << some(t.lost);
  // This mode has no dead letters, whatever topic the configuration names.
  EXPECT_THAT(readBack(kafka_, "dead", 0, 10s), ::testing::IsEmpty());
  RecordProperty("produced", std::to_string(t.produced));
  RecordProperty("lost", std::to_string(t.lost.size()));
  RecordProperty("duplicated", std::to_string(t.duplicated.size()));
  RecordProperty("extra_copies", std::to_string(t.copies));
  RecordProperty("indexed_before_the_kill", std::to_string(run.indexedAtKill));
  std::cout << "best-effort: " << t.produced << " produced, " << t.distinct << " indexed, " << t.lost.size()
            << " lost (the logs account for " << run.droppedByLogs << "), " << t.duplicated.size() << " duplicated ("
            << t.copies << " extra copies)\n";
}

// At least once, a stop that cannot deliver commits nothing it did not
// deliver: the documents come again at the next start.
TEST_F(E2E, AtLeastOnceStopLeavesUndeliveredMessagesForTheNextStart) {
  produce("app", 0, 10);
  settings_.nums = 1;
  settings_.extra = "[delivery]\nmode = at-least-once\n";
  es_.hold(tools::Method::post);
  auto c = startRunning();
  ASSERT_TRUE(waitClaimed(10));
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  const std::string warning = "stopped with 10 documents not delivered after " + std::to_string(kGrace.count()) +
                              " seconds; they come again at the next start";
  EXPECT_THAT(messages(logLines(rotated()), "warning"), ::testing::ElementsAre(warning));
  EXPECT_EQ(committedSum("app", 3), 0);

  es_.release();
  auto again = startRunning();
  ASSERT_TRUE(waitUntil([&] { return es_.count("app").value_or(0) >= 10; }, 60s));
  again->signal(SIGTERM);
  EXPECT_EQ(exitCode(again->wait(60s)), 0) << stderrText();
  EXPECT_EQ(storedNumbers(es_, "app").size(), 10u);
}

// start_from = latest: a group's first start skips the backlog and indexes
// what comes once the consumer is up, in either mode; a second group starts
// past what the first indexed.
TEST_F(E2E, StartFromLatestSkipsTheBacklog) {
  produce("app", 0, 20);
  produce("web", 0, 10);
  int next = 20;
  for (const char* mode : {"best-effort", "at-least-once"}) {
    settings_.group = std::string("latest-") + mode;
    settings_.extra = std::string("[kafka]\nstart_from = latest\n[delivery]\nmode = ") + mode + "\n";
    auto c = startRunning();
    produce("app", next, 5);
    next += 5;
    ASSERT_TRUE(waitUntil([&] { return es_.count("app").value_or(0) >= size_t(next - 20); }, 60s)) << mode;
    c->signal(SIGTERM);
    EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
    EXPECT_EQ(committedSum("web", 2), 0) << mode << ": nothing read, nothing committed";
  }
  std::map<int64_t, int> want;
  for (int64_t n = 20; n < 30; ++n) want[n] = 1;
  EXPECT_EQ(storedNumbers(es_, "app"), want);
  EXPECT_FALSE(es_.count("web").value_or(0));
}

TEST_F(E2E, IntakeFailuresEndWithAPanicEntry) {
  kafka_.setTopicError("gone", RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  struct Case {
    std::string topics, group, kafka, panic;
    bool noKafkaAddress = false;  // the address left empty, whatever kafka says
    std::chrono::seconds limit = 120s;
    rd_kafka_resp_err_t joinError = RD_KAFKA_RESP_ERR_NO_ERROR;  // the answer to every join
  } cases[] = {
      {"app,", "g", "", "Error from consumer: kafka server: The request attempted to perform an operation on an invalid topic."},
      {"app,,web", "g", "", "Error from consumer: kafka server: The request attempted to perform an operation on an invalid topic."},
      {"gone", "g", "", "Error from consumer: kafka server: Request was for a topic or partition that does not exist on this broker."},
      {"app", "", "", "Error from consumer: kafka server: The provided group id was empty."},
      {"app", "g", "127.0.0.1:1",
       "Error creating consumer group client: kafka: client has run out of available brokers to talk to (Is your cluster reachable?)"},
      // No broker to try: fails at once instead of after four connect limits.
      {.topics = "app", .group = "g", .kafka = "", .panic = "Error creating consumer group client: kafka: client has run out of available brokers to talk to (Is your cluster reachable?)",
       .noKafkaAddress = true, .limit = 20s},
      {.topics = "app", .group = "g", .kafka = " , ,", .panic = "Error creating consumer group client: kafka: client has run out of available brokers to talk to (Is your cluster reachable?)",
       .limit = 20s},
      // A join refused for good ends intake instead of being retried unseen.
      {.topics = "app", .group = "g", .kafka = "", .panic = "Error from consumer: kafka server: Group authorization failed",
       .limit = 60s, .joinError = RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED},
  };
  for (const auto& cs : cases) {
    TempDir dir;
    Settings s = settings_;
    s.topics = cs.topics;
    s.group = cs.group;
    if (!cs.kafka.empty()) s.kafka = cs.kafka;
    if (cs.noKafkaAddress) s.kafka.clear();
    std::vector<rd_kafka_resp_err_t> joinErrors(cs.joinError ? 100 : 0, cs.joinError);
    rd_kafka_mock_push_request_errors_array(kafka_.raw(), tools::kApiJoinGroup, joinErrors.size(), joinErrors.data());
    writeConfig(dir, s);
    Child c(VELDRIN_TEST_BINARY, dir.path());
    EXPECT_EQ(exitCode(c.wait(cs.limit)), 2) << cs.topics << " kafka '" << s.kafka << "'";
    rd_kafka_mock_clear_request_errors(kafka_.raw(), tools::kApiJoinGroup);
    auto log = logLines(dir / "logs/svc.log");
    EXPECT_THAT(messages(log, "panic"), ::testing::ElementsAre(cs.panic)) << cs.topics << ": once";
    EXPECT_THAT(messages(log, "info"), ::testing::Not(::testing::Contains(HasSubstr("up and running"))));
    EXPECT_THAT(readFile(dir / "stderr"), HasSubstr("panic: " + cs.panic));
  }
}

TEST_F(E2E, DebugEntryForEveryClaimedMessage) {
  std::vector<tools::Record> records(1);
  records[0].key = "k";
  records[0].value = "plain <text>";
  records[0].timestampMs = 1700000000123;
  ASSERT_FALSE(kafka_.produce("web", records));
  auto c = startRunning();
  ASSERT_TRUE(es_.waitIndexed(1, 60s));
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0);
  EXPECT_THAT(messages(logLines(rotated()), "debug"),
              ::testing::Contains(MatchesRegex("Message claimed: value = plain <text>, timestamp = "
                                               "2023-11-1[45] [0-9:]{8}\\.123 [+-][0-9]{4} [A-Z0-9+-]+, topic = web")));
}

namespace {

// Every file the service wrote in dir (its logs, standard output and error).
std::string everythingWritten(const TempDir& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file() && e.path().filename() != "config.ini") all += readFile(e.path().string());
  return all;
}

// The delivery account of a run's orderly stop, read from its entry.
struct Account {
  int64_t consumed = -1, indexed = -1, conflicts = -1, failed = -1, deadLettered = -1, skipped = -1, left = -1;
  int64_t delivered() const { return indexed + conflicts + failed + deadLettered + skipped + left; }
};

// The account entries of the log, in order.
std::vector<Account> accounts(const std::string& path) {
  static const std::regex form(
      "delivery account: consumed ([0-9]+), indexed ([0-9]+), conflicts ([0-9]+), failed ([0-9]+), "
      "dead-lettered ([0-9]+), skipped ([0-9]+), left ([0-9]+)");
  std::vector<Account> out;
  for (const std::string& m : messages(logLines(path), "info")) {
    std::smatch g;
    if (!std::regex_match(m, g, form)) continue;
    out.push_back({std::stoll(g[1]), std::stoll(g[2]), std::stoll(g[3]), std::stoll(g[4]), std::stoll(g[5]),
                   std::stoll(g[6]), std::stoll(g[7])});
  }
  return out;
}

// The port of the metrics endpoint the running service announced last.
int metricsPort(const std::string& path) {
  int port = 0;
  waitUntil([&] {
    for (const std::string& m : messages(logLines(path, Writer::Running), "info"))
      if (m.starts_with("metrics endpoint listening on port ")) port = std::stoi(m.substr(35));
    return port > 0;
  }, 60s);
  return port;
}

}  // namespace

TEST_F(E2E, HttpsNodeWithItsOwnCaAndAPassword) {
  TestCerts certs;
  tools::EsStandin::Options o;
  o.tls = tools::EsStandinTls{certs / "server.pem", certs / "server.key", ""};
  tools::EsStandin secure(std::move(o));
  secure.setCredentials(tools::Credentials{"elastic", "pa55w0rd"});
  settings_.es = "HTTPS://elastic:pa55w0rd@localhost:" + std::to_string(secure.tlsPort());
  settings_.extra = "[es]\nca_file = " + certs / "ca.pem" + "\n";
  produce("app", 0, 5);
  auto c = startRunning();
  ASSERT_TRUE(secure.waitIndexed(5, 60s)) << stderrText();
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0);
  EXPECT_EQ(secure.count("app"), 5u);
  EXPECT_EQ(secure.failedHandshakes(), 0u);
  EXPECT_EQ(es_.requestCount(), 0u);
  EXPECT_THAT(everythingWritten(dir_), ::testing::Not(HasSubstr("pa55w0rd")));
}

// --config FILE is the file read, wherever it is, and the one the start's
// info entry and the warning about its mode name; config.ini in the
// working directory is not read. The entry masks the node's password.
TEST_F(E2E, ConfigFileGivenOnTheCommandLineIsTheOneRead) {
  es_.setCredentials(tools::Credentials{"elastic", "s3cret"});
  const std::string node = es_.url().substr(7);  // past "http://"
  settings_.es = "http://elastic:s3cret@" + node;
  settings_.configMode = fs::perms(0644);
  TempDir other;
  writeConfig(other, settings_);
  const std::string path = other / "elsewhere.ini";
  fs::rename(other / "config.ini", path);
  writeFile(dir_ / "config.ini", "[kafka\n");  // read, it would end the start
  fs::permissions(dir_ / "config.ini", fs::perms(0600));  // and its mode tells nothing
  produce("app", 0, 5);
  day_ = today();
  Child c(VELDRIN_TEST_BINARY, dir_.path(), {"--config", path});
  ASSERT_TRUE(es_.waitIndexed(5, 60s)) << stderrText();
  ASSERT_TRUE(waitUntil([&] { return c.catches(SIGTERM); }, 60s)) << stderrText();
  c.signal(SIGTERM);
  EXPECT_EQ(exitCode(c.wait(60s)), 0) << stderrText();

  const auto lines = logLines(rotated());
  const std::vector<std::string> info = messages(lines, "info");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info[0], "veldrin " VELDRIN_VERSION " starting: config " + path + "; kafka " + settings_.kafka +
                         " topics app,web group veldrin-e2e; es http://elastic:xxxxx@" + node +
                         "; delivery best-effort; metrics none");
  EXPECT_THAT(messages(lines, "warning"),
              ::testing::Contains(StartsWith("configuration file " + path + " is open to other users (mode 0644)")));
  EXPECT_THAT(everythingWritten(dir_), ::testing::Not(HasSubstr("s3cret")));
}

// The secrets handed over as systemd's LoadCredential= does: files in
// $CREDENTIALS_DIRECTORY, named by relative *_file paths. Each reaches every
// request as it is in its file, less its line end, and no text shows it.
TEST_F(E2E, PasswordFileAndApiKeyFileReachTheNode) {
  const std::string password = "pa55w0rd %40:@/#;`'\"\\";
  const std::string key = "VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==";
  TempDir credentials;
  writeFile(credentials / "es-password", password + "\n");
  writeFile(credentials / "es-api-key", key + "\r\n");
  // As the unit starts the service.
  writeFile(dir_ / "run", "#!/bin/sh\nCREDENTIALS_DIRECTORY='" + credentials.path() + "' exec " +
                              VELDRIN_TEST_BINARY + "\n");
  fs::permissions(dir_ / "run", fs::perms(0755));

  struct Case {
    const char* what;
    std::string keys;
    std::optional<tools::Credentials> user;
    std::optional<std::string> apiKey;
  } cases[] = {
      {"password_file", "username = elastic\npassword_file = es-password\n", tools::Credentials{"elastic", password},
       std::nullopt},
      {"api_key_file", "api_key_file = es-api-key\n", std::nullopt, key},
  };
  int produced = 0;
  for (const auto& c : cases) {
    es_.setCredentials(c.user);  // only the one way is accepted
    es_.setApiKey(c.apiKey);
    settings_.extra = "[es]\n" + c.keys;
    writeConfig(dir_, settings_);
    const size_t before = es_.requests().size();
    const size_t announced = announcements();
    day_ = today();
    Child run(dir_ / "run", dir_.path());
    ASSERT_TRUE(waitUntil([&] { return announcements() > announced && run.catches(SIGTERM); }, 60s))
        << c.what << stderrText();
    produce("app", produced, 3);
    produced += 3;
    ASSERT_TRUE(es_.waitIndexed(produced, 60s)) << c.what << stderrText();
    run.signal(SIGTERM);
    EXPECT_EQ(exitCode(run.wait(60s)), 0) << c.what << stderrText();

    const auto requests = es_.requests();
    ASSERT_GT(requests.size(), before) << c.what;
    for (size_t i = before; i < requests.size(); ++i) {
      std::optional<std::string_view> auth;
      for (const auto& [name, value] : requests[i].headers)
        if (name == "Authorization") auth = value;
      ASSERT_TRUE(auth) << c.what << " " << requests[i].method << " " << requests[i].target;
      if (c.apiKey) {
        EXPECT_EQ(*auth, "ApiKey " + key) << c.what;
      } else {
        std::optional<tools::Credentials> sent = tools::basicCredentials(auth);
        ASSERT_TRUE(sent) << c.what << " " << *auth;
        EXPECT_EQ(sent->user, "elastic");
        EXPECT_EQ(sent->password, password);
      }
    }
    const std::string written = everythingWritten(dir_);
    EXPECT_THAT(written, ::testing::Not(HasSubstr("55w0rd"))) << c.what;
    EXPECT_THAT(written, ::testing::Not(HasSubstr(key.substr(0, 12)))) << c.what;
  }
}

TEST(E2EStart, FailedStartsNeverShowThePassword) {
  TestCerts certs;
  Listener kafka;
  tools::EsStandin plain;
  const std::string plainPort = std::to_string(plain.port());
  tools::EsStandin locked;
  locked.setApiKey("b3RoZXI6a2V5");
  const std::string lockedPort = std::to_string(locked.port());
  TempDir secrets;
  writeFile(secrets / "password", "pa55w0rd %40:@/\n");
  writeFile(secrets / "api-key", "cGE1NXcwcmQ6a2V5pa55w0rd\r\n");
  struct Case {
    std::string address;
    std::string extra;
    std::string says;  // a pattern in the error entry
  } cases[] = {
      {"HTTPS//u:pa55w0rd@localhost:" + plainPort, "", "Could not resolve host: HTTPS"},
      {"http://u:pa/55w0rd@localhost:" + plainPort, "", "parse \"http://u:xxxxx@localhost:.*\": Port number"},
      {"https://u:pa55w0rd@localhost:1", "[es]\ntls_verify = false\n", "Head \"https://u:xxxxx@localhost:1\": "},
      {"https://u:pa55w0rd@localhost:1", "[es]\nca_file = " + certs / "none.pem" + "\n",
       "es setting ca_file \"" + certs / "none.pem" + "\": cannot read: No such file or directory"},
      // The "#" starts a comment: what is left reads as a port.
      {"http://u:pa55w0rd#1@localhost:" + plainPort, "", "parse \"http://u:xxxxx\": Port number"},
      {"http://pa55w0rd@localhost:1", "", "Head \"http://xxxxx@localhost:1\": "},
      // The secrets given apart from the address.
      {"http://localhost:1", "[es]\nusername = u\npassword = `pa55w0rd#;`\n", "Head \"http://localhost:1\": "},
      {"http://localhost:1", "[es]\nusername = u\npassword_file = " + secrets / "password" + "\n",
       "Head \"http://localhost:1\": "},
      {"http://localhost:1", "[es]\napi_key_file = " + secrets / "api-key" + "\n", "Head \"http://localhost:1\": "},
      {"http://localhost:" + lockedPort, "[es]\napi_key = pa55w0rd\n", "elasticsearch: Error 401 \\(Unauthorized\\)"},
      {"http://localhost:" + lockedPort, "[es]\nusername = u\npassword_file = " + secrets / "password" + "\n",
       "elasticsearch: Error 401 \\(Unauthorized\\)"},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Child>> runs;
  for (const auto& c : cases) {  // all at once: most wait out the start-up check
    dirs.push_back(std::make_unique<TempDir>());
    Settings s;
    s.kafka = kafka.address();
    s.es = c.address;
    s.extra = c.extra;
    writeConfig(*dirs.back(), s);
    runs.push_back(std::make_unique<Child>(VELDRIN_TEST_BINARY, dirs.back()->path()));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(exitCode(runs[i]->wait(60s)), 1) << c.address;
    auto errors = messages(logLines(*dirs[i] / "logs/svc.log"), "error");
    ASSERT_FALSE(errors.empty()) << c.address;
    EXPECT_THAT(errors[0], ::testing::ContainsRegex(c.says)) << c.address;
    EXPECT_THAT(everythingWritten(*dirs[i]), ::testing::Not(HasSubstr("55w0rd"))) << c.address;
  }
  // One entry, once.
  const std::string off = "es: tls_verify is false: the node's certificate and host name are not verified";
  EXPECT_EQ(messages(logLines(*dirs[2] / "logs/svc.log"), "warning"), (std::vector<std::string>{off}));
  EXPECT_FALSE(kafka.contacted());
}

TEST_F(E2E, KafkaSecurityFailuresPanicWithoutThePassword) {
  TempDir secrets;
  writeFile(secrets / "kafka-password", "pa55w0rd#;`\n");
  struct Case {
    std::string kafka;  // the [kafka] keys beyond address, topic and group
    std::string says;
  } cases[] = {
      {"security_protocol = tls\nsasl_password = pa55w0rd\n",
       "Invalid value \"tls\" for configuration property \"security.protocol\""},
      // The local Kafka has no SASL: the client never gets an answer.
      {"security_protocol = sasl_plaintext\nsasl_mechanism = PLAIN\nsasl_username = alice\nsasl_password = pa55w0rd\n",
       "Error creating consumer group client: "},
      {"security_protocol = sasl_plaintext\nsasl_mechanism = PLAIN\nsasl_username = alice\nsasl_password_file = " +
           secrets / "kafka-password" + "\n",
       "Error creating consumer group client: "},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Child>> runs;
  for (const auto& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    Settings s = settings_;
    s.extra = "[kafka]\n" + c.kafka;
    writeConfig(*dirs.back(), s);
    runs.push_back(std::make_unique<Child>(VELDRIN_TEST_BINARY, dirs.back()->path()));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(exitCode(runs[i]->wait(120s)), 2) << cases[i].kafka;
    auto panics = messages(logLines(*dirs[i] / "logs/svc.log"), "panic");
    ASSERT_FALSE(panics.empty()) << cases[i].kafka;
    EXPECT_THAT(panics[0], HasSubstr(cases[i].says));
    EXPECT_THAT(everythingWritten(*dirs[i]), ::testing::Not(HasSubstr("pa55w0rd"))) << cases[i].kafka;
  }
}

TEST(E2EStart, UnusableMetricsListenStopsTheStartBeforeKafka) {
  Listener taken;  // a port something else holds
  for (const std::string& listen : std::vector<std::string>{"9464", "127.0.0.1:99999", taken.address()}) {
    TempDir dir;
    Listener kafka, es;
    Settings s;
    s.kafka = kafka.address();
    s.es = es.address();
    s.extra = "[metrics]\nlisten = " + listen + "\n";
    writeConfig(dir, s);
    Child c(VELDRIN_TEST_BINARY, dir.path());
    EXPECT_EQ(exitCode(c.wait(60s)), 1) << listen;
    auto lines = withoutStart(logLines(dir / "logs/svc.log"));
    ASSERT_EQ(lines.size(), 1u) << listen << ": one entry, once";
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_THAT(std::string(lines[0]["msg"]), StartsWith("init metrics endpoint failed,err:")) << listen;
    EXPECT_THAT(std::string(lines[0]["msg"]), HasSubstr(listen));
    EXPECT_FALSE(kafka.contacted()) << listen;
    EXPECT_FALSE(es.contacted()) << listen;
  }
}

// With the node holding every document, intake stalls on the full queue:
// the lag the endpoint shows per partition is what Kafka says, and the
// counts add up once the node lets go.
TEST_F(E2E, MetricsShowTheDeliveryTheLagAndTheProbes) {
  es_.setCredentials(tools::Credentials{"elastic", "s3cret"});
  settings_.es = "http://elastic:s3cret@" + es_.url().substr(7);
  settings_.extra = "[metrics]\nlisten = 127.0.0.1:0\n";
  settings_.maxChanSize = 2;
  settings_.nums = 1;
  es_.hold(tools::Method::post);
  produce("app", 0, 30);
  auto c = startRunning();
  const int port = metricsPort(rotated());
  ASSERT_GT(port, 0);
  EXPECT_TRUE(waitUntil([&] { return httpGet(port, "/readyz").status == 200; }, 60s)) << httpGet(port, "/readyz").body;
  EXPECT_EQ(httpGet(port, "/healthz").status, 200);

  const std::vector<int64_t> end = endOffsets(kafka_.bootstrap(), "app", 3);
  ASSERT_EQ(std::accumulate(end.begin(), end.end(), int64_t{0}), 30);
  // Within a statistics interval of the commits, every partition with a
  // committed offset shows end minus committed; at least one lags.
  std::map<std::string, double> s;
  std::string why;
  const bool matched = waitUntil([&] {
    std::vector<int64_t> committed;
    if (kafka_.committed(settings_.group, "app", 3, committed)) return false;
    s = parsedSamples(dir_, httpGet(port, "/metrics").body);
    why.clear();
    int lagging = 0;
    for (int p = 0; p < 3; ++p) {
      const std::string labels = "{partition=\"" + std::to_string(p) + "\",topic=\"app\"}";
      if (committed[p] < 0) continue;
      const int64_t want = end[p] - committed[p];
      lagging += want > 0;
      if (!s.count("veldrin_consumer_lag" + labels) || s["veldrin_consumer_lag" + labels] != double(want) ||
          s["veldrin_committed_offset" + labels] != double(committed[p]))
        why += "partition " + std::to_string(p) + ": want lag " + std::to_string(want) + "; ";
    }
    if (lagging == 0) why += "nothing lags";
    return why.empty();
  }, 60s);
  EXPECT_TRUE(matched) << why;
  EXPECT_EQ(s["veldrin_queue_capacity{}"], 2);
  EXPECT_GE(s["veldrin_queue_documents{}"], 2);

  es_.release();
  ASSERT_TRUE(es_.waitIndexed(30, 60s));
  // Every partition caught up: nothing lags, every message committed.
  ASSERT_TRUE(waitUntil([&] {
    s = parsedSamples(dir_, httpGet(port, "/metrics").body);
    double lag = 0, committed = 0;
    for (int p = 0; p < 3; ++p) {
      const std::string labels = "{partition=\"" + std::to_string(p) + "\",topic=\"app\"}";
      lag += s.count("veldrin_consumer_lag" + labels) ? s["veldrin_consumer_lag" + labels] : 1;
      committed += s["veldrin_committed_offset" + labels];
    }
    return lag == 0 && committed == 30;
  }, 60s));
  const std::string text = httpGet(port, "/metrics").body;
  EXPECT_EQ(promtoolProblems(dir_, text), "") << text;
  s = parsedSamples(dir_, text);
  EXPECT_EQ(s["veldrin_messages_consumed_total{topic=\"app\"}"], 30);
  EXPECT_EQ(s["veldrin_messages_consumed_total{topic=\"web\"}"], 0);
  EXPECT_EQ(s["veldrin_documents_total{outcome=\"indexed\",topic=\"app\"}"], 30);
  EXPECT_EQ(s["veldrin_documents_total{outcome=\"failed\",topic=\"app\"}"], 0);
  EXPECT_EQ(s["veldrin_index_request_duration_seconds_count{}"], 30) << "one request per document";
  EXPECT_EQ(s["veldrin_queue_documents{}"], 0);
  EXPECT_EQ(s["veldrin_delivery_blocked_seconds{}"], 0);
  int nodes = 0;
  for (const auto& [key, value] : s) {
    if (!key.starts_with("veldrin_es_node_up{")) continue;
    ++nodes;
    EXPECT_EQ(value, 1) << key;
    EXPECT_THAT(key, HasSubstr(es_.url().substr(7)));
    EXPECT_THAT(key, ::testing::Not(HasSubstr("s3cret"))) << "no password in a label";
  }
  EXPECT_EQ(nodes, 1);
  EXPECT_EQ(s.count("veldrin_build_info{version=\"" VELDRIN_VERSION "\"}"), 1u);

  // The operator's view of the same endpoint: one screen, all caught up.
  int status = 0;
  const std::string top = runCommand(VELDRIN_TOP " 127.0.0.1:" + std::to_string(port) + " -n 1", status);
  EXPECT_EQ(status, 0) << top;
  EXPECT_THAT(top, HasSubstr("queue 0/2  delivery blocked 0 s  ready: yes  healthy: yes")) << top;
  EXPECT_THAT(top, ::testing::ContainsRegex("\n +app( +0){8}\n")) << top;
  EXPECT_THAT(top, ::testing::ContainsRegex("nodes: [^\n]*" + es_.url().substr(7) + " up")) << top;
  EXPECT_THAT(top, ::testing::Not(HasSubstr("s3cret")));

  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  const std::vector<Account> a = accounts(rotated());
  ASSERT_EQ(a.size(), 1u) << "once";
  EXPECT_EQ(std::tie(a[0].consumed, a[0].indexed, a[0].left), std::make_tuple(30, 30, 0));
}

// The default mode: indexed, then refused (dropped), then left queued at a
// stop that gives up; each figure checked against what Kafka and the node
// saw, and they add up.
TEST_F(E2E, DeliveryAccountAddsUpInTheDefaultMode) {
  settings_.extra = "[delivery]\nmode = best-effort\n";
  settings_.nums = 1;
  auto c = startRunning();
  produce("app", 0, 10);
  ASSERT_TRUE(es_.waitIndexed(10, 60s));
  es_.setPostAnswer(tools::PostAnswer::blocked);
  produce("app", 10, 5);
  // The node decides each answer as the request arrives.
  const auto posts = [&] {
    auto r = es_.requests();
    return std::count_if(r.begin(), r.end(), [](const tools::RecordedRequest& q) { return q.method == "POST"; });
  };
  ASSERT_TRUE(waitUntil([&] { return posts() == 15; }, 60s));
  es_.setPostAnswer(tools::PostAnswer::created);
  es_.hold(tools::Method::post);
  produce("web", 0, 4);
  ASSERT_TRUE(waitClaimedOf(rotated(), "web", 4));
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  const uint64_t stored = *es_.count("app");
  es_.release();

  const std::vector<Account> a = accounts(rotated());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].consumed, 19) << "every message produced";
  EXPECT_EQ(a[0].indexed, int64_t(stored)) << "what the node stored";
  EXPECT_EQ(a[0].failed, 5) << "the ones answered 503";
  EXPECT_EQ(a[0].left, 4) << "held and queued at the stop";
  EXPECT_EQ(a[0].conflicts + a[0].deadLettered + a[0].skipped, 0);
  EXPECT_EQ(a[0].consumed, a[0].delivered());
  const std::string warning = "stopped with 4 queued documents not delivered after " + std::to_string(kGrace.count()) + " seconds";
  EXPECT_THAT(messages(logLines(rotated()), "warning"), ::testing::Contains(warning));
}

// At least once: dead letters keep their message's headers and are told in
// warning entries.
TEST_F(E2E, DeadLettersKeepTheirHeadersAndAreWarnedAbout) {
  ASSERT_FALSE(kafka_.createTopic("dead", 1));
  settings_.extra = "[delivery]\nmode = at-least-once\nlinger_ms = 5\ndead_letter_topic = dead\n";
  es_.setRejectPattern("POISON");
  std::vector<tools::Record> records(2);
  for (int i = 0; i < 2; ++i) {
    records[size_t(i)].key = "poison-" + std::to_string(i);
    records[size_t(i)].value = R"({"msg":"POISON )" + std::to_string(i) + R"("})";
    records[size_t(i)].partition = 0;
    records[size_t(i)].headers = {{"trace-id", "t" + std::to_string(i)}};
  }
  ASSERT_FALSE(kafka_.produce("app", records));
  auto c = startRunning();
  ASSERT_TRUE(waitUntil([&] { return committedSum("app", 3) == 2; }, 60s)) << stderrText();
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();

  std::vector<ReadRecord> dead = readBack(kafka_, "dead", 2);
  ASSERT_EQ(dead.size(), 2u);
  // Two bulk requests may carry them, on two workers: either may come first.
  std::sort(dead.begin(), dead.end(), [](const ReadRecord& a, const ReadRecord& b) { return a.key < b.key; });
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dead[size_t(i)].key, "poison-" + std::to_string(i));
    EXPECT_EQ(dead[size_t(i)].headers["trace-id"], "t" + std::to_string(i)) << "the message's own header";
    EXPECT_EQ(dead[size_t(i)].headers["source.topic"], "app");
    EXPECT_EQ(dead[size_t(i)].headers["source.offset"], std::to_string(i));
  }
  std::vector<std::string> told;
  for (const std::string& w : messages(logLines(rotated()), "warning"))
    if (w.starts_with("Document dead-lettered to dead: ")) told.push_back(w);
  ASSERT_FALSE(told.empty());
  EXPECT_THAT(told[0], MatchesRegex("Document dead-lettered to dead: topic = app, partition = 0, offset = [01], "
                                    "status = 400, [a-z_]+: .+"));
}

// At least once: a dead letter Kafka refuses is logged with Kafka's reason
// each time and sent again; its offset is committed once Kafka took it.
TEST_F(E2E, ADeadLetterKafkaRefusesIsLoggedAndSentAgain) {
  ASSERT_FALSE(kafka_.createTopic("dead", 1));
  settings_.extra = "[delivery]\nmode = at-least-once\nlinger_ms = 5\ndead_letter_topic = dead\n";
  es_.setRejectPattern("line 3\\\"");
  produce("app", 0, 10);
  // From here the dead-letter producer is the only one to produce.
  std::vector<rd_kafka_resp_err_t> refusals(2, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  rd_kafka_mock_push_request_errors_array(kafka_.raw(), tools::kApiProduce, refusals.size(), refusals.data());
  auto c = startRunning();
  ASSERT_TRUE(waitUntil([&] { return readBack(kafka_, "dead", 1, 1s).size() == 1; }, 60s));
  ASSERT_TRUE(waitUntil([&] { return committedSum("app", 3) == 10; }, 60s));
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  // One entry per refusal.
  std::vector<std::string> errors = messages(logLines(rotated()), "error");
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  EXPECT_THAT(errors[0], ::testing::MatchesRegex("Dead letter refused, sent again after a pause: topic = app, "
                                                 "partition = [0-2], offset = [0-9]+: kafka: Broker: Message size too large"));
  EXPECT_THAT(errors, ::testing::Each(errors[0])) << "the same dead letter each time";
}

// At least once: a first group indexes and dead-letters; a second group
// reads the same messages again, which are conflicts now, and stops with a
// held bulk request left.
TEST_F(E2E, DeliveryAccountAddsUpAtLeastOnce) {
  ASSERT_FALSE(kafka_.createTopic("dead", 1));
  settings_.extra = "[delivery]\nmode = at-least-once\nlinger_ms = 5\ndead_letter_topic = dead\n";
  es_.setRejectPattern("line 3\\\"");
  produce("app", 0, 10);
  {
    auto c = startRunning();
    ASSERT_TRUE(es_.waitIndexed(9, 60s));
    ASSERT_TRUE(waitUntil([&] { return committedSum("app", 3) == 10; }, 60s));
    c->signal(SIGTERM);
    EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  }
  std::vector<Account> a = accounts(rotated());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::tie(a[0].consumed, a[0].indexed, a[0].deadLettered, a[0].left), std::make_tuple(10, 9, 1, 0));
  EXPECT_EQ(a[0].consumed, a[0].delivered());

  settings_.group = "veldrin-e2e-again";
  {
    auto c = startRunning();
    ASSERT_TRUE(waitUntil([&] { return committedSum("app", 3) == 10; }, 60s));
    es_.hold(tools::Method::post);
    produce("web", 0, 3);
    ASSERT_TRUE(waitClaimedOf(rotated(), "web", 3));
    c->signal(SIGTERM);
    EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
    es_.release();
  }
  a = accounts(rotated());
  ASSERT_EQ(a.size(), 2u);
  const Account& second = a[1];
  EXPECT_EQ(second.consumed, 13);
  EXPECT_EQ(second.conflicts, 9) << "indexed by the first group, same ids";
  EXPECT_EQ(second.indexed, 0);
  EXPECT_EQ(second.deadLettered, 1);
  EXPECT_EQ(second.left, 3) << "held at the stop; they come again";
  EXPECT_EQ(second.consumed, second.delivered());
  EXPECT_EQ(es_.count("app"), 9u);
  EXPECT_EQ(readBack(kafka_, "dead", 2, 20s).size(), 2u) << "one dead letter per run";
}

// An ingest pipeline and a time-stamp field, in both modes: every write
// names the pipeline, escaped, and every stored document ends in the
// member holding its message's Kafka time stamp in UTC.
TEST_F(E2E, PipelineAndTimestampFieldInBothModes) {
  es_.setPipelines(std::set<std::string, std::less<>>{"logs in/pipe"});
  constexpr int64_t kStamp = 1734339600120;  // 2024-12-16T09:00:00.120Z
  std::vector<tools::Record> records;
  for (int i = 0; i < 3; ++i) {
    tools::Record r;
    r.key = "app-" + std::to_string(i);
    r.value = R"({"msg":"line )" + std::to_string(i) + R"("})";
    r.partition = 0;
    r.timestampMs = kStamp + i;
    records.push_back(std::move(r));
  }
  ASSERT_FALSE(kafka_.produce("app", records));

  struct Case {
    const char* mode;
    std::string wantTarget;
  } cases[] = {
      {"best-effort", "/app/_doc/?pipeline=logs%20in%2Fpipe"},
      {"at-least-once", "/_bulk?pipeline=logs%20in%2Fpipe"},
  };
  uint64_t indexed = 0;
  for (const auto& c : cases) {
    settings_.group = std::string("veldrin-e2e-") + c.mode;
    settings_.extra = std::string("[delivery]\nmode = ") + c.mode +
                      "\n[es]\npipeline = logs in/pipe\ntimestamp_field = @timestamp\n";
    const size_t before = es_.requests().size();
    auto run = startRunning();
    indexed += 3;
    ASSERT_TRUE(es_.waitIndexed(indexed, 60s)) << c.mode << stderrText();
    run->signal(SIGTERM);
    EXPECT_EQ(exitCode(run->wait(60s)), 0) << c.mode << stderrText();

    const auto requests = es_.requests();
    size_t writes = 0;
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].method != "POST") continue;
      EXPECT_EQ(requests[i].target, c.wantTarget) << c.mode;
      ++writes;
    }
    EXPECT_GT(writes, 0u) << c.mode;
  }

  const auto docs = es_.documents("app");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 6u);
  for (const auto& d : *docs) {
    const auto j = nlohmann::json::parse(d.source);
    const std::string key = j["msg_id"];
    const std::string stamp = "2024-12-16T09:00:00.12" + key.substr(4) + "Z";
    EXPECT_THAT(d.source, ::testing::EndsWith(R"(,"@timestamp":")" + stamp + R"("})")) << "the member comes last";
    EXPECT_EQ(j.size(), 8u) << d.source;
  }
}

// A topic that is a data stream: with timestamp_field = @timestamp both
// modes store every document in the stream (best effort with auto ids, at
// least once with create); without it the node refuses each document, and
// the warning tells the operator why.
TEST_F(E2E, DataStreamTakesTimeStampedDocumentsInBothModes) {
  es_.setDataStreams({"app"});
  produce("app", 0, 3);
  uint64_t stored = 0;
  for (const std::string mode : {"best-effort", "at-least-once"}) {
    settings_.group = "stream-" + mode;
    settings_.extra = "[delivery]\nmode = " + mode + "\n[es]\ntimestamp_field = @timestamp\n";
    auto run = startRunning();
    stored += 3;
    ASSERT_TRUE(es_.waitIndexed(stored, 60s)) << mode << stderrText();
    run->signal(SIGTERM);
    EXPECT_EQ(exitCode(run->wait(60s)), 0) << mode << stderrText();
  }
  const auto docs = es_.documents("app");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 6u);
  for (const auto& d : *docs) EXPECT_TRUE(nlohmann::json::parse(d.source).contains("@timestamp")) << d.source;

  settings_.group = "stream-unstamped";
  settings_.extra = "";
  auto run = startRunning();
  const std::string missing = "data stream timestamp field [@timestamp] is missing";
  auto refused = [&] {
    size_t n = 0;
    for (const std::string& m : messages(logLines(rotated(), Writer::Running), "warning"))
      n += m.find(missing) != std::string::npos;
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return refused() == 3; }, 60s)) << stderrText();
  run->signal(SIGTERM);
  EXPECT_EQ(exitCode(run->wait(60s)), 0) << stderrText();
  EXPECT_EQ(es_.count("app"), 6u) << "nothing unstamped reached the stream";
}

// [es] index with the message's UTC date, in both modes: a message of the
// last millisecond of a day lands in that day's index. A topic that makes
// a name Elasticsearch refuses ("App") is refused here as the node would,
// never sent: warned about and dropped at best effort, dead-lettered at
// least once; its partition's offsets are committed all the same.
TEST_F(E2E, IndexPatternWithTheMessageDateInBothModes) {
  constexpr int64_t kStamp = 1772755199999;  // 2026-03-05T23:59:59.999Z
  ASSERT_FALSE(kafka_.createTopic("App", 1));
  ASSERT_FALSE(kafka_.createTopic("dead", 1));
  auto records = [](const std::string& topic, int n) {
    std::vector<tools::Record> out;
    for (int i = 0; i < n; ++i) {
      tools::Record r;
      r.key = topic + "-" + std::to_string(i);
      r.value = R"({"msg":"line )" + std::to_string(i) + R"("})";
      r.partition = 0;
      r.timestampMs = kStamp;
      out.push_back(std::move(r));
    }
    return out;
  };
  ASSERT_FALSE(kafka_.produce("App", records("App", 2)));
  ASSERT_FALSE(kafka_.produce("app", records("app", 2)));
  settings_.topics = "app,App";
  settings_.esExtra = "index = logs-{topic}-%Y.%m.%d\n";
  const std::string refusal = "Invalid index name [logs-App-2026.03.05], must be lowercase";

  uint64_t indexed = 0;
  for (std::string mode : {"best-effort", "at-least-once"}) {
    SCOPED_TRACE(mode);
    settings_.group = "index-pattern-" + mode;
    settings_.extra = "[delivery]\nmode = " + mode + "\nlinger_ms = 5\ndead_letter_topic = dead\n";
    auto run = startRunning();
    indexed += 2;
    ASSERT_TRUE(es_.waitIndexed(indexed, 60s)) << stderrText();
    ASSERT_TRUE(waitUntil([&] { return committedSum("App", 1) == 2 && committedSum("app", 3) == 2; }, 60s))
        << "the refused messages hold back no commit" << stderrText();
    run->signal(SIGTERM);
    EXPECT_EQ(exitCode(run->wait(60s)), 0) << stderrText();
  }

  const auto docs = es_.documents("logs-app-2026.03.05");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->size(), 4u) << "two per mode";
  EXPECT_EQ(es_.indexedCount(), 4u) << "and nothing anywhere else";
  for (const auto& r : es_.requests()) {
    EXPECT_THAT(r.target, ::testing::Not(HasSubstr("App"))) << "a refused name is never sent";
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("logs-App")));
  }

  const auto lines = logLines(rotated());
  std::vector<std::string> warned;
  for (const std::string& w : messages(lines, "warning"))
    if (w.find(refusal) != std::string::npos) warned.push_back(w);
  // Best effort: the warning a node's 400 gives; at least once: the dead letter's.
  const std::string bestEffort =
      "elasticsearch: Error 400 (Bad Request): " + refusal + " [type=invalid_index_name_exception]";
  EXPECT_EQ(std::count(warned.begin(), warned.end(), bestEffort), 2) << ::testing::PrintToString(warned);
  // Told once a second per topic; two workers may finish them in either order.
  EXPECT_THAT(warned, ::testing::Contains(::testing::AllOf(
                          StartsWith("Document dead-lettered to dead: topic = App, partition = 0, offset = "),
                          HasSubstr(", status = 400, invalid_index_name_exception: " + refusal))));
  std::vector<std::string> told;
  for (const std::string& m : messages(lines, "debug"))
    if (m.starts_with("Indexed app ")) told.push_back(m);
  // The first is the bulk's (its id is the message's); the other the stand-in's own id.
  EXPECT_THAT(told,
              ::testing::Contains(StartsWith("Indexed app 0-0-1772755199999 to index logs-app-2026.03.05, type ")))
      << "the topic first, then the index it went to";
  EXPECT_EQ(std::count_if(told.begin(), told.end(),
                          [](const std::string& m) { return m.find(" to index logs-app-2026.03.05, ") != m.npos; }),
            4);

  std::vector<ReadRecord> dead = readBack(kafka_, "dead", 2);
  ASSERT_EQ(dead.size(), 2u) << "at least once only";
  for (ReadRecord& r : dead) {
    EXPECT_EQ(r.headers["source.topic"], "App");
    EXPECT_EQ(r.headers["error.status"], "400");
    EXPECT_EQ(r.headers["error.type"], "invalid_index_name_exception");
    EXPECT_EQ(r.headers["error.reason"], refusal);
  }
}

// logrotate moves the day's file away and sends SIGHUP (postrotate kill
// -HUP): the service opens its log at the path again, says so there, goes
// on consuming, and stops as always.
TEST_F(E2E, SighupAfterTheLogFileMovedReopensItAndTheServiceGoesOn) {
  produce("app", 0, 10);
  auto c = startRunning();
  ASSERT_TRUE(es_.waitIndexed(10, 60s)) << stderrText();
  ASSERT_TRUE(c->catches(SIGHUP));
  const std::string moved = rotated() + ".1";
  ASSERT_EQ(rename(rotated().c_str(), moved.c_str()), 0);
  c->signal(SIGHUP);
  ASSERT_TRUE(waitForText(rotated(), "log file reopened on SIGHUP")) << stderrText();
  produce("app", 10, 10);
  ASSERT_TRUE(es_.waitIndexed(20, 60s));
  ASSERT_TRUE(waitClaimed(10)) << "the claims after the signal land in the new file";
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();

  auto msgs = messages(logLines(logpath()));
  auto count = [&](const std::string& m) { return std::count(msgs.begin(), msgs.end(), m); };
  EXPECT_EQ(count("log file reopened on SIGHUP"), 1) << "once";
  EXPECT_EQ(count("terminating: via signal"), 1);
  EXPECT_EQ(msgs.back(), "init kafka success");
  EXPECT_EQ(fs::read_symlink(logpath()), rotated());
  auto before = messages(logLines(moved));
  EXPECT_EQ(std::count(before.begin(), before.end(), "librdkafka consumer up and running!..."), 1);
  EXPECT_EQ(std::count(before.begin(), before.end(), "log file reopened on SIGHUP"), 0);
  EXPECT_EQ(es_.indexedCount(), 20u);
  EXPECT_EQ(committedSum("app", 3), 20);
}

// Someone removes the day's file, then the link at the log path: within
// seconds each is made again, with no entry or signal to prompt it, and the
// entries that follow land there. The main output follows the link too:
// it keeps no removed file open, where its lines would go unseen.
TEST_F(E2E, RemovedLogFileAndLinkAreMadeAgain) {
  auto c = startRunning();
  // The service's descriptors of log files that no longer have a name.
  const std::string logs = dir_ / "logs/";
  auto removedOpen = [&] {
    std::vector<std::string> removed;
    const std::string fds = "/proc/" + std::to_string(c->pid()) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fds, ec)) {
      const std::string target = fs::read_symlink(e.path(), ec).string();
      if (!ec && target.starts_with(logs) && target.ends_with(" (deleted)")) removed.push_back(target);
    }
    return removed;
  };
  ASSERT_EQ(unlink(rotated().c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(rotated()); }, 60s)) << stderrText();
  ASSERT_EQ(unlink(logpath().c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return fs::is_symlink(logpath()); }, 60s)) << stderrText();
  EXPECT_EQ(fs::read_symlink(logpath()), rotated());
  produce("app", 0, 5);
  ASSERT_TRUE(waitClaimed(5));
  EXPECT_TRUE(waitUntil([&] { return removedOpen().empty(); }, 20s))
      << "still writing into " << ::testing::PrintToString(removedOpen());
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  auto msgs = messages(logLines(logpath()));
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "terminating: via signal"), 1) << "once";
}

// A configuration the service cannot use ends the start at once, status 2
// and "panic: ..." on standard error: nothing hangs, nothing is read
// without bound, no secret of it shows, and nothing else is touched.
TEST(E2EStart, UnusableConfigurationEndsTheStartAtOnceWithoutItsSecrets) {
  Listener kafka, es;
  Settings s;
  s.kafka = kafka.address();
  s.es = es.address();
  using Make = void (*)(const TempDir&, Settings);
  struct Case {
    const char* what;
    Make make;  // puts config.ini in place
    std::string says;  // the start of standard error
  } cases[] = {
      {"a FIFO", [](const TempDir& d, Settings) { ASSERT_EQ(mkfifo((d / "config.ini").c_str(), 0640), 0); },
       "panic: open config.ini: not a regular file\n"},
      {"an endless device", [](const TempDir& d, Settings) { fs::create_symlink("/dev/zero", d / "config.ini"); },
       "panic: open config.ini: not a regular file\n"},
      {"a directory", [](const TempDir& d, Settings) { fs::create_directory(d / "config.ini"); },
       "panic: BOM: read config.ini: is a directory\n"},
      {"a file over the limit",
       [](const TempDir& d, Settings s) {
         writeConfig(d, s);
         fs::resize_file(d / "config.ini", (16 << 20) + 1);  // sparse
       },
       "panic: read config.ini: larger than 16 MiB, the limit of a configuration file\n"},
      {"too many index workers",
       [](const TempDir& d, Settings s) {
         s.nums = 100000;
         writeConfig(d, s);
       },
       "panic: invalid es setting nums 100000: must be at most 1024\n"},
      {"a secret's line without its delimiter",
       [](const TempDir& d, Settings s) {
         s.extra = "[kafka]\nsasl_password KafkaS3cretPw42\n";
         writeConfig(d, s);
       },
       "panic: key-value delimiter not found: sasl_password xxxxx\n"},
      {"a secret's value without its closing quote",
       [](const TempDir& d, Settings s) {
         s.extra = "[kafka]\nsasl_password = `KafkaS3cretPw42\n";
         writeConfig(d, s);
       },
       "panic: missing closing key quote from 'sasl_password = `xxxxx\n' to ''\n"},
      // The secrets given apart from the address: twice, or in a file that
      // cannot be read.
      {"a password in the address and in password",
       [](const TempDir& d, Settings s) {
         s.es = "http://elastic:EsS3cretPw42@" + s.es;
         s.extra = "[es]\npassword = `EsS3cret#;Pw42`\n";
         writeConfig(d, s);
       },
       "panic: es settings address (its user information) and password: the password is given twice; keep one\n"},
      {"a password in password and password_file",
       [](const TempDir& d, Settings s) {
         writeFile(d / "es-password", "EsS3cretPw42\n");
         s.extra = "[es]\npassword = EsS3cretPw42\npassword_file = es-password\n";
         writeConfig(d, s);
       },
       "panic: es settings password and password_file: the password is given twice; keep one\n"},
      {"an API key and a user",
       [](const TempDir& d, Settings s) {
         s.extra = "[es]\nusername = elastic\napi_key = ApiS3cretKey42==\n";
         writeConfig(d, s);
       },
       "panic: es settings username and api_key: two ways to log in; keep the API key or the user and password\n"},
      {"a password in sasl_password and sasl_password_file",
       [](const TempDir& d, Settings s) {
         s.extra = "[kafka]\nsasl_password = KafkaS3cretPw42\nsasl_password_file = /dev/null\n";
         writeConfig(d, s);
       },
       "panic: kafka settings sasl_password and sasl_password_file: the password is given twice; keep one\n"},
      {"a password file that is not there",
       [](const TempDir& d, Settings s) {
         s.extra = "[es]\nusername = elastic\npassword_file = missing-file\n";
         writeConfig(d, s);
       },
       "panic: es setting password_file: open missing-file: no such file or directory (a relative path; "
       "$CREDENTIALS_DIRECTORY, which the unit's LoadCredential= sets, is not set)\n"},
      {"an API key file that never ends",
       [](const TempDir& d, Settings s) {
         s.extra = "[es]\napi_key_file = /dev/zero\n";
         writeConfig(d, s);
       },
       "panic: es setting api_key_file: open /dev/zero: not a regular file\n"},
      {"a password file that is a FIFO",
       [](const TempDir& d, Settings s) {
         ASSERT_EQ(mkfifo((d / "kafka-password").c_str(), 0600), 0);
         s.extra = "[kafka]\nsasl_password_file = kafka-password\n";
         writeConfig(d, s);
       },
       "panic: kafka setting sasl_password_file: open kafka-password: not a regular file\n"},
      {"a password file with nothing but a line end",
       [](const TempDir& d, Settings s) {
         writeFile(d / "es-password", "\r\n");
         s.extra = "[es]\nusername = elastic\npassword_file = es-password\n";
         writeConfig(d, s);
       },
       "panic: es setting password_file: es-password holds no secret\n"},
      {"a time-stamp field every document already has",
       [](const TempDir& d, Settings s) {
         s.extra = "[es]\ntimestamp_field = data\n";
         writeConfig(d, s);
       },
       "panic: invalid es setting timestamp_field \"data\": every document already has that member\n"},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Child>> runs;
  for (const auto& c : cases) {  // all at once
    dirs.push_back(std::make_unique<TempDir>());
    c.make(*dirs.back(), s);
    runs.push_back(std::make_unique<Child>(VELDRIN_TEST_BINARY, dirs.back()->path()));
  }
  // A run that reads without bound is stopped before it takes the machine.
  auto residentBytes = [](pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    int status = -1;
    bool bounded = waitUntil([&] {
      status = runs[i]->wait(0ms);
      if (status != -1) return true;
      if (residentBytes(runs[i]->pid()) < (512u << 20)) return false;
      runs[i]->signal(SIGKILL);
      return true;
    }, 30s);
    EXPECT_TRUE(bounded) << c.what << ": still running";
    EXPECT_EQ(exitCode(runs[i]->wait(30s)), 2) << c.what;
    const std::string err = readFile(*dirs[i] / "stderr");
    EXPECT_EQ(err.substr(0, c.says.size()), c.says) << c.what;  // not all of a wrong 16 MiB
    EXPECT_THAT(err + readFile(*dirs[i] / "stdout"), ::testing::Not(HasSubstr("S3cret"))) << c.what;
    EXPECT_FALSE(fs::exists(*dirs[i] / "logs")) << c.what << ": no log set up";
  }
  EXPECT_FALSE(es.contacted());
  EXPECT_FALSE(kafka.contacted());
}

// A node that never answers: the queue and the requests in flight hold at
// most max_chan_bytes of documents, far fewer than max_chan_size of these,
// in either mode; a claim thread waits with its message, and the rest stay
// in Kafka. Released, the node gets every one.
TEST_F(E2E, ANodeThatNeverAnswersHoldsNoMoreThanMaxChanBytes) {
  constexpr int kCount = 30;
  constexpr size_t kValue = 100000;
  constexpr int64_t kBound = 1048576;  // room for 10 of them, a little over 100 kB each
  settings_.maxChanSize = 100;
  settings_.nums = 2;
  es_.hold(tools::Method::post);
  struct Run {
    std::string topic, extra;
    int partitions;
  } runs[] = {
      {"app", "", 3},
      {"web", "[delivery]\nmode = at-least-once\nlinger_ms = 5\n", 2},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.topic);
    std::vector<tools::Record> records;
    for (int i = 0; i < kCount; ++i) {
      tools::Record r;
      r.key = run.topic + "-" + std::to_string(i);
      r.value = R"({"msg":"line )" + std::to_string(i) + R"(","pad":")" + std::string(kValue, 'p') + R"("})";
      records.push_back(std::move(r));
    }
    ASSERT_FALSE(kafka_.produce(run.topic, records));
    settings_.topics = run.topic;
    settings_.group = "bytes-" + run.topic;
    settings_.extra = "[es]\nmax_chan_bytes = " + std::to_string(kBound) + "\n" + run.extra;
    auto c = startRunning();
    // Past the bound: a claim thread holds a message it cannot queue.
    ASSERT_TRUE(waitClaimedOf(rotated(), run.topic, 11));
    std::this_thread::sleep_for(3s);  // a service without the bound would claim them all meanwhile
    EXPECT_LE(claimedOf(rotated(), run.topic), size_t(10 + run.partitions)) << "at most one waiting per claim";
    if (run.extra.empty()) {
      // Marked once queued, committed within a second.
      const int64_t committed = committedSum(run.topic, run.partitions);
      EXPECT_GE(committed, 1);
      EXPECT_LE(committed, 10);
    }
    es_.release();
    ASSERT_TRUE(waitUntil([&] { return es_.count(run.topic).value_or(0) == uint64_t(kCount); }, 60s));
    c->signal(SIGTERM);
    EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
    es_.hold(tools::Method::post);
  }
  es_.release();
}

namespace {

// What the first run of a default-mode stop with a backlog showed.
struct BacklogStop {
  std::set<std::string> claimed;  // the "Message claimed" entries, one per message
  size_t claimedAfterSignal = 0;  // of those, first seen after the stop's entry
  int64_t committed = 0;          // what the group committed
  uint64_t left = 0;              // "queued documents not delivered", 0 without that warning
  uint64_t notQueued = 0;         // "claimed messages not queued", 0 without that warning
  std::chrono::steady_clock::duration afterLeave{};  // from the end of the leave to the exit
};

// The default mode's stop, with far more messages than the queue holds: a
// first run against node, signalled once `claimed` messages were claimed, then a
// second run against a node that answers at once.
class E2EBacklogStop : public E2E {
 protected:
  static constexpr int kCount = 1000;
  static constexpr int kPartitions = 3;  // of app, as SetUp made it

  void SetUp() override {
    E2E::SetUp();
    produce("app", 0, kCount);
    settings_.maxChanSize = 50;
    settings_.nums = 2;
  }

  // Runs the service against node until claimed messages are claimed and a
  // second more has passed, then signals it; the run must end within the
  // grace and a generous rest.
  BacklogStop firstRun(tools::EsStandin& node, size_t claimed, const std::function<void()>& beforeSignal = {},
                       const std::function<void()>& afterLeave = {}) {
    BacklogStop out;
    settings_.es = node.url();
    auto c = startRunning();
    EXPECT_TRUE(waitClaimed(claimed));
    std::this_thread::sleep_for(1s);
    if (beforeSignal) beforeSignal();
    const auto signalAt = std::chrono::steady_clock::now();
    c->signal(SIGTERM);
    // Written once the group is left.
    waitForText(rotated(), "init kafka success", kGrace + 20s);
    const auto leftAt = std::chrono::steady_clock::now();
    if (afterLeave) afterLeave();
    const int status = c->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + 20s - (leftAt - signalAt)));
    out.afterLeave = std::chrono::steady_clock::now() - leftAt;
    EXPECT_NE(status, -1) << "still running " << (kGrace + 20s).count() << " s after the signal";
    EXPECT_EQ(exitCode(status), 0) << stderrText();
    if (status == -1) return out;

    bool signalled = false;
    for (const nlohmann::json& l : logLines(rotated())) {
      const std::string m = l["msg"];
      if (m == "terminating: via signal") signalled = true;
      if (m.starts_with("Message claimed:") && out.claimed.insert(m).second && signalled) ++out.claimedAfterSignal;
    }
    static const std::regex left("stopped with ([0-9]+) queued documents not delivered after " +
                                 std::to_string(kGrace.count()) + " seconds");
    static const std::regex notQueued(
        "stopped with ([0-9]+) claimed messages not queued; they come again at the next start");
    const std::vector<std::string> warnings = messages(logLines(rotated()), "warning");
    for (const std::string& w : std::set<std::string>(warnings.begin(), warnings.end())) {
      std::smatch g;
      if (std::regex_match(w, g, left)) {
        out.left = std::stoull(g[1]);
      } else if (std::regex_match(w, g, notQueued)) {
        out.notQueued = std::stoull(g[1]);
      } else {
        ADD_FAILURE() << "unexpected warning: " << w;
      }
    }
    out.committed = committedSum("app", kPartitions);
    return out;
  }

  // Runs the service against the fixture's node until every message is
  // committed; returns the "n" of what it stored, with copies.
  std::map<int64_t, int> secondRun() {
    settings_.es = es_.url();
    auto c = startRunning();
    EXPECT_TRUE(waitUntil([&] { return committedSum("app", kPartitions) == kCount; }, 60s));
    c->signal(SIGTERM);
    EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
    return storedNumbers(es_, "app");
  }
};

// Every stored "n" of both maps, with copies added up.
std::map<int64_t, int> together(std::map<int64_t, int> a, const std::map<int64_t, int>& b) {
  for (const auto& [n, copies] : b) a[n] += copies;
  return a;
}

bool eachOnce(const std::map<int64_t, int>& stored) {
  return std::all_of(stored.begin(), stored.end(), [](const auto& e) { return e.second == 1; });
}

}  // namespace

// A node that accepts and never answers, the queue full and every claim
// waiting for room: the stop gives up those puts, ends once the grace from
// the signal has passed, and loses exactly the queued documents it names;
// the rest come again at the next start.
TEST_F(E2EBacklogStop, NodeThatNeverAnswers) {
  tools::EsStandin silent;
  silent.hold(tools::Method::post);
  // The queue full, and the claims waiting for room.
  const BacklogStop run = firstRun(silent, 50 + 1);
  EXPECT_EQ(run.claimedAfterSignal, 0u);
  EXPECT_EQ(run.claimed.size(), run.committed + run.notQueued) << "each claimed message queued or named";
  EXPECT_GE(run.committed, 50);
  EXPECT_EQ(run.left, uint64_t(run.committed)) << "every queued document lost, and named";
  EXPECT_GE(run.notQueued, 1u) << "a put was waiting";
  EXPECT_LE(run.notQueued, uint64_t(kPartitions));
  EXPECT_EQ(silent.count("app").value_or(0), 0u);

  const std::map<int64_t, int> stored = secondRun();
  EXPECT_EQ(stored.size(), size_t(kCount - run.committed)) << "every message not lost";
  EXPECT_TRUE(eachOnce(stored));
}

// A node answering about twenty documents a second: after the signal
// nothing more is taken in, the queued documents are delivered within the
// grace, and every message is stored once over both runs but for those the
// warning names.
TEST_F(E2EBacklogStop, NodeThatAnswersSlowly) {
  tools::EsStandin slow;
  slow.setDelay(100ms);
  const BacklogStop run = firstRun(slow, 150);
  // A claim may have taken its message just before the signal and claim it
  // just after.
  EXPECT_LE(run.claimedAfterSignal, size_t(kPartitions));
  EXPECT_EQ(run.claimed.size(), run.committed + run.notQueued) << "each claimed message queued or named";
  EXPECT_LE(run.notQueued, uint64_t(kPartitions));
  slow.stop();  // answers still on their way are not stored
  const std::map<int64_t, int> first = storedNumbers(slow, "app");
  EXPECT_LE(int64_t(first.size()), run.committed);
  EXPECT_GE(int64_t(first.size() + run.left), run.committed) << "every committed message stored or named lost";

  const std::map<int64_t, int> second = secondRun();
  EXPECT_EQ(int64_t(second.size()), kCount - run.committed);
  const std::map<int64_t, int> all = together(first, second);
  EXPECT_TRUE(eachOnce(all)) << "no message stored twice";
  EXPECT_GE(all.size() + run.left, size_t(kCount));
}

// A leave that takes longer than the grace: the delivery wait after it is
// what is left of the grace from the signal, nothing, not a grace of its own.
// The node answers from the end of the leave on: a wait after it would
// deliver the whole queue, where the service instead ends with the few
// requests already sent.
TEST_F(E2EBacklogStop, ALeavePastTheGraceLeavesNoDeliveryWait) {
  tools::EsStandin silent;
  silent.hold(tools::Method::post);
  // Every message is fetched by now: only the stop's requests are slowed.
  const auto slowKafka = [&] { rd_kafka_mock_broker_set_rtt(kafka_.raw(), -1, int(kGrace / 1ms) / 2); };
  BacklogStop run = firstRun(silent, 50 + 1, slowKafka, [&] { silent.release(); });
  const uint64_t stored = silent.count("app").value_or(0);
  rd_kafka_mock_broker_set_rtt(kafka_.raw(), -1, 0);
  run.committed = committedSum("app", kPartitions);
  EXPECT_GE(run.committed, 50);
  EXPECT_LT(stored, uint64_t(run.committed) / 2)
      << "the service went on delivering after the leave, for " << (run.afterLeave / 1ms) << " ms";
  EXPECT_GE(run.left + stored, uint64_t(run.committed)) << "every queued document delivered or named lost";
}

// Before the consumer is up, SIGINT and SIGTERM keep their default effect:
// the process ends by the signal, without an entry about it.
TEST(E2EStart, SignalBeforeTheConsumerIsUpEndsTheProcessByIt) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    Listener kafka;
    tools::EsStandin es;
    Settings s;
    s.kafka = kafka.address();
    s.es = es.url();
    writeConfig(dir, s);
    // The start waits for the node's first answer.
    es.hold(tools::Method::head);
    Child c(VELDRIN_TEST_BINARY, dir.path());
    ASSERT_TRUE(es.waitRequests(1, 60s));
    c.signal(sig);
    const int status = c.wait(60s);
    es.release();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_THAT(messages(logLines(dir / "logs/svc.log")), ::testing::Not(::testing::Contains("terminating: via signal")));
    EXPECT_FALSE(kafka.contacted());
  }
}

// Under systemd (here a notify socket of the test's own and a short
// watchdog): READY=1 once the consumer is up and SIGTERM is taken, then
// status lines with keep-alives while it runs, STOPPING=1 at SIGTERM and
// nothing after it.
TEST_F(E2E, UnderSystemdReadyThenStatusAndKeepAlivesThenStopping) {
  produce("app", 0, 10);
  NotifySocket socket(dir_ / "notify");
  std::unique_ptr<Child> c;
  {
    ManagedEnvironment env(socket.path(), 400ms);
    c = start();
  }
  ASSERT_TRUE(waitUntil([&] { return !socket.datagrams().empty(); }, 60s)) << stderrText();
  EXPECT_GT(announcements(), 0u) << "READY=1 before the consumer was up";
  EXPECT_TRUE(c->catches(SIGTERM)) << "READY=1 before SIGTERM is taken";
  EXPECT_TRUE(holds(socket.datagrams()[0], "READY=1")) << socket.datagrams()[0];
  ASSERT_TRUE(es_.waitIndexed(10, 60s));
  // The member holds all five partitions of app and web.
  const auto running = [&] {
    size_t n = 0;
    for (const std::string& d : socket.datagrams())
      n += statusOf(d) == "best-effort; 5 partitions held; delivering" && holds(d, "WATCHDOG=1");
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return running() >= 3; }, 60s)) << ::testing::PrintToString(socket.datagrams());
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  ASSERT_TRUE(waitUntil([&] { return holds(socket.datagrams().back(), "STOPPING=1"); }, 10s));

  const std::vector<std::string> seen = socket.datagrams();
  EXPECT_EQ(notifyLines(seen.back()), (std::vector<std::string>{"STOPPING=1", "STATUS=stopping"}));
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(holds(seen[i], "READY=1"), i == 0) << seen[i];
    EXPECT_FALSE(holds(seen[i], "STOPPING=1")) << seen[i];
    EXPECT_THAT(statusOf(seen[i]), StartsWith("best-effort; ")) << seen[i];
  }
  EXPECT_THAT(messages(logLines(logpath())), ::testing::Contains("terminating: via signal"));
}

// The same messages through a gzip run and a plain run, each to a node of
// its own, in either mode: every body of the first came compressed, none
// of the second did, and both nodes hold the same documents.
TEST_F(E2E, GzipRequestsStoreWhatPlainOnesDo) {
  produce("app", 0, 40);
  for (const std::string mode : {"best-effort", "at-least-once"}) {
    SCOPED_TRACE(mode);
    settings_.extra = "[delivery]\nmode = " + mode + "\nlinger_ms = 5\n";
    tools::EsStandin gzipNode, plainNode;
    for (const std::string compression : {"gzip", "none"}) {
      tools::EsStandin& node = compression == "gzip" ? gzipNode : plainNode;
      settings_.es = node.url();
      settings_.group = "e2e-" + mode + "-" + compression;
      settings_.esExtra = "compression = " + compression + "\n";
      auto c = startRunning();
      ASSERT_TRUE(node.waitIndexed(40, 60s)) << stderrText();
      c->signal(SIGTERM);
      EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
    }

    size_t posts = 0;
    for (const tools::EsStandin* node : {&gzipNode, &plainNode}) {
      for (const tools::RecordedRequest& r : node->requests()) {
        if (r.method != "POST") continue;
        const bool gzip = node == &gzipNode;
        posts += gzip;
        auto encoding = std::find_if(r.headers.begin(), r.headers.end(),
                                     [](const auto& h) { return h.first == "Content-Encoding"; });
        EXPECT_EQ(r.gzip, gzip) << r.target;
        if (gzip) {
          ASSERT_NE(encoding, r.headers.end()) << r.target;
          EXPECT_EQ(encoding->second, "gzip");
        } else {
          EXPECT_EQ(encoding, r.headers.end()) << r.target;
        }
      }
    }
    EXPECT_GE(posts, mode == "best-effort" ? 40u : 1u);

    // Keyed by message; the consume time differs between the runs, and in
    // the default mode the node picks the ids.
    auto stored = [&](const tools::EsStandin& node) {
      std::map<std::string, nlohmann::json> out;
      for (const auto& d : node.documents("app").value_or(std::vector<tools::StoredDocument>{})) {
        nlohmann::json j = nlohmann::json::parse(d.source);
        j.erase("create_time");
        if (mode == "at-least-once") j["_id"] = d.id;
        out[j["msg_id"]] = j;
      }
      return out;
    };
    const auto compressed = stored(gzipNode);
    EXPECT_EQ(compressed.size(), 40u);
    EXPECT_EQ(compressed, stored(plainNode));
  }
}

// A list of nodes whose first is down, in both delivery modes: the start
// names the dead node in a warning, every document reaches the live one,
// and each node has its own up sample.
TEST_F(E2E, NodeListWithTheFirstNodeDead) {
  std::string dead;
  {
    tools::EsStandin gone;
    dead = gone.url();
  }
  const std::string live = "http://" + es_.url().substr(7);
  settings_.es = dead + ", " + es_.url().substr(7);  // the second without its scheme
  int next = 0;
  for (const std::string mode : {"best-effort", "at-least-once"}) {
    SCOPED_TRACE(mode);
    settings_.extra = "[metrics]\nlisten = 127.0.0.1:0\n[delivery]\nmode = " + mode + "\n";
    produce("app", next, 10);
    next += 10;
    auto c = startRunning();
    EXPECT_TRUE(waitUntil([&] { return es_.count("app").value_or(0) >= size_t(next); }, 60s));
    const int port = metricsPort(rotated());
    ASSERT_GT(port, 0);
    const std::string text = httpGet(port, "/metrics").body;
    EXPECT_EQ(promtoolProblems(dir_, text), "") << text;
    std::map<std::string, double> nodes;
    for (const auto& [key, value] : parsedSamples(dir_, text))
      if (key.starts_with("veldrin_es_node_up{")) nodes[key] = value;
    const std::map<std::string, double> want{{"veldrin_es_node_up{node=\"" + dead + "\"}", 0},
                                             {"veldrin_es_node_up{node=\"" + live + "\"}", 1}};
    EXPECT_EQ(nodes, want) << text;
    c->signal(SIGTERM);
    EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  }
  std::map<int64_t, int> want;
  for (int64_t n = 0; n < next; ++n) want[n] = 1;
  EXPECT_EQ(storedNumbers(es_, "app"), want);

  const std::vector<nlohmann::json> lines = logLines(rotated());
  size_t starts = 0, missed = 0;
  for (const std::string& m : messages(lines, "info"))
    starts += m.find("; es " + dead + "," + live + "; delivery ") != std::string::npos;
  for (const std::string& m : messages(lines, "warning"))
    missed += m.starts_with("es: node " + dead + " did not answer the start-up check (Head \"" + dead + "\": ");
  EXPECT_EQ(starts, 2u) << "the start entry shows the list";
  EXPECT_EQ(missed, 2u) << "one warning for the dead node at each start";
}

// [kafka] assignor = cooperative-sticky, at least once: a second member
// joining mid-stream takes some partitions over while the first goes on
// with the others; every message is indexed once, none lost, and both
// members indexed some.
TEST_F(E2E, ACooperativeMemberJoiningMidStreamLeavesEveryMessageIndexedOnce) {
  settings_.extra = "[kafka]\nassignor = cooperative-sticky\n[delivery]\nmode = at-least-once\n";
  produce("app", 0, 30);
  auto firstMember = startRunning();
  ASSERT_TRUE(waitUntil([&] { return es_.count("app").value_or(0) >= 30; }, 60s));

  TempDir secondDir;
  writeConfig(secondDir, settings_);
  Child secondMember(VELDRIN_TEST_BINARY, secondDir.path());
  // The stream goes on while the second member joins.
  int produced = 30;
  const auto joining = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < joining + 20s) {
    produce("app", produced, 5);
    produced += 5;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(waitUntil([&] { return es_.count("app").value_or(0) >= size_t(produced); }, 60s));
  const std::string secondLog = secondDir / ("logs/svc.log." + day_ + ".log");
  EXPECT_GT(claimedOf(secondLog, "app"), 0u) << "the second member took partitions over";

  // Both stop at once: a stop's commit may meet the other's leave as a
  // rebalance in progress and be warned about; nothing is lost by it.
  secondMember.signal(SIGTERM);
  firstMember->signal(SIGTERM);
  EXPECT_EQ(exitCode(secondMember.wait(60s)), 0) << readFile(secondDir / "stderr");
  EXPECT_EQ(exitCode(firstMember->wait(60s)), 0) << stderrText();
  const std::map<int64_t, int> stored = storedNumbers(es_, "app");
  EXPECT_EQ(stored.size(), size_t(produced));
  for (const auto& [n, times] : stored) EXPECT_EQ(times, 1) << n;
}

// A storm of SIGHUPs
// Hundreds of SIGHUPs in a burst: the service goes on, reopening its log
// each time, and says so at most once a second.
TEST_F(E2E, AStormOfSighupsIsSaidAtMostOnceASecondAndTheServiceGoesOn) {
  produce("app", 0, 10);
  auto c = startRunning();
  ASSERT_TRUE(es_.waitIndexed(10, 60s)) << stderrText();
  ASSERT_TRUE(c->catches(SIGHUP));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    c->signal(SIGHUP);
    std::this_thread::sleep_for(1ms);  // apart, so that each is taken on its own
  }
  produce("app", 10, 10);
  ASSERT_TRUE(es_.waitIndexed(20, 60s)) << stderrText();
  c->signal(SIGTERM);
  EXPECT_EQ(exitCode(c->wait(60s)), 0) << stderrText();
  const auto took = std::chrono::steady_clock::now() - start;

  auto msgs = messages(logLines(logpath()));
  const long said = std::count(msgs.begin(), msgs.end(), "log file reopened on SIGHUP");
  EXPECT_GE(said, 1);
  EXPECT_LE(said, 1 + took / 1s) << "in " << took / 1ms << " ms";
  EXPECT_EQ(es_.indexedCount(), 20u);
}

// An ingest pipeline the node does not have
// A misspelt [es] pipeline: the node refuses every document as its own REST
// tests say (400, "pipeline with id [...] does not exist"); best effort warns
// and drops each, at least once makes each a dead letter, and both go on
// and commit.
TEST_F(E2E, PipelineTheNodeLacksFailsEachDocumentInBothModes) {
  es_.setPipelines(std::set<std::string, std::less<>>{"logs-pipeline"});
  ASSERT_FALSE(kafka_.createTopic("dead", 1));
  const std::string reason = "pipeline with id [logs-pipe] does not exist";
  produce("app", 0, 2);
  for (std::string mode : {"best-effort", "at-least-once"}) {
    SCOPED_TRACE(mode);
    settings_.group = "pipeline-" + mode;
    settings_.extra = "[delivery]\nmode = " + mode + "\nlinger_ms = 5\ndead_letter_topic = dead\n";
    settings_.esExtra = "pipeline = logs-pipe\n";
    auto run = startRunning();
    ASSERT_TRUE(waitUntil([&] { return committedSum("app", 3) == 2; }, 60s)) << stderrText();
    if (mode == "best-effort") {
      const std::string warning = "elasticsearch: Error 400 (Bad Request): " + reason + " [type=illegal_argument_exception]";
      ASSERT_TRUE(waitUntil([&] {
        const auto warned = messages(logLines(rotated()), "warning");
        return std::count(warned.begin(), warned.end(), warning) == 2;
      }, 60s)) << ::testing::PrintToString(messages(logLines(rotated()), "warning"));
    }
    run->signal(SIGTERM);
    EXPECT_EQ(exitCode(run->wait(60s)), 0) << stderrText();
  }
  EXPECT_EQ(es_.indexedCount(), 0u);
  std::vector<ReadRecord> dead = readBack(kafka_, "dead", 2);
  ASSERT_EQ(dead.size(), 2u) << "at least once only";
  for (ReadRecord& r : dead) {
    EXPECT_EQ(r.headers["source.topic"], "app");
    EXPECT_EQ(r.headers["error.status"], "400");
    EXPECT_EQ(r.headers["error.type"], "illegal_argument_exception");
    EXPECT_EQ(r.headers["error.reason"], reason);
  }
  size_t writes = 0;
  for (const auto& r : es_.requests())
    if (r.method == "POST") writes += r.pipeline == std::optional<std::string>("logs-pipe");
  EXPECT_GE(writes, 2u) << "every write named the pipeline";
}

// start_from = latest
// At least once, what a group's first run took in and never delivered
// comes again at the next start, after a stop or a kill alike: the start
// the run resolved at a partition's end is committed before its first
// message is taken in, so the next start does not resolve a later end. The
// node of the first run never answers; the second run's node answers at
// once.
TEST_F(E2E, StartFromLatestLeavesWhatWasNotDeliveredForTheNextStart) {
  constexpr int kBacklog = 5;
  produce("app", 0, kBacklog);  // skipped by every group here
  settings_.nums = 1;  // one request at a time: stored in the order queued
  int next = kBacklog;
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    settings_.group = std::string("latest-") + sigabbrev_np(sig);
    settings_.extra = "[kafka]\nstart_from = latest\n[delivery]\nmode = at-least-once\n";
    tools::EsStandin silent;
    silent.hold(tools::Method::post);
    settings_.es = silent.url();
    auto c = startRunning();
    produce("app", next, 20);
    ASSERT_TRUE(waitClaimed(size_t(next + 20 - kBacklog)));
    c->signal(sig);
    const int status = c->wait(60s);
    if (sig == SIGTERM) {
      EXPECT_EQ(exitCode(status), 0) << stderrText();
      const std::string warning = "stopped with 20 documents not delivered after " + std::to_string(kGrace.count()) +
                                  " seconds; they come again at the next start";
      EXPECT_THAT(messages(logLines(rotated()), "warning"), ::testing::Contains(warning));
    } else {
      EXPECT_EQ(exitCode(status), 128 + SIGKILL);
    }
    EXPECT_EQ(committedSum("app", 3), next) << "each start committed, nothing past it";
    next += 20;

    settings_.es = es_.url();
    auto again = startRunning();
    // One more message per partition, after what was not delivered: once
    // all three are stored, whatever came before them in the queue is too.
    std::vector<tools::Record> last;
    for (int32_t p = 0; p < 3; ++p, ++next) {
      tools::Record r;
      r.value = R"({"msg":"last","n":)" + std::to_string(next) + "}";
      r.partition = p;
      last.push_back(std::move(r));
    }
    ASSERT_FALSE(kafka_.produce("app", last));
    const int lastFrom = next - 3;
    ASSERT_TRUE(waitUntil(
        [&] {
          const std::map<int64_t, int> stored = storedNumbers(es_, "app");
          return stored.count(lastFrom) && stored.count(lastFrom + 1) && stored.count(lastFrom + 2);
        },
        60s));
    again->signal(SIGTERM);
    EXPECT_EQ(exitCode(again->wait(60s)), 0) << stderrText();
    std::map<int64_t, int> want;
    for (int64_t n = kBacklog; n < next; ++n) want[n] = 1;
    EXPECT_EQ(storedNumbers(es_, "app"), want);
  }
}
