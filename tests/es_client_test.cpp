#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "pkgs/es/client.h"
#include "pkgs/es/pipeline.h"
#include "pkgs/es/status.h"
#include "pkgs/logger/logger.h"
#include "pkgs/metrics/counters.h"
#include "pkgs/process/exit.h"
#include "tests/support/address_space.h"
#include "tests/support/es.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "tools/es-standin/es_standin.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

es::Timing fast() { return failFastTiming(200ms); }

std::string header(const tools::RecordedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
  return "<none>";
}

// Threads of the process, as the kernel counts them.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// In a child process: allows the address space room for a few worker
// stacks beyond what is mapped now, starts nums workers, prints the error
// and tells whether every thread that started is gone again (0).
int startUnderAddressLimit(es::Client& c, int64_t nums) {
  rlimit lim{mappedBytes() + (64 << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 10;
  const int before = threadCount();
  es::Queue q(10);
  std::unique_ptr<es::Workers> workers;
  error::Error err = es::Workers::start(c, q, nums, workers);
  std::fprintf(stderr, "%s\n", err.msg.c_str());
  if (workers) return 11;
  return threadCount() == before ? 0 : 12;
}

// A port nothing listens on: a stand-in's, after it stopped.
std::string closedUrl() {
  tools::EsStandin s;
  std::string url = s.url();
  s.stop();
  return url;
}

}  // namespace

TEST(EsUrl, SchemeAndNodeUrl) {
  struct Case {
    const char* address;
    const char* url;
    const char* base;
    const char* user;
    const char* password;
  } cases[] = {
      {"127.0.0.1:9200", "http://127.0.0.1:9200", "http://127.0.0.1:9200", "", ""},
      {"http://es:9200/", "http://es:9200", "http://es:9200", "", ""},
      {"http://es:9200/prefix//?q=1#frag", "http://es:9200/prefix", "http://es:9200/prefix", "", ""},
      {"http://u:p%40ss@es:9200", "http://u:p%40ss@es:9200", "http://es:9200", "u", "p@ss"},
      {"http://elastic@es:9200", "http://elastic@es:9200", "http://es:9200", "elastic", ""},
      // The README's percent-encoding of a password's special characters.
      {"https://veldrin:p%40ss%3A%2F%23%3B%25%3F%20x@es:9200", "https://veldrin:p%40ss%3A%2F%23%3B%25%3F%20x@es:9200",
       "https://es:9200", "veldrin", "p@ss:/#;%? x"},
  };
  for (const auto& c : cases) {
    es::Node n;
    error::Error err = es::parseNode(es::withScheme(c.address), n);
    ASSERT_FALSE(err) << c.address << ": " << err.msg;
    EXPECT_EQ(n.url, c.url) << c.address;
    EXPECT_EQ(n.base, c.base) << c.address;
    EXPECT_EQ(n.user, c.user) << c.address;
    EXPECT_EQ(n.password, c.password) << c.address;
  }
  // Either scheme in any letter case is kept; anything else gets http://.
  for (const char* kept : {"http://es:9200", "HTTP://es:9200", "https://es:9200", "HtTpS://es:9200"})
    EXPECT_EQ(es::withScheme(kept), kept);
  EXPECT_EQ(es::withScheme("ftp://es:9200"), "http://ftp://es:9200");
  EXPECT_EQ(es::withScheme("https:/es:9200"), "http://https:/es:9200");
  EXPECT_EQ(es::withScheme(""), "http://");
}

TEST(EsUrl, BadUrlsFailWithoutShowingThePassword) {
  for (const char* bad : {"http://", "http://u:secret@bad host:9200", "http://es:99999999"}) {
    es::Node n;
    error::Error err = es::parseNode(bad, n);
    EXPECT_TRUE(err) << bad;
    EXPECT_THAT(err.msg, StartsWith("parse \"")) << bad;
    EXPECT_THAT(err.msg, ::testing::Not(HasSubstr("secret")));
  }
}

TEST(EsUrl, Redact) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"http://u:pw@es:9200/web/_doc/", "http://u:xxxxx@es:9200/web/_doc/"},
      // A raw "@" after a ":" cannot be told from the end of a password
      // holding a "/"; request paths never carry one (names are escaped).
      {"http://es:9200/a@b", "http://es:xxxxx@b"},
      {"http://es:9200/a%40b", "http://es:9200/a%40b"},
      {"http://u:p@w@es", "http://u:xxxxx@es"},
      {"http://u:p%40w@es", "http://u:xxxxx@es"},
      // A user alone is a token.
      {"http://u@es:9200", "http://xxxxx@es:9200"},
      {"HTTPS://t0ken@es", "HTTPS://xxxxx@es"},
      {"http://t0k@en@es:9200/p", "http://xxxxx@es:9200/p"},
      // A password cut short by a comment character reads as a port.
      {"http://elastic:EsS3cretPw", "http://elastic:xxxxx"},
      {"http://u:pa/55w0rd", "http://u:xxxxx"},
      {"http://u:123456", "http://u:xxxxx"},
      {"http://u:65536/p", "http://u:xxxxx"},
      {"http://[::1:pw", "http://[:xxxxx"},
      // Ports and addresses without user information stay.
      {"http://es:9200", "http://es:9200"},
      {"http://es:65535/p?q=a:b", "http://es:65535/p?q=a:b"},
      {"http://es:/p", "http://es:/p"},
      {"http://[::1]:9200/x", "http://[::1]:9200/x"},
      {"http://[::1]", "http://[::1]"},
      {"http://es/a:b", "http://es/a:b"},
      {"es:9200", "es:9200"},
  };
  for (const auto& c : cases) EXPECT_EQ(es::redact(c.text), c.want) << c.text;
}

TEST(EsUrl, ProxyRule) {
  struct Case {
    const char* host;
    const char* proxy;
    const char* noProxy;
    const char* want;
  } cases[] = {
      {"es", "", "", ""},
      {"es", "http://proxy:3128", "", "http://proxy:3128"},
      {"127.0.0.1", "http://proxy:3128", "", ""},
      {"localhost", "http://proxy:3128", "", ""},
      {"es.example.com", "http://proxy:3128", "example.com", ""},
      {"es.example.com", "http://proxy:3128", ".example.com", ""},
      {"badexample.com", "http://proxy:3128", "example.com", "http://proxy:3128"},
      {"es", "http://proxy:3128", "other, es:9200", ""},
      {"es", "http://proxy:3128", "*", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(es::proxyFor(c.host, c.proxy, c.noProxy), c.want) << c.host;
}

TEST(EsUrl, PathSegmentEscaping) {
  EXPECT_EQ(es::escapePathSegment("web"), "web");
  EXPECT_EQ(es::escapePathSegment("A-b.c_d~e"), "A-b.c_d~e");
  EXPECT_EQ(es::escapePathSegment("a b/\xc3\xbc?#%"), "a%20b%2F%C3%BC%3F%23%25");
}

// What follows the path of every index and _bulk request: nothing without
// a pipeline, so that those paths stay as they are.
TEST(EsUrl, PipelineQuery) {
  const struct {
    std::string pipeline, want;
  } cases[] = {
      {"", ""},
      {"logs-default", "?pipeline=logs-default"},
      {"a b&c=d/e+f#g?\xc3\xa9%", "?pipeline=a%20b%26c%3Dd%2Fe%2Bf%23g%3F%C3%A9%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(es::pipelineQuery(c.pipeline), c.want) << c.pipeline;
}

TEST(EsHttp, WhichFailuresMarkTheNodeDead) {
  struct Case {
    CURLcode code;
    bool dead;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, false}, {CURLE_ABORTED_BY_CALLBACK, false},
      {CURLE_COULDNT_CONNECT, true},     {CURLE_COULDNT_RESOLVE_HOST, true},
      {CURLE_GOT_NOTHING, true},         {CURLE_SEND_ERROR, true},
      {CURLE_RECV_ERROR, true},          {CURLE_PARTIAL_FILE, true},
  };
  for (const auto& c : cases) EXPECT_EQ(es::marksNodeDead(c.code), c.dead) << c.code;
}

// An answer's body is kept up to the request's limit, however long it
// runs, and measured whole; the rest is read and dropped, so the
// connection serves the next request.
TEST(EsHttp, AnAnswerIsKeptUpToItsLimitAndMeasuredWhole) {
  tools::EsStandin node;
  node.setPostAnswer(tools::PostAnswer::huge);
  auto c = connect(node.url());
  es::HttpConn conn;
  const std::string body = R"({"a":1})";
  const size_t sent = 16 << 20;
  for (size_t limit : {size_t(1000), es::kAnswerLimit, sent, size_t(32) << 20}) {
    const es::HttpResult r =
        conn.perform({es::Method::Post, &c->nodes()[0], "/web/_doc/", es::Headers::Index, &body, 60000, limit});
    ASSERT_FALSE(r.err) << r.err.msg;
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body.size(), std::min(limit, sent)) << limit;
    EXPECT_EQ(r.bodyBytes, sent) << limit;
    EXPECT_EQ(r.cut(), limit < sent) << limit;
  }
  EXPECT_EQ(node.connectionCount(), 2u) << "the start-up check's, then this one's, kept alive";
}

TEST(EsStatus, ErrorText) {
  struct Case {
    long status;
    std::string body, want;
  } cases[] = {
      {429,
       R"({"error":{"root_cause":[],"type":"es_rejected_execution_exception","reason":"rejected execution"},"status":429})",
       "elasticsearch: Error 429 (Too Many Requests): rejected execution [type=es_rejected_execution_exception]"},
      {400, R"({"error":{"type":"mapper_parsing_exception","reason":""},"status":400})",
       "elasticsearch: Error 400 (Bad Request)"},
      {503, "", "elasticsearch: Error 503 (Service Unavailable)"},
      {413, "<html>too large</html>", "elasticsearch: Error 413 (Request Entity Too Large)"},
      {500, R"({"error":{"type":"t","reason":"r"},"status":404})", "elasticsearch: Error 404 (Not Found): r [type=t]"},
      {502, R"({"error":{"type":"t","reason":"r"},"status":0})", "elasticsearch: Error 502 (Bad Gateway): r [type=t]"},
      {401, R"(["not","an","object"])", "elasticsearch: Error 401 (Unauthorized)"},
  };
  for (const auto& c : cases) EXPECT_EQ(es::statusError(c.status, c.body).msg, c.want) << c.body;
}

TEST(EsClient, IndexRequestWireForm) {
  tools::EsStandin node;
  auto c = connect(node.url());
  ASSERT_TRUE(c);
  es::HttpConn conn;
  const std::string body = R"({"topic":"web","data":"x"})";
  es::IndexResult r = c->index(conn, "web", "_doc", body);
  ASSERT_FALSE(r.err) << r.err.msg;
  EXPECT_EQ(r.index, "web");
  EXPECT_EQ(r.type, "_doc");
  EXPECT_THAT(r.id, MatchesRegex("[A-Za-z0-9_-]{20}"));

  auto reqs = node.requests();
  ASSERT_GE(reqs.size(), 3u);  // start-up check, initial health check, the index call
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(header(reqs[0], "User-Agent"), "<none>") << "the start-up check sends only transport headers";
  EXPECT_EQ(reqs[1].method, "HEAD");
  EXPECT_THAT(header(reqs[1], "User-Agent"), HasSubstr("(linux-amd64)"));
  const auto& post = reqs.back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/web/_doc/");
  EXPECT_THAT(header(post, "User-Agent"), MatchesRegex(".+/.+ \\(linux-amd64\\)"));
  EXPECT_EQ(header(post, "Accept"), "application/json");
  EXPECT_EQ(header(post, "Content-Type"), "application/json");
  EXPECT_EQ(header(post, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(header(post, "Content-Length"), "<none>");
  EXPECT_EQ(header(post, "Expect"), "<none>");
  EXPECT_EQ(header(post, "Authorization"), "<none>");
  EXPECT_TRUE(post.chunked);
  EXPECT_EQ(post.body, body);
  EXPECT_EQ(node.connectionCount(), 2u) << "the start-up connection, then the worker's, kept alive";
}

// Compressed, an index request and a _bulk request each say so in
// Content-Encoding, and each names the ingest pipeline in its query.
TEST(EsClient, CompressedBodiesSayGzipAndThePipelineIsInThePath) {
  tools::EsStandin node;
  node.setPipelines(std::set<std::string, std::less<>>{"logs in"});
  auto c = connect(node.url());
  c->compressBodies(true);
  es::HttpConn conn;
  const std::string doc = R"({"topic":"web","data":"x"})";
  const std::string bulk = "{\"create\":{\"_index\":\"web\",\"_id\":\"0-1-0\"}}\n" + doc + "\n";
  const std::string query = es::pipelineQuery("logs in");
  ASSERT_FALSE(c->index(conn, "web", "_doc", doc, query).err);
  const es::HttpResult b = c->bulk(conn, bulk, 10s, es::kAnswerLimit, query);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.status, 200);

  std::vector<tools::RecordedRequest> posts;
  for (auto& r : node.requests())
    if (r.method == "POST") posts.push_back(std::move(r));
  ASSERT_EQ(posts.size(), 2u);
  const struct {
    const char* target;
    const char* type;
    const std::string& body;
  } want[] = {{"/web/_doc/?pipeline=logs%20in", "application/json", doc},
              {"/_bulk?pipeline=logs%20in", "application/x-ndjson", bulk}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(posts[i].target, want[i].target);
    EXPECT_EQ(posts[i].pipeline, std::optional<std::string>("logs in"));
    EXPECT_EQ(header(posts[i], "Content-Encoding"), "gzip");
    EXPECT_EQ(header(posts[i], "Content-Type"), want[i].type);
    EXPECT_TRUE(posts[i].gzip);
    EXPECT_EQ(posts[i].body, want[i].body);
  }
  EXPECT_EQ(node.count("web"), 2u);
}

TEST(EsClient, Version8AnswerHasNoType) {
  tools::EsStandin node;
  node.setVersion(tools::EsVersion::v8);
  auto c = connect(node.url());
  ASSERT_TRUE(c);
  es::HttpConn conn;
  es::IndexResult r = c->index(conn, "logs-\xc3\xbc", "_doc", "{}");
  ASSERT_FALSE(r.err) << r.err.msg;
  EXPECT_EQ(r.type, "");
  EXPECT_EQ(node.requests().back().target, "/logs-%C3%BC/_doc/");
}

TEST(EsClient, BasicAuthenticationFromTheAddress) {
  tools::EsStandin node;
  node.setCredentials(tools::Credentials{"elastic", ""});
  std::string url = node.url();
  url.insert(7, "elastic@");
  auto c = connect(url);
  ASSERT_TRUE(c);
  es::HttpConn conn;
  ASSERT_FALSE(c->index(conn, "web", "_doc", "{}").err);
  for (const auto& r : node.requests()) EXPECT_EQ(header(r, "Authorization"), "Basic ZWxhc3RpYzo=") << r.method;
}

// Credentials given apart from the address reach every request, the
// start-up and health checks' too; an API key replaces basic
// authentication.
TEST(EsClient, CredentialsGivenApartFromTheAddress) {
  const std::string key = "VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==";
  struct Case {
    const char* what;
    std::string userInfo;  // put into the address
    es::Credentials given;
    std::string authorization;  // on every request
  } cases[] = {
      {"user and password", "", {"elastic", "p@ss:w#rd;%", ""}, "Basic ZWxhc3RpYzpwQHNzOncjcmQ7JQ=="},
      {"the user from the address", "elastic@", {"", "p@ss:w#rd;%", ""}, "Basic ZWxhc3RpYzpwQHNzOncjcmQ7JQ=="},
      {"an API key", "", {"", "", key}, "ApiKey " + key},
  };
  for (const auto& c : cases) {
    tools::EsStandin node;
    node.setCredentials(tools::Credentials{"elastic", "p@ss:w#rd;%"});
    node.setApiKey(key);
    std::string url = node.url();
    url.insert(7, c.userInfo);
    std::unique_ptr<es::Client> client;
    error::Error err = es::Client::create(url, client, generousTiming(), {}, c.given);
    ASSERT_FALSE(err) << c.what << ": " << err.msg;
    es::HttpConn conn;
    EXPECT_FALSE(client->index(conn, "web", "_doc", "{}").err) << c.what;
    EXPECT_EQ(client->bulk(conn, "{\"create\":{\"_index\":\"web\"}}\n{}\n", 60s).status, 200) << c.what;
    auto requests = node.requests();
    ASSERT_GE(requests.size(), 4u) << c.what;  // start-up check, first health check, index, bulk
    for (const auto& r : requests) EXPECT_EQ(header(r, "Authorization"), c.authorization) << c.what << r.method;
  }
}

TEST(EsClient, StartupCheckFailures) {
  tools::EsStandin unavailable;
  unavailable.setHeadAnswer(tools::HeadAnswer::unavailable);
  tools::EsStandin locked;
  locked.setCredentials(tools::Credentials{"u", "p"});
  tools::EsStandin slow;
  slow.hold(tools::Method::head);
  const std::string closed = closedUrl();

  struct Case {
    std::string url;
    std::string pattern;
  } cases[] = {
      {unavailable.url(), "health check timeout: no Elasticsearch node available"},
      {locked.url(), "elasticsearch: Error 401 \\(Unauthorized\\)"},  // HEAD answers carry no body
      {closed, "health check timeout: Head \"" + closed + "\": .+: no Elasticsearch node available"},
      {slow.url(), "Head \"" + slow.url() + "\": .*[Tt]imed? ?out.*"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<es::Client> client;
    error::Error err = es::Client::create(c.url, client, fast());
    EXPECT_THAT(err.msg, MatchesRegex(c.pattern)) << c.url;
    EXPECT_EQ(client, nullptr);
  }
  slow.release();
}

TEST(EsClient, RefusingNodeAlternatesBetweenConnectionErrorAndNoConnection) {
  auto node = std::make_unique<tools::EsStandin>();
  const std::string url = node->url();
  auto c = connect(url);
  ASSERT_TRUE(c);
  node.reset();  // the node goes away
  es::HttpConn conn;
  std::vector<std::string> errors;
  for (int i = 0; i < 4; ++i) errors.push_back(c->index(conn, "web", "_doc", "{}").err.msg);
  const std::string refused = "Post \"" + url + "/web/_doc/\": .+";
  const std::string none = "no available connection: no Elasticsearch node available";
  EXPECT_THAT(errors, ::testing::ElementsAre(MatchesRegex(refused), none, MatchesRegex(refused), none));
  EXPECT_TRUE(c->alive(0)) << "a failed pick flags every node alive again";
  EXPECT_FALSE(c->up(0)) << "which no node did: it stays down";
}

TEST(EsClient, NodeComesBackAfterBeingMarkedDead) {
  tools::EsStandin node;
  auto c = connect(node.url());
  ASSERT_TRUE(c);
  es::HttpConn conn;
  node.setReset(true, tools::Method::post);
  EXPECT_TRUE(c->index(conn, "web", "_doc", "{}").err);
  EXPECT_FALSE(c->alive(0));
  node.setReset(false);
  // The failed pick forces a health check, which finds the node again.
  es::IndexResult r = c->index(conn, "web", "_doc", "{}");
  EXPECT_FALSE(r.err) << r.err.msg;
  EXPECT_TRUE(c->alive(0));
}

TEST(EsClient, AnswersThatFailTheCall) {
  tools::EsStandin node;
  auto c = connect(node.url());
  ASSERT_TRUE(c);
  es::HttpConn conn;
  struct Case {
    tools::PostAnswer answer;
    std::string pattern;
  } cases[] = {
      {tools::PostAnswer::rejected,
       "elasticsearch: Error 429 \\(Too Many Requests\\): .+ \\[type=es_rejected_execution_exception\\]"},
      {tools::PostAnswer::blocked, "elasticsearch: Error 503 \\(Service Unavailable\\): .+ \\[type=cluster_block_exception\\]"},
      {tools::PostAnswer::unauthorized, "elasticsearch: Error 401 \\(Unauthorized\\): .+ \\[type=security_exception\\]"},
      {tools::PostAnswer::notJson, ".*parse error.*"},
      {tools::PostAnswer::huge, ".*parse error.*"},  // cut at 1 MiB, then undecodable
      {tools::PostAnswer::emptyObject, "\\[json.exception.out_of_range.403\\] key '_id' not found"},
  };
  for (const auto& cs : cases) {
    node.setPostAnswer(cs.answer);
    const auto before = node.requestCount();
    EXPECT_THAT(c->index(conn, "web", "_doc", "{}").err.msg, MatchesRegex(cs.pattern));
    EXPECT_EQ(node.requestCount(), before + 1) << "no second attempt";
    EXPECT_TRUE(c->alive(0)) << "an answer never flags the node dead";
  }
  node.setPostAnswer(tools::PostAnswer::created);
  EXPECT_THAT(c->index(conn, "Web", "_doc", "{}").err.msg,
              MatchesRegex("elasticsearch: Error 400 \\(Bad Request\\): Invalid index name \\[Web\\], must be lowercase "
                           "\\[type=invalid_index_name_exception\\]"));
}

TEST(EsPipelineStart, RejectsSettingsBeforeAnyRequest) {
  tools::EsStandin node;
  std::unique_ptr<es::Pipeline> p;
  EXPECT_EQ(es::Pipeline::start(node.url(), -1, 4, p).msg, "invalid es setting max_chan_size -1: must be 0 or more");
  EXPECT_EQ(es::Pipeline::start(node.url(), 10, 0, p).msg, "invalid es setting nums 0: must be 1 or more");
  EXPECT_EQ(es::Pipeline::start(node.url(), 10, 1, p, {}, {}, {}, 0).msg,
            "invalid es setting max_chan_bytes 0: must be 1 or more");
  EXPECT_EQ(node.requestCount(), 0u);
  EXPECT_THAT(es::Pipeline::start("http://u:secret@", 10, 1, p).msg, ::testing::Not(HasSubstr("secret")));
  EXPECT_FALSE(p);
}

TEST(EsWorkers, IndexEveryDocumentAndLogTheOutcome) {
  TempDir dir;
  const std::string logPath = dir / "log";
  int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  logger::Log.setOutput(fd, logPath);
  logger::Log.setForm(logger::Form::JSON);
  logger::Log.setLevel(logger::Level::Debug);

  tools::EsStandin node;
  node.setVersion(tools::EsVersion::v8);
  auto c = connect(node.url());
  ASSERT_TRUE(c);
  es::Queue q(0);
  {
    std::unique_ptr<es::Workers> workers;
    ASSERT_FALSE(es::Workers::start(*c, q, 3, workers));
    for (int i = 0; i < 20; ++i) {
      auto d = std::make_unique<es::LogData>();
      d->Topic = i % 2 ? "web" : "app";
      d->Data = std::to_string(i);
      q.put(std::move(d));
    }
    EXPECT_TRUE(node.waitIndexed(20, 10s));
    node.setPostAnswer(tools::PostAnswer::rejected);
    auto d = std::make_unique<es::LogData>();
    d->Topic = "web";
    q.put(std::move(d));  // returns once a worker has taken it
  }  // the workers finish the documents they hold, then stop
  logger::Log.setOutput(STDERR_FILENO, "/dev/stderr");
  logger::Log.setLevel(logger::Level::Info);
  close(fd);

  EXPECT_EQ(node.count("web"), 10u);
  EXPECT_EQ(node.count("app"), 10u);
  int indexed = 0, warnings = 0;
  for (std::string line; const auto& l : [&] {
         std::vector<std::string> v;
         std::istringstream in(readFile(logPath));
         while (std::getline(in, line)) v.push_back(line);
         return v;
       }()) {
    auto j = nlohmann::json::parse(l);
    std::string msg = j["msg"];
    if (j["level"] == "debug") {
      EXPECT_THAT(msg, MatchesRegex("Indexed (web|app) [A-Za-z0-9_-]{20} to index (web|app), type \n"));
      ++indexed;
    } else if (j["level"] == "warning") {
      EXPECT_THAT(msg, StartsWith("elasticsearch: Error 429 (Too Many Requests)"));
      ++warnings;
    }
  }
  EXPECT_EQ(indexed, 20);
  EXPECT_EQ(warnings, 1);
}

// A 2xx JSON object that is no index answer (a proxy's, another
// endpoint's) does not say the document was written: it is dropped with a
// warning as an answer that does not decode, and counted failed.
TEST(EsWorkers, AnAnswerWithoutTheIndexAnswersMembersIsAWarningNotAnIndexedDocument) {
  TempDir dir;
  const std::string logPath = dir / "log";
  int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  logger::Log.setOutput(fd, logPath);
  logger::Log.setForm(logger::Form::JSON);
  logger::Log.setLevel(logger::Level::Debug);

  tools::EsStandin node;
  node.setPostAnswer(tools::PostAnswer::emptyObject);
  auto c = connect(node.url());
  metrics::TopicCounters web("web");
  es::Queue q(0);
  const int n = 20;
  {
    std::unique_ptr<es::Workers> workers;
    ASSERT_FALSE(es::Workers::start(*c, q, 2, workers));
    for (int i = 0; i < n; ++i) {
      auto d = std::make_unique<es::LogData>();
      d->Topic = "web";
      d->Data = std::to_string(i);
      d->Counters = &web;
      q.put(std::move(d));
    }
    EXPECT_EQ(q.waitDrained(60s), 0u);
  }
  logger::Log.setOutput(STDERR_FILENO, "/dev/stderr");
  logger::Log.setLevel(logger::Level::Info);
  close(fd);

  EXPECT_EQ(node.count("web"), uint64_t(n)) << "the node stored them; the service cannot know";
  EXPECT_EQ(web.documents[size_t(metrics::Fate::Indexed)].load(), 0u);
  EXPECT_EQ(web.documents[size_t(metrics::Fate::Failed)].load(), uint64_t(n));
  int warnings = 0;
  std::istringstream in(readFile(logPath));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    EXPECT_NE(j["level"], "debug") << "nothing logged as indexed: " << line;
    if (j["level"] == "warning") {
      EXPECT_EQ(j["msg"], "[json.exception.out_of_range.403] key '_id' not found");
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, n);
}

TEST(EsWorkers, NodeGoesAwayAndComesBackWhileDocumentsFlow) {
  auto node = std::make_unique<tools::EsStandin>();
  const uint16_t port = node->port();
  auto c = connect(node->url());
  ASSERT_TRUE(c);
  es::Queue q(1);
  std::unique_ptr<es::Workers> workers;
  ASSERT_FALSE(es::Workers::start(*c, q, 2, workers));
  auto put = [&](int i) {
    auto d = std::make_unique<es::LogData>();
    d->Topic = "web";
    d->Data = std::to_string(i);
    q.put(std::move(d));
  };
  for (int i = 0; i < 5; ++i) put(i);
  ASSERT_TRUE(node->waitIndexed(5, 10s));
  node.reset();                                   // gone: documents are dropped, nothing blocks
  for (int i = 5; i < 10; ++i) put(i);
  EXPECT_EQ(q.waitDrained(10s), 0u);
  node = std::make_unique<tools::EsStandin>(tools::EsStandin::Options{port, {}});  // back on the same port
  for (int i = 10; i < 15; ++i) put(i);
  ASSERT_TRUE(node->waitIndexed(5, 10s));
  EXPECT_EQ(node->count("web"), 5u);
}

TEST(EsWorkers, ThoseStartedAreJoinedWhenTheRestCannotStart) {
  tools::EsStandin node;
  auto c = connect(node.url());
  ASSERT_TRUE(c);
  GTEST_FLAG_SET(death_test_style, "fast");  // the child uses this test's client
  EXPECT_EXIT(process::exit(startUnderAddressLimit(*c, 100000)), ::testing::ExitedWithCode(0),
              "^cannot start 100000 index workers: Resource temporarily unavailable\n$");
}

TEST(EsClient, RequestsGoThroughTheProxyOfTheEnvironment) {
  tools::EsStandin proxy;  // sees the proxied requests in absolute form
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("NO_PROXY", "other.invalid", 1);
  std::unique_ptr<es::Client> c;
  error::Error err = es::Client::create("http://es.invalid:9200", c, fast());
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  EXPECT_TRUE(err) << "the stand-in is no node for an absolute-form target";
  auto reqs = proxy.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].target, "http://es.invalid:9200/");
}

// An https node, in any letter case, is reached through HTTPS_PROXY: a
// tunnel is asked for there, and the plain proxy sees nothing.
TEST(EsClient, AnHttpsNodeGoesThroughTheHttpsProxy) {
  tools::EsStandin plain, secure;
  setenv("HTTP_PROXY", plain.url().c_str(), 1);
  setenv("HTTPS_PROXY", secure.url().c_str(), 1);
  setenv("NO_PROXY", "other.invalid", 1);
  std::unique_ptr<es::Client> c;
  error::Error err = es::Client::create("HTTPS://es.invalid:9200", c, fast());
  unsetenv("HTTP_PROXY");
  unsetenv("HTTPS_PROXY");
  unsetenv("NO_PROXY");
  EXPECT_TRUE(err) << "the stand-in opens no tunnel";
  EXPECT_TRUE(plain.requests().empty());
  auto reqs = secure.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "CONNECT");
  EXPECT_EQ(reqs[0].target, "es.invalid:9200");
}

TEST(EsPipelineStart, ConnectsCreatesTheQueueAndStartsWorkers) {
  TempDir dir;
  tools::EsStandin node;
  const std::string logPath = dir / "log";
  GTEST_FLAG_SET(death_test_style, "fast");  // the child talks to this test's stand-in
  EXPECT_EXIT(
      {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        logger::Log.setOutput(fd, logPath);
        logger::Log.setForm(logger::Form::JSON);
        std::string address = node.url().substr(7);  // no scheme: http:// goes in front
        std::unique_ptr<es::Pipeline> p;
        if (es::Pipeline::start(address + "/", 0, 1, p)) process::exit(10);
        auto d = std::make_unique<es::LogData>();
        d->Topic = "web";
        p->queue().put(std::move(d));  // capacity 0: returns once the worker has it
        process::exit(p->waitDelivered(10s) == 0 ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(node.count("web"), 1u);
  auto log = readFile(logPath);
  EXPECT_EQ(nlohmann::json::parse(log.substr(0, log.find('\n')))["msg"], "connect to es success");
}

TEST(EsClient, BackgroundHealthCheckRevivesTheNode) {
  tools::EsStandin node;
  es::Timing t = generousTiming();
  t.healthEvery = 100ms;
  std::unique_ptr<es::Client> c;
  ASSERT_FALSE(es::Client::create(node.url(), c, t));
  es::HttpConn conn;
  node.setReset(true, tools::Method::post);
  EXPECT_TRUE(c->index(conn, "web", "_doc", "{}").err);
  EXPECT_FALSE(c->alive(0));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!c->alive(0) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(c->alive(0)) << "no index call in between: the background check did it";
  auto reqs = node.requests();
  EXPECT_THAT(header(reqs.back(), "User-Agent"), HasSubstr("(linux-amd64)")) << "health checks carry index headers";
}

TEST(EsUrl, AddressListSplitsAtTheCommasBetweenNodes) {
  struct Case {
    std::string address;
    std::vector<std::string> nodes;  // empty: refused
    std::string passwords;           // each node's password after parsing, joined by "|"
  } cases[] = {
      {"127.0.0.1:9200", {"127.0.0.1:9200"}, ""},
      {"a:9200,b:9201", {"a:9200", "b:9201"}, "|"},
      {" http://a:9200 ,\thttps://b:9200/ ", {"http://a:9200", "https://b:9200/"}, "|"},
      // A comma in a password keeps one address one node, with or without its scheme.
      {"http://elastic:pa,ss@host:9200", {"http://elastic:pa,ss@host:9200"}, "pa,ss"},
      {"elastic:pa,ss@host:9200", {"elastic:pa,ss@host:9200"}, "pa,ss"},
      {"http://u:p,@host", {"http://u:p,@host"}, "p,"},
      {"http://u:a,b@x:1,http://u:c,d@y:2", {"http://u:a,b@x:1", "http://u:c,d@y:2"}, "a,b|c,d"},
      {"http://u:pa%2Css@a:9200,b:9200", {"http://u:pa%2Css@a:9200", "b:9200"}, "pa,ss|"},
      {"a,,b", {}, "node 2 of 3 is empty"},
      {"a,b,", {}, "node 3 of 3 is empty"},
      {",a", {}, "node 1 of 2 is empty"},
      {"a, ,b", {}, "node 2 of 3 is empty"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> nodes;
    error::Error err = es::splitAddress(c.address, nodes);
    if (c.nodes.empty()) {
      EXPECT_THAT(err.msg, HasSubstr(c.passwords)) << c.address;
      EXPECT_THAT(err.msg, StartsWith("invalid es setting address \"")) << c.address;
      continue;
    }
    ASSERT_FALSE(err) << c.address << ": " << err.msg;
    EXPECT_EQ(nodes, c.nodes) << c.address;
    std::string passwords;
    for (size_t i = 0; i < nodes.size(); ++i) {
      es::Node node;
      ASSERT_FALSE(es::parseNode(es::withScheme(nodes[i]), node)) << nodes[i];
      passwords += (i ? "|" : "") + node.password;
    }
    EXPECT_EQ(passwords, c.passwords) << c.address;
  }
}

TEST(EsUrl, AnAddressListIsShownNodeByNodeMasked) {
  EXPECT_EQ(es::shownAddress("u:secret@a:9200"), "http://u:xxxxx@a:9200");
  EXPECT_EQ(es::shownAddress("http://u:se,cret@a:9200, b:9200"), "http://u:xxxxx@a:9200,http://b:9200");
  std::vector<std::string> nodes;
  const std::string err = es::splitAddress("https://u:secret@a:9200,,b", nodes).msg;
  EXPECT_EQ(err,
            "invalid es setting address \"https://u:xxxxx@a:9200,,http://b\": node 2 of 3 is empty; separate nodes by "
            "one comma");
}

TEST(EsClient, NodeListStartsWithTheFirstNodeDownAndTakesItBackWhenItAnswers) {
  const std::string closed = closedUrl();
  tools::EsStandin live;
  es::Timing t = generousTiming();
  t.recheckEvery = 50ms;
  // The refused connect is seen whether or not the live node answered first.
  t.startupGrace = 60s;
  std::unique_ptr<es::Client> c;
  ASSERT_FALSE(es::Client::create(std::vector<std::string>{closed, live.url()}, c, t));
  ASSERT_EQ(c->startupMisses().size(), 1u);
  EXPECT_THAT(c->startupMisses()[0],
              MatchesRegex("es: node " + closed + " did not answer the start-up check \\(Head \"" + closed +
                           "\": .+\\): left out until a health check finds it up"));
  EXPECT_FALSE(c->alive(0));
  EXPECT_FALSE(c->up(0));
  EXPECT_TRUE(c->up(1));

  es::HttpConn conn;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c->index(conn, "web", "_doc", "{}").err);
  EXPECT_EQ(live.indexedCount(), 3u) << "picks pass the dead node by";

  // The node comes back on its port; the health check finds it.
  tools::EsStandin::Options back;
  back.port = static_cast<std::uint16_t>(std::stoi(closed.substr(closed.rfind(':') + 1)));
  tools::EsStandin first(back);
  ASSERT_TRUE(waitUntil([&] { return c->up(0) && c->alive(0); }, 30s));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(c->index(conn, "web", "_doc", "{}").err);
  EXPECT_EQ(first.indexedCount(), 2u) << "round robin over both again";
  EXPECT_EQ(live.indexedCount(), 5u);
}

TEST(EsClient, NodeListStartUpDoesNotWaitForASilentNode) {
  tools::EsStandin silent;
  silent.hold(tools::Method::head);
  tools::EsStandin live;
  es::Timing t = generousTiming();
  t.startupLimit = t.startupTotal = 120s;
  std::unique_ptr<es::Client> c;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_FALSE(es::Client::create(std::vector<std::string>{silent.url(), live.url()}, c, t));
  // Given up a grace after the live node passed, not after its own time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, scaled(15s));
  ASSERT_EQ(c->startupMisses().size(), 1u);
  EXPECT_EQ(c->startupMisses()[0], "es: node " + silent.url() +
                                       " did not answer the start-up check (no answer yet): left out until a health "
                                       "check finds it up");
  EXPECT_FALSE(c->alive(0));
  silent.release();
}

TEST(EsClient, NodeListFailsWhenNoNodeAnswersNamingTheLastError) {
  // The closed port refuses at once, again and again until the check's
  // time is up; the silent node's one attempt times out well after that.
  const std::string refusing = closedUrl();
  tools::EsStandin silent;
  silent.hold(tools::Method::head);
  es::Timing t = failFastTiming(3s);
  std::unique_ptr<es::Client> c;
  std::string err = es::Client::create(std::vector<std::string>{refusing, silent.url()}, c, t).msg;
  EXPECT_EQ(c, nullptr);
  EXPECT_THAT(err, MatchesRegex("Head \"" + silent.url() + "\": .*[Tt]imed out.* \\(the last error, from node " +
                                silent.url() + " of 2\\)"));
  silent.release();

  // Refused alone, the error is wrapped as one node's always was.
  const std::string a = closedUrl(), b = closedUrl();
  err = es::Client::create(std::vector<std::string>{a, b}, c, fast()).msg;
  EXPECT_EQ(c, nullptr);
  const std::string from = " (the last error, from node ";
  const size_t at = err.rfind(from);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string named = err.substr(at + from.size(), err.size() - at - from.size() - std::string(" of 2)").size());
  EXPECT_TRUE(named == a || named == b) << err;
  EXPECT_THAT(err.substr(0, at),
              MatchesRegex("health check timeout: Head \"" + named + "\": .+: no Elasticsearch node available"));

  // A node that refuses the credentials is as final as it is alone.
  tools::EsStandin locked;
  locked.setCredentials(tools::Credentials{"u", "p"});
  EXPECT_THAT(es::Client::create(std::vector<std::string>{locked.url(), locked.url() + "/"}, c, fast()).msg,
              StartsWith("elasticsearch: Error 401 (Unauthorized)"));
}

TEST(EsPipelineStart, AnEmptyNodeInTheAddressIsRefusedBeforeAnyRequest) {
  tools::EsStandin node;
  std::unique_ptr<es::Pipeline> p;
  EXPECT_EQ(es::Pipeline::start(node.url() + ",", 10, 1, p).msg,
            "invalid es setting address \"" + node.url() + ",\": node 2 of 2 is empty; separate nodes by one comma");
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(node.requestCount(), 0u);
}

// Healthy nodes that answer the start-up check a moment after the first
// one are not left out for it: every node starts up and takes its turn.
TEST(EsClient, NodeListStartsWithEveryHealthyNodeUp) {
  tools::EsStandin a, b, c3;
  es::Timing t = generousTiming();
  t.startupGrace = 60s;  // healthy nodes answer long before; a cut here would be the fault
  std::unique_ptr<es::Client> c;
  for (int round = 0; round < 5; ++round) {
    ASSERT_FALSE(es::Client::create(std::vector<std::string>{a.url(), b.url(), c3.url()}, c, t));
    EXPECT_THAT(c->startupMisses(), ::testing::IsEmpty()) << "round " << round;
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(c->alive(i) && c->up(i)) << "node " << i << ", round " << round;
  }
  es::HttpConn conn;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c->index(conn, "web", "_doc", "{}").err);
  EXPECT_EQ(a.indexedCount(), 1u);
  EXPECT_EQ(b.indexedCount(), 1u);
  EXPECT_EQ(c3.indexedCount(), 1u);
}

namespace {

size_t posts(const tools::EsStandin& node) {
  size_t n = 0;
  for (const auto& r : node.requests()) n += r.method == "POST";
  return n;
}

size_t heads(const tools::EsStandin& node) {
  size_t n = 0;
  for (const auto& r : node.requests()) n += r.method == "HEAD";
  return n;
}

}  // namespace

// A node that answers HEAD but never a write: the write times out and the
// node is left out for the hold, though its checks pass; after the hold a
// check takes it back, and one request at a time tries it.
TEST(EsClient, ANodeWhoseWriteTimesOutIsLeftOutThroughItsHoldThenTriedByOneRequest) {
  tools::EsStandin held, good;
  held.hold(tools::Method::post);
  es::Timing t = generousTiming();
  t.recheckEvery = 20ms;
  t.timeoutHold = 2s;
  std::unique_ptr<es::Client> c;
  ASSERT_FALSE(es::Client::create(std::vector<std::string>{held.url(), good.url()}, c, t));
  es::HttpConn conn;
  const es::IndexResult r = c->index(conn, "web", "_doc", "{}", {}, 300ms);  // the first pick: the held node
  EXPECT_THAT(r.err.msg, MatchesRegex("Post \"" + held.url() + "/web/_doc/\": .*[Tt]imed out.*"));
  EXPECT_FALSE(c->alive(0));
  EXPECT_FALSE(c->up(0));

  // Checks pass meanwhile, and change nothing.
  const size_t checked = heads(held);
  ASSERT_TRUE(waitUntil([&] { return heads(held) >= checked + 2; }, 10s));
  EXPECT_FALSE(c->alive(0));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(c->index(conn, "web", "_doc", "{}").err);
  EXPECT_EQ(posts(held), 1u);
  EXPECT_EQ(good.indexedCount(), 4u);

  // After the hold a check takes it back.
  ASSERT_TRUE(waitUntil([&] { return c->alive(0) && c->up(0); }, 30s));
  // Four writes at once: one tries the node, the others pass it by.
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&] {
      es::HttpConn own;
      if (c->index(own, "web", "_doc", "{}", {}, 500ms).err) ++failed;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(posts(held), 2u);
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(good.indexedCount(), 7u);
  EXPECT_FALSE(c->alive(0)) << "timed out again: left out again";
  held.release();
}

// Good nodes and one that holds every write, in either mode: the workers'
// requests there end by their limit, the node is left out, and every
// other document reaches the good nodes; at least once, all of them.
TEST(EsWorkers, ANodeThatHoldsWritesIsLeftOutInEitherMode) {
  for (const es::DeliveryMode mode : {es::DeliveryMode::BestEffort, es::DeliveryMode::AtLeastOnce}) {
    const bool bulk = mode == es::DeliveryMode::AtLeastOnce;
    SCOPED_TRACE(bulk ? "at least once" : "best effort");
    tools::EsStandin g1, held, g2;
    held.hold(tools::Method::post);
    es::Timing t = generousTiming();
    t.recheckEvery = 50ms;
    std::unique_ptr<es::Client> c;
    ASSERT_FALSE(es::Client::create(std::vector<std::string>{g1.url(), held.url(), g2.url()}, c, t));
    const int nums = 4, n = 400;
    es::Queue q(n);  // room for all: puts never wait on the workers
    es::Delivery d;
    d.mode = mode;
    d.requestLimit = 1s;
    d.bulkDocs = 5;
    {
      std::unique_ptr<es::Workers> workers;
      // Answers what is held before the workers are joined, should a
      // request there have no end.
      struct Release {
        tools::EsStandin& node;
        ~Release() { node.release(); }
      } release{held};
      ASSERT_FALSE(es::Workers::start(*c, q, nums, workers, d));
      for (int i = 0; i < n; ++i) {
        auto doc = std::make_unique<es::LogData>();
        doc->Topic = "web";
        doc->Data = std::to_string(i);
        doc->Id = "0-" + std::to_string(i) + "-0";
        q.put(std::move(doc));
      }
      // Best effort drops what timed out; at least once sends it again.
      const auto reached = [&] { return g1.count("web").value_or(0) + g2.count("web").value_or(0); };
      ASSERT_TRUE(waitUntil([&] { return reached() + (bulk ? 0 : posts(held)) == size_t(n); }, 30s))
          << reached() << " reached the good nodes, " << posts(held) << " writes held";
      EXPECT_LE(posts(held), size_t(nums)) << "at most one write of each worker waited on the held node";
      EXPECT_FALSE(c->up(1));
      if (bulk) {
        std::set<std::string> ids;
        for (const auto* g : {&g1, &g2})
          for (const auto& doc : g->documents("web").value_or(std::vector<tools::StoredDocument>{}))
            ids.insert(doc.id);
        EXPECT_EQ(ids.size(), size_t(n)) << "each document once";
      }
    }
  }
}
