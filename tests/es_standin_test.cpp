#include "tools/es-standin/es_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "pkgs/files/fd.h"
#include "tools/es-standin/bodies.h"
#include "tools/es-standin/chunked.h"
#include "tools/es-standin/cli.h"
#include "tools/es-standin/content_encoding.h"
#include "tools/es-standin/control_input.h"
#include "tools/es-standin/faults.h"
#include "tools/loopback/connect.h"

using nlohmann::json;
using namespace std::chrono_literals;
using tools::EsStandin;

namespace {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // the answer's bytes as received

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
  json parsed() const { return json::parse(body); }
};

// A client on a raw socket, so that each test controls every byte sent and
// sees every byte answered. Reads give up after 10 s so a fault fails the
// test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = tools::connectLoopback(port);
    EXPECT_TRUE(bool(fd_)) << std::strerror(errno);
    timeval limit{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  // The next n bytes, fewer when the stream ends first.
  std::string readExactly(size_t n) {
    while (buf_.size() < n && fill()) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // One answer; none when the connection ends before it is complete.
  // An answer to HEAD has no body whatever its Content-Length says.
  std::optional<Reply> readReply(bool toHead = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    std::string head = buf_.substr(0, end + 2);
    size_t eol = head.find("\r\n");
    std::string statusLine = head.substr(0, eol);
    if (statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    for (size_t at = eol + 2; at < head.size();) {
      size_t next = head.find("\r\n", at);
      std::string line = head.substr(at, next - at);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(line.substr(0, colon), value);
      at = next + 2;
    }
    size_t length = 0;
    if (auto cl = r.header("Content-Length"); cl && !toHead) length = std::stoul(*cl);
    while (buf_.size() < end + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(end + 4, length);
    r.raw = buf_.substr(0, end + 4 + length);
    buf_.erase(0, r.raw.size());
    return r;
  }

  // How the connection ended when no answer is due: 0 for an orderly close,
  // the errno of the failed read otherwise, -1 when bytes arrived instead.
  int readEnd() {
    if (!buf_.empty()) return -1;
    char c;
    ssize_t n = ::recv(fd_.get(), &c, 1, 0);
    if (n > 0) return -1;
    return n == 0 ? 0 : errno;
  }

  // Whether answer bytes are waiting right now (does not wait).
  bool hasData() {
    pollfd p{fd_.get(), POLLIN, 0};
    return !buf_.empty() || ::poll(&p, 1, 0) > 0;
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, size_t(n));
    return true;
  }

  files::Fd fd_;
  std::string buf_;
};

std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::string_view extraHeaders = {}) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  r.append(extraHeaders);
  if (!body.empty() || method == "POST") r.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  r.append("\r\n").append(body);
  return r;
}

std::string post(std::string_view index, std::string_view body, std::string_view extraHeaders = {}) {
  return request("POST", "/" + std::string(index) + "/_doc/", body, extraHeaders);
}

Reply exchange(std::uint16_t port, const std::string& bytes, bool toHead = false) {
  RawClient c(port);
  EXPECT_TRUE(c.send(bytes));
  auto r = c.readReply(toHead);
  EXPECT_TRUE(r) << "no answer to " << bytes;
  return r.value_or(Reply{});
}

// Checks the shape every Elasticsearch error answer has.
void expectError(const Reply& r, int status, std::string_view type, std::string_view reason = {}) {
  SCOPED_TRACE(r.body);
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
  json j = r.parsed();
  EXPECT_EQ(j.at("status"), status);
  const json& e = j.at("error");
  EXPECT_EQ(e.at("type"), type);
  ASSERT_EQ(e.at("root_cause").size(), 1u);
  EXPECT_EQ(e.at("root_cause")[0].at("type"), type);
  EXPECT_FALSE(e.at("reason").get<std::string>().empty());
  if (!reason.empty()) {
    EXPECT_EQ(e.at("reason"), reason);
    EXPECT_EQ(e.at("root_cause")[0].at("reason"), reason);
  }
}

bool isDocId(const std::string& id) {
  static const std::regex form("[A-Za-z0-9_-]{20}");
  return std::regex_match(id, form);
}

class EsStandinTest : public ::testing::Test {
 protected:
  EsStandin server;
};

TEST_F(EsStandinTest, HeadAnswersExactlyAsANode) {
  RawClient c(server.port());
  ASSERT_TRUE(c.send(request("HEAD", "/")));
  auto r = c.readReply(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw,
            "HTTP/1.1 200 OK\r\n"
            "X-elastic-product: Elasticsearch\r\n"
            "Content-Type: application/json; charset=UTF-8\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  // Nothing followed the head: the connection is ready for the next request.
  ASSERT_TRUE(c.send(request("HEAD", "/")));
  r = c.readReply(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(EsStandin, IndexAnswerOf7And8) {
  struct Case {
    tools::EsVersion version;
    bool hasType;
  } cases[] = {{tools::EsVersion::v7, true}, {tools::EsVersion::v8, false}};
  for (const Case& c : cases) {
    EsStandin s;
    s.setVersion(c.version);
    SCOPED_TRACE(c.hasType ? "7.x" : "8.x");
    RawClient client(s.port());
    std::set<std::string> ids;
    // Both path forms; _seq_no counts per index.
    const std::pair<std::string, int> posts[] = {{"/web/_doc/", 0}, {"/web/_doc", 1}, {"/app/_doc/", 0},
                                                 {"/web/_doc/", 2}};
    for (const auto& [target, seqNo] : posts) {
      ASSERT_TRUE(client.send(request("POST", target, R"({"msg":"hi"})")));
      auto r = client.readReply();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 201);
      EXPECT_EQ(r->header("Content-Type"), "application/json; charset=UTF-8");
      json j = r->parsed();
      std::string index = target.substr(1, 3);
      EXPECT_EQ(j.at("_index"), index);
      EXPECT_EQ(j.contains("_type"), c.hasType);
      if (c.hasType) {
        EXPECT_EQ(j.at("_type"), "_doc");
      }
      std::string id = j.at("_id");
      EXPECT_TRUE(isDocId(id)) << id;
      ids.insert(id);
      EXPECT_EQ(j.at("_version"), 1);
      EXPECT_EQ(j.at("result"), "created");
      EXPECT_EQ(j.at("_shards"), json::parse(R"({"total":2,"successful":1,"failed":0})"));
      EXPECT_EQ(j.at("_seq_no"), seqNo) << target;
      EXPECT_EQ(j.at("_primary_term"), 1);
      std::set<std::string> keys;
      for (const auto& [k, v] : j.items()) keys.insert(k);
      std::set<std::string> want = {"_index", "_id", "_version", "result", "_shards", "_seq_no", "_primary_term"};
      if (c.hasType) want.insert("_type");
      EXPECT_EQ(keys, want);
    }
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(s.indexedCount(), 4u);
  }
}

TEST_F(EsStandinTest, ContinueComesBeforeTheBodyIsSent) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;
  } cases[] = {
      {"length", "POST /web/_doc/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n", R"({"a":"b"})"},
      {"chunked", "POST /web/_doc/ HTTP/1.1\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       "9\r\n{\"a\":\"b\"}\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.head));
    EXPECT_EQ(client.readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send(c.body));
    auto r = client.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
  }
  auto docs = server.documents("web");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1].source, R"({"a":"b"})");
}

TEST_F(EsStandinTest, ChunkedBodyIsDecodedWhateverTheSplit) {
  const std::string body = R"({"msg":"hello chunked world","n":12345})";
  // Hex sizes in both cases, an extension, a trailer, sent a few bytes at a time.
  const std::string wire = "POST /web/_doc/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "a;name=value\r\n" + body.substr(0, 10) + "\r\n"
                           "1D\r\n" + body.substr(10) + "\r\n"
                           "0\r\nX-Trailer: yes\r\n\r\n";
  RawClient client(server.port());
  for (size_t at = 0; at < wire.size(); at += 7) ASSERT_TRUE(client.send(wire.substr(at, 7)));
  auto r = client.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body, body);
  EXPECT_TRUE(recorded[0].chunked);
  EXPECT_EQ(json::parse(server.documents("web")->at(0).source), json::parse(body));
}

TEST(ChunkedDecoder, DecodesAndRejects) {
  struct Case {
    std::string wire;
    tools::ChunkedDecoder::Status status;
    std::string body;  // for done
    size_t used;       // for done: where the body ended
  } cases[] = {
      {"3\r\nabc\r\n0\r\n\r\n", tools::ChunkedDecoder::Status::done, "abc", 13},
      {"3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n", tools::ChunkedDecoder::Status::done, "abc", 13},
      {"0\r\n\r\n", tools::ChunkedDecoder::Status::done, "", 5},
      {"3\r\nabc\r\n0\r\n", tools::ChunkedDecoder::Status::more, "", 0},
      {"x\r\n", tools::ChunkedDecoder::Status::invalid, "", 0},
      {"\r\n", tools::ChunkedDecoder::Status::invalid, "", 0},
      {"3\r\nabcd\r\n", tools::ChunkedDecoder::Status::invalid, "", 0},
      {"3\nabc\r\n", tools::ChunkedDecoder::Status::invalid, "", 0},
      {"1000000000000000\r\n", tools::ChunkedDecoder::Status::invalid, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    // Whole, then a byte at a time: the outcome must not depend on the split.
    for (size_t step : {c.wire.size(), size_t(1)}) {
      tools::ChunkedDecoder d;
      std::string out;
      size_t total = 0;
      auto status = tools::ChunkedDecoder::Status::more;
      for (size_t at = 0; at < c.wire.size() && status == tools::ChunkedDecoder::Status::more; at += step) {
        size_t used = 0;
        status = d.feed(std::string_view(c.wire).substr(at, step), used, out);
        total += used;
      }
      EXPECT_EQ(status, c.status) << "step " << step;
      if (c.status == tools::ChunkedDecoder::Status::done) {
        EXPECT_EQ(out, c.body);
        EXPECT_EQ(total, c.used);
      }
    }
  }
}

TEST_F(EsStandinTest, KeepsConnectionsAliveAndHonoursClose) {
  RawClient client(server.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(post("web", R"({"i":1})")));
    auto r = client.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
  }
  // Two requests in one write both get their answer, in order.
  ASSERT_TRUE(client.send(request("GET", "/web/_count") + request("HEAD", "/")));
  auto count = client.readReply();
  ASSERT_TRUE(count);
  EXPECT_EQ(count->parsed().at("count"), 3);
  auto head = client.readReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(server.connectionCount(), 1u);

  // Asked to close, or an HTTP/1.0 client that did not ask for keep-alive.
  const std::string closing[] = {request("HEAD", "/", {}, "Connection: close\r\n"),
                                 "HEAD / HTTP/1.0\r\n\r\n"};
  for (const std::string& bytes : closing) {
    RawClient c(server.port());
    ASSERT_TRUE(c.send(bytes));
    auto r = c.readReply(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(c.readEnd(), 0) << bytes;
  }
}

TEST_F(EsStandinTest, IndexNamesAreCheckedAsElasticsearchDoes) {
  const std::string chars = "must not contain the following characters [ , \", *, \\, <, |, ,, >, /, ?]";
  struct Case {
    std::string path;  // as sent, percent-encoded
    std::string name;  // as decoded
    std::string problem;
  } cases[] = {
      {"web", "web", ""},
      {"web-2024.01.02", "web-2024.01.02", ""},
      {"a+b", "a+b", ""},
      {std::string(255, 'a'), std::string(255, 'a'), ""},
      {"Web", "Web", "must be lowercase"},
      {"%57eb", "Web", "must be lowercase"},
      {"_web", "_web", "must not start with '_', '-', or '+'"},
      {"-web", "-web", "must not start with '_', '-', or '+'"},
      {"+web", "+web", "must not start with '_', '-', or '+'"},
      {"_Web", "_Web", "must not start with '_', '-', or '+'"},
      {".", ".", "must not be '.' or '..'"},
      {"..", "..", "must not be '.' or '..'"},
      {"a%20b", "a b", chars},
      {"a%2Cb", "a,b", chars},
      {"a%5Cb", "a\\b", chars},
      {"a%2Fb", "a/b", chars},
      {"a*b", "a*b", chars},
      {"a%3Fb", "a?b", chars},
      {"a%22b", "a\"b", chars},
      {"a%3Cb", "a<b", chars},
      {"a%3Eb", "a>b", chars},
      {"a%7Cb", "a|b", chars},
      {"_A%20b", "_A b", chars},
      {"a%23b", "a#b", "must not contain '#'"},
      {"a:b", "a:b", "must not contain ':'"},
      {std::string(256, 'a'), std::string(256, 'a'), "index name is too long, (256 > 255)"},
      {std::string(128, 'a') + std::string(64, 'A'), std::string(128, 'a') + std::string(64, 'A'),
       "must be lowercase"},
  };
  RawClient client(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(client.send(post(c.path, R"({"a":1})")));
    auto r = client.readReply();
    ASSERT_TRUE(r);
    if (c.problem.empty()) {
      EXPECT_EQ(r->status, 201);
      EXPECT_EQ(r->parsed().at("_index"), c.name);
      continue;
    }
    std::string reason = "Invalid index name [" + c.name + "], " + c.problem;
    expectError(*r, 400, "invalid_index_name_exception", reason);
    json e = r->parsed().at("error");
    EXPECT_EQ(e.at("index"), c.name);
    EXPECT_EQ(e.at("index_uuid"), "_na_");
    EXPECT_EQ(e.at("root_cause")[0].at("index"), c.name);
  }
}

TEST_F(EsStandinTest, BodiesThatAreNoDocument) {
  struct Case {
    std::string body;
    int status;
    std::string type;
  } cases[] = {
      {"not json", 400, "mapper_parsing_exception"},
      {R"({"a":)", 400, "mapper_parsing_exception"},
      {"[1,2]", 400, "mapper_parsing_exception"},
      {"", 400, "parse_exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expectError(exchange(server.port(), post("web", c.body)), c.status, c.type);
  }
  EXPECT_EQ(server.indexedCount(), 0u);
  EXPECT_EQ(exchange(server.port(), post("web", " {\"a\": [1, {\"b\": null}]} ")).status, 201);
}

TEST_F(EsStandinTest, BasicAuthentication) {
  server.setCredentials(tools::Credentials{"elastic", "s3cret"});
  auto basic = [](std::string_view userColonPassword) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::string in(userColonPassword);
    for (size_t i = 0; i < in.size(); i += 3) {
      unsigned n = unsigned((unsigned char)in[i]) << 16;
      if (i + 1 < in.size()) n |= unsigned((unsigned char)in[i + 1]) << 8;
      if (i + 2 < in.size()) n |= unsigned((unsigned char)in[i + 2]);
      out += alphabet[(n >> 18) & 63];
      out += alphabet[(n >> 12) & 63];
      out += i + 1 < in.size() ? alphabet[(n >> 6) & 63] : '=';
      out += i + 2 < in.size() ? alphabet[n & 63] : '=';
    }
    return "Authorization: Basic " + out + "\r\n";
  };
  const std::string challenge = R"(Basic realm="security" charset="UTF-8")";

  // HEAD: 401, the challenge, no body.
  Reply head = exchange(server.port(), request("HEAD", "/"), true);
  EXPECT_EQ(head.status, 401);
  EXPECT_EQ(head.header("WWW-Authenticate"), challenge);
  EXPECT_EQ(head.header("Content-Length"), "0");
  EXPECT_EQ(exchange(server.port(), request("HEAD", "/", {}, basic("elastic:s3cret")), true).status, 200);

  struct Case {
    std::string authorization;
    int status;
    std::string reason;
  } cases[] = {
      {"", 401, "missing authentication credentials for REST request [/web/_doc/]"},
      {"Authorization: Bearer abc\r\n", 401, "missing authentication credentials for REST request [/web/_doc/]"},
      {basic("elastic:wrong"), 401, "unable to authenticate user [elastic] for REST request [/web/_doc/]"},
      {basic("kibana:s3cret"), 401, "unable to authenticate user [kibana] for REST request [/web/_doc/]"},
      {basic("elastic:s3cret"), 201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    Reply r = exchange(server.port(), post("web", R"({"a":1})", c.authorization));
    if (c.status == 201) {
      EXPECT_EQ(r.status, 201);
      continue;
    }
    expectError(r, 401, "security_exception", c.reason);
    EXPECT_EQ(r.header("WWW-Authenticate"), challenge);
  }
  EXPECT_EQ(server.indexedCount(), 1u);

  server.setCredentials(std::nullopt);
  EXPECT_EQ(exchange(server.port(), post("web", R"({"a":1})")).status, 201);
}

// An API key in place of basic authentication; with both required, either
// is accepted.
TEST_F(EsStandinTest, ApiKeyAuthentication) {
  const std::string key = "VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==";
  server.setApiKey(key);
  const std::string challenge = R"(Basic realm="security" charset="UTF-8")";
  EXPECT_EQ(exchange(server.port(), request("HEAD", "/"), true).status, 401);
  EXPECT_EQ(exchange(server.port(), request("HEAD", "/", {}, "Authorization: ApiKey " + key + "\r\n"), true).status,
            200);

  const std::string wrongKey =
      "unable to authenticate with provided credentials and anonymous access is not allowed for this request";
  struct Case {
    std::string authorization;
    int status;
    std::string reason;
  } cases[] = {
      {"", 401, "missing authentication credentials for REST request [/web/_doc/]"},
      {"Authorization: ApiKey " + key.substr(1) + "\r\n", 401, wrongKey},
      {"Authorization: ApiKey\r\n", 401, "missing authentication credentials for REST request [/web/_doc/]"},
      {"Authorization: Basic ZWxhc3RpYzpzM2NyZXQ=\r\n", 401,
       "unable to authenticate user [elastic] for REST request [/web/_doc/]"},
      {"Authorization: Bearer " + key + "\r\n", 401,
       "missing authentication credentials for REST request [/web/_doc/]"},
      {"Authorization: ApiKey " + key + "\r\n", 201, ""},
      {"Authorization: apikey " + key + "\r\n", 201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    Reply r = exchange(server.port(), post("web", R"({"a":1})", c.authorization));
    if (c.status == 201) {
      EXPECT_EQ(r.status, 201);
      continue;
    }
    expectError(r, 401, "security_exception", c.reason);
    EXPECT_EQ(r.header("WWW-Authenticate"), challenge);
  }

  server.setCredentials(tools::Credentials{"elastic", "s3cret"});
  EXPECT_EQ(exchange(server.port(), post("web", "{}", "Authorization: Basic ZWxhc3RpYzpzM2NyZXQ=\r\n")).status, 201);
  EXPECT_EQ(exchange(server.port(), post("web", "{}", "Authorization: ApiKey " + key + "\r\n")).status, 201);
  server.setApiKey(std::nullopt);
  EXPECT_EQ(exchange(server.port(), post("web", "{}", "Authorization: ApiKey " + key + "\r\n")).status, 401);
  EXPECT_EQ(server.indexedCount(), 4u);
}

TEST_F(EsStandinTest, PostAnswerSwitches) {
  struct Case {
    tools::PostAnswer answer;
    int status;
    std::string type;
  } cases[] = {
      {tools::PostAnswer::unauthorized, 401, "security_exception"},
      {tools::PostAnswer::rejected, 429, "es_rejected_execution_exception"},
      {tools::PostAnswer::blocked, 503, "cluster_block_exception"},
  };
  RawClient client(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    server.setPostAnswer(c.answer);
    ASSERT_TRUE(client.send(post("web", R"({"a":1})")));
    auto r = client.readReply();
    ASSERT_TRUE(r);
    expectError(*r, c.status, c.type);
    // The node itself still answers.
    ASSERT_TRUE(client.send(request("HEAD", "/")));
    EXPECT_EQ(client.readReply(true).value_or(Reply{}).status, 200);
  }
  EXPECT_EQ(server.indexedCount(), 0u);

  // A 2xx whose body does not decode; the document was stored all the same.
  server.setPostAnswer(tools::PostAnswer::notJson);
  ASSERT_TRUE(client.send(post("web", R"({"a":1})")));
  auto r = client.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_FALSE(json::accept(r->body)) << r->body;
  EXPECT_EQ(server.count("web"), 1u);

  // JSON, but no index answer (nor a bulk answer); stored all the same.
  server.setPostAnswer(tools::PostAnswer::emptyObject);
  for (const std::string& req :
       {post("web", R"({"a":1})"), request("POST", "/_bulk", "{\"create\":{\"_index\":\"web\"}}\n{\"a\":2}\n",
                                           "Content-Type: application/x-ndjson\r\n")}) {
    ASSERT_TRUE(client.send(req));
    r = client.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, req.starts_with("POST /_bulk") ? 200 : 201);
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r->body, "{}");
  }
  EXPECT_EQ(server.count("web"), 3u);

  server.setPostAnswer(tools::PostAnswer::created);
  ASSERT_TRUE(client.send(post("web", R"({"a":1})")));
  EXPECT_EQ(client.readReply().value_or(Reply{}).status, 201);
}

TEST_F(EsStandinTest, HeadUnavailableSwitch) {
  server.setHeadAnswer(tools::HeadAnswer::unavailable);
  Reply r = exchange(server.port(), request("HEAD", "/"), true);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(exchange(server.port(), post("web", R"({"a":1})")).status, 201);
  server.setHeadAnswer(tools::HeadAnswer::ok);
  EXPECT_EQ(exchange(server.port(), request("HEAD", "/"), true).status, 200);
}

TEST_F(EsStandinTest, HeldPostsWaitWhileHeadIsAnswered) {
  server.hold(tools::Method::post);
  RawClient poster(server.port());
  ASSERT_TRUE(poster.send(post("web", R"({"a":1})")));
  ASSERT_TRUE(server.waitRequests(1, 10s));

  RawClient checker(server.port());
  ASSERT_TRUE(checker.send(request("HEAD", "/")));
  EXPECT_EQ(checker.readReply(true).value_or(Reply{}).status, 200);
  EXPECT_FALSE(poster.hasData());
  EXPECT_EQ(server.indexedCount(), 0u);

  server.release();
  auto r = poster.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  // Released means released: the next POST is not held.
  ASSERT_TRUE(poster.send(post("web", R"({"a":2})")));
  EXPECT_EQ(poster.readReply().value_or(Reply{}).status, 201);
}

TEST(EsStandin, HoldForATimeAndDelayLetAnswersThrough) {
  struct Case {
    const char* name;
    void (*set)(EsStandin&);
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"hold", [](EsStandin& s) { s.hold(tools::Method::post, 150ms); }, 150ms},
      {"delay", [](EsStandin& s) { s.setDelay(150ms); }, 150ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EsStandin s;
    c.set(s);
    RawClient client(s.port());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(post("web", R"({"a":1})")));
    auto r = client.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
  }
}

TEST_F(EsStandinTest, RefuseClosesNewConnectionsOnly) {
  RawClient before(server.port());
  // Answered, so surely accepted before the switch.
  ASSERT_TRUE(before.send(request("HEAD", "/")));
  ASSERT_TRUE(before.readReply(true));
  server.setRefuse(true);
  {
    RawClient refused(server.port());
    refused.send(request("HEAD", "/"));
    int end = refused.readEnd();
    EXPECT_TRUE(end == 0 || end == ECONNRESET) << end;
  }
  // A connection made before the switch goes on being served.
  ASSERT_TRUE(before.send(request("HEAD", "/")));
  EXPECT_EQ(before.readReply(true).value_or(Reply{}).status, 200);
  EXPECT_EQ(server.requestCount(), 2u);

  server.setRefuse(false);
  EXPECT_EQ(exchange(server.port(), request("HEAD", "/"), true).status, 200);
}

TEST_F(EsStandinTest, ResetCutsRequestsOfOneMethod) {
  server.setReset(true, tools::Method::post);
  RawClient poster(server.port());
  ASSERT_TRUE(poster.send(post("web", R"({"a":1})", "X-Probe: 1\r\n")));
  EXPECT_EQ(poster.readEnd(), ECONNRESET);
  EXPECT_EQ(exchange(server.port(), request("HEAD", "/"), true).status, 200);

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_THAT(recorded[0].headers, ::testing::Contains(std::pair<std::string, std::string>("X-Probe", "1")));
  EXPECT_EQ(server.indexedCount(), 0u);

  server.setReset(true);  // every method
  RawClient header(server.port());
  ASSERT_TRUE(header.send(request("HEAD", "/")));
  EXPECT_EQ(header.readEnd(), ECONNRESET);

  server.setReset(false);
  EXPECT_EQ(exchange(server.port(), post("web", R"({"a":1})")).status, 201);
}

TEST_F(EsStandinTest, CountAndSearchReturnWhatWasPosted) {
  const std::vector<json> web = {json::parse(R"({"msg":"one","n":1})"), json::parse(R"({"msg":"two","ok":true})")};
  RawClient client(server.port());
  std::vector<std::string> ids;
  for (const json& doc : web) {
    ASSERT_TRUE(client.send(post("web", doc.dump())));
    ids.push_back(client.readReply().value_or(Reply{}).parsed().at("_id"));
  }
  ASSERT_TRUE(client.send(post("app", R"({"x":1})")));
  ASSERT_TRUE(client.readReply());

  ASSERT_TRUE(client.send(request("GET", "/web/_count")));
  auto count = client.readReply();
  ASSERT_TRUE(count);
  EXPECT_EQ(count->status, 200);
  EXPECT_EQ(count->parsed().at("count"), 2);
  EXPECT_TRUE(count->parsed().at("_shards").is_object());

  ASSERT_TRUE(client.send(request("GET", "/web/_search")));
  auto search = client.readReply();
  ASSERT_TRUE(search);
  EXPECT_EQ(search->status, 200);
  json hits = search->parsed().at("hits");
  EXPECT_EQ(hits.at("total"), json::parse(R"({"value":2,"relation":"eq"})"));
  ASSERT_EQ(hits.at("hits").size(), 2u);
  for (size_t i = 0; i < web.size(); ++i) {
    EXPECT_EQ(hits["hits"][i].at("_index"), "web");
    EXPECT_EQ(hits["hits"][i].at("_id"), ids[i]);
    EXPECT_EQ(hits["hits"][i].at("_source"), web[i]);
  }

  for (const char* target : {"/nope/_count", "/nope/_search"}) {
    ASSERT_TRUE(client.send(request("GET", target)));
    auto r = client.readReply();
    ASSERT_TRUE(r);
    expectError(*r, 404, "index_not_found_exception", "no such index [nope]");
  }
}

TEST_F(EsStandinTest, RecordsTheWireForm) {
  const std::string wire =
      "POST /web/_doc/ HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "User-Agent: probe/1.0 (linux-amd64)\r\n"
      "accept: application/json\r\n"
      "Content-Type:application/json\r\n"
      "X-Empty:\r\n"
      "Content-Length: 7\r\n"
      "\r\n"
      "{\"a\":1}";
  EXPECT_EQ(exchange(server.port(), wire).status, 201);
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  const tools::RecordedRequest& r = recorded[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/web/_doc/");
  using H = std::pair<std::string, std::string>;
  EXPECT_THAT(r.headers, ::testing::ElementsAre(H{"Host", "127.0.0.1"}, H{"User-Agent", "probe/1.0 (linux-amd64)"},
                                                H{"accept", "application/json"}, H{"Content-Type", "application/json"},
                                                H{"X-Empty", ""}, H{"Content-Length", "7"}));
  EXPECT_EQ(r.body, "{\"a\":1}");
  EXPECT_FALSE(r.chunked);
}

TEST_F(EsStandinTest, WithoutRecordingOnlyCountsAreKept) {
  server.setRecording(false);
  constexpr int kDocs = 50;
  std::thread sender([&] {
    RawClient client(server.port());
    for (int i = 0; i < kDocs; ++i) {
      client.send(post(i % 2 ? "odd" : "even", R"({"i":1})"));
      client.readReply();
    }
  });
  EXPECT_TRUE(server.waitIndexed(kDocs, 30s));
  sender.join();
  EXPECT_FALSE(server.waitIndexed(kDocs + 1, 10ms));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.requestCount(), std::uint64_t(kDocs));
  EXPECT_EQ(server.count("odd"), std::uint64_t(kDocs / 2));

  json search = exchange(server.port(), request("GET", "/odd/_search")).parsed();
  EXPECT_EQ(search.at("hits").at("total").at("value"), kDocs / 2);
  EXPECT_TRUE(search.at("hits").at("hits").empty());
  // _seq_no still counts per index.
  EXPECT_EQ(exchange(server.port(), post("odd", R"({"i":1})")).parsed().at("_seq_no"), kDocs / 2);
}

TEST_F(EsStandinTest, BrokenRequestsEndTheConnection) {
  struct Case {
    const char* name;
    std::string wire;
    int status;
  } cases[] = {
      {"no version", "GET /\r\n\r\n", 400},
      {"bad length", "POST /web/_doc/ HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
      {"two lengths", "POST /web/_doc/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"bad chunk", "POST /web/_doc/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"unknown coding", "POST /web/_doc/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"too large", "POST /web/_doc/ HTTP/1.1\r\nContent-Length: 104857601\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.wire));
    auto r = client.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(client.readEnd(), 0);
  }
  expectError(exchange(server.port(), request("DELETE", "/web")), 400, "illegal_argument_exception",
              "no handler found for uri [/web] and method [DELETE]");
}

std::string bulk(std::string_view body, std::string_view target = "/_bulk",
                 std::string_view type = "application/x-ndjson") {
  return request("POST", target, body, "Content-Type: " + std::string(type) + "\r\n");
}

// What one item of a bulk answer should say: its status and the result
// when written, or the error type.
struct ItemWant {
  int status;
  std::string what;  // "created", "updated" or the error type
};

void expectItems(const json& answer, const std::vector<ItemWant>& want) {
  SCOPED_TRACE(answer.dump());
  ASSERT_EQ(answer.at("items").size(), want.size());
  bool failed = false;
  for (size_t i = 0; i < want.size(); ++i) {
    const json& item = answer["items"][i];
    ASSERT_EQ(item.size(), 1u);
    const json& r = item.begin().value();
    EXPECT_EQ(r.at("status"), want[i].status) << "item " << i;
    if (want[i].status < 300) {
      EXPECT_EQ(r.at("result"), want[i].what) << "item " << i;
      EXPECT_FALSE(r.contains("error"));
    } else {
      EXPECT_EQ(r.at("error").at("type"), want[i].what) << "item " << i;
      EXPECT_FALSE(r.at("error").at("reason").get<std::string>().empty());
      failed = true;
    }
  }
  EXPECT_EQ(answer.at("errors"), failed);
  EXPECT_TRUE(answer.at("took").is_number_unsigned());
}

TEST(EsStandinBulk, BodiesAnswerAsANodeDoes) {
  const std::string web = R"({"msg":"x"})";
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::vector<ItemWant> items;  // the 200's items; empty for a 400
    std::string errorType = {};   // the 400's type
  } cases[] = {
      {"create", "/_bulk", "{\"create\":{\"_index\":\"web\",\"_id\":\"a\"}}\n" + web + "\n", {{201, "created"}}},
      {"second create of an id",
       "/_bulk",
       "{\"create\":{\"_index\":\"web\",\"_id\":\"a\"}}\n" + web + "\n{\"create\":{\"_index\":\"web\",\"_id\":\"a\"}}\n" +
           web + "\n",
       {{201, "created"}, {409, "version_conflict_engine_exception"}}},
      {"index overwrites",
       "/_bulk",
       "{\"create\":{\"_index\":\"web\",\"_id\":\"a\"}}\n" + web + "\n{\"index\":{\"_index\":\"web\",\"_id\":\"a\"}}\n" +
           web + "\n",
       {{201, "created"}, {200, "updated"}}},
      {"same id, other index",
       "/_bulk",
       "{\"create\":{\"_index\":\"web\",\"_id\":\"a\"}}\n" + web + "\n{\"create\":{\"_index\":\"app\",\"_id\":\"a\"}}\n" +
           web + "\n",
       {{201, "created"}, {201, "created"}}},
      {"index from the path", "/web/_bulk", "{\"create\":{\"_id\":\"a\"}}\n" + web + "\n", {{201, "created"}}},
      {"CRLF lines and blank lines", "/_bulk",
       "\r\n{\"index\":{\"_index\":\"web\"}}\r\n" + web + "\r\n", {{201, "created"}}},
      {"mixed",
       "/_bulk",
       "{\"create\":{\"_index\":\"web\",\"_id\":\"a\"}}\n" + web + "\n{\"create\":{\"_index\":\"Web\",\"_id\":\"b\"}}\n" +
           web + "\n{\"create\":{\"_index\":\"web\",\"_id\":\"a\"}}\n" + web +
           "\n{\"create\":{\"_index\":\"web\"}}\n\n{\"index\":{\"_index\":\"web\"}}\n[1]\n",
       {{201, "created"},
        {400, "invalid_index_name_exception"},
        {409, "version_conflict_engine_exception"},
        {400, "mapper_parsing_exception"},
        {400, "mapper_parsing_exception"}}},
      {"no final newline", "/_bulk", "{\"create\":{\"_index\":\"web\"}}\n" + web, {}, "illegal_argument_exception"},
      {"action not an object", "/_bulk", "[\"create\"]\n" + web + "\n", {}, "illegal_argument_exception"},
      {"metadata not an object", "/_bulk", "{\"create\":\"web\"}\n" + web + "\n", {}, "illegal_argument_exception"},
      {"array in metadata", "/_bulk", "{\"create\":{\"_id\":[1]}}\n" + web + "\n", {}, "illegal_argument_exception"},
      {"unknown parameter", "/_bulk", "{\"create\":{\"_index\":\"web\",\"colour\":1}}\n" + web + "\n", {},
       "illegal_argument_exception"},
      {"unknown action", "/_bulk", "{\"insert\":{\"_index\":\"web\"}}\n" + web + "\n", {}, "illegal_argument_exception"},
      {"action cut short", "/_bulk", "{\"create\":{\"_index\":\"web\"\n" + web + "\n", {}, "x_content_parse_exception"},
      {"action not JSON", "/_bulk", "{create}\n" + web + "\n", {}, "x_content_parse_exception"},
      {"no index", "/_bulk", "{\"create\":{\"_id\":\"a\"}}\n" + web + "\n", {}, "action_request_validation_exception"},
      {"action without source", "/_bulk", "{\"create\":{\"_index\":\"web\"}}\n", {},
       "action_request_validation_exception"},
      {"no body", "/_bulk", "", {}, "parse_exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EsStandin server;
    Reply r = exchange(server.port(), bulk(c.body, c.target));
    if (!c.errorType.empty()) {
      expectError(r, 400, c.errorType);
      EXPECT_EQ(server.indexedCount(), 0u);
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
    expectItems(r.parsed(), c.items);
  }
}

TEST(EsStandinBulk, ErrorWordsOfElasticsearch) {
  const std::string illegal = "illegal_argument_exception";
  struct Case {
    std::string body;
    std::string type;
    std::string reason;
  } cases[] = {
      {"{\"create\":{}}\n{}", illegal, "The bulk request must be terminated by a newline [\\n]"},
      {"\n{\"create\":{\"_id\":[1]}}\n{}\n", illegal,
       "Malformed action/metadata line [2], expected a simple value for field [_id] but found [START_ARRAY]"},
      {"{}\n{}\n", illegal, "Malformed action/metadata line [1], expected FIELD_NAME but found [END_OBJECT]"},
      {"{\"create\":{\"_index\":\"w\"}}\n{}\n{\"create\":{\"x\":1}}\n{}\n", illegal,
       "Action/metadata line [3] contains an unknown parameter [x]"},
      {"{\"create\":{\"_id\":\"a\"}}\n{}\n{\"index\":{}}\n{}\n", "action_request_validation_exception",
       "Validation Failed: 1: index is missing;2: index is missing;"},
      {"{\"create\":{\"_index\":\"web\"\n{}\n", "x_content_parse_exception", "[1:26] Unexpected end-of-input"},
      {"{create}\n{}\n", "x_content_parse_exception", "[1:2] Unexpected character ('c' (code 99))"},
  };
  EsStandin server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expectError(exchange(server.port(), bulk(c.body)), 400, c.type, c.reason);
  }
}

// Cases from Elasticsearch's own REST tests of _bulk: each item answered
// under the key a node uses, with its status and words. Each case starts
// on a new node; "test_1" there already holds document "1" at _seq_no 0.
TEST(EsStandinBulk, ItemsAnswerAsInElasticsearchsRestTests) {
  struct Want {
    std::string key;  // the item's key in the answer
    int status;
    std::string what;    // "created", "updated" or the error type
    std::string reason;  // the error's, exactly
  };
  struct Case {
    const char* name;
    std::string target, body;
    std::vector<Want> items;
  } cases[] = {
      {"an empty id fails that item alone", "/_bulk",
       "{\"index\":{\"_index\":\"test\",\"_id\":\"\"}}\n{\"f\":1}\n"
       "{\"index\":{\"_index\":\"test\",\"_id\":\"id\"}}\n{\"f\":2}\n"
       "{\"create\":{\"_index\":\"test\",\"_id\":\"\"}}\n{\"f\":3}\n"
       "{\"index\":{\"_index\":\"test\"}}\n{\"f\":4}\n",
       {{"index", 400, "illegal_argument_exception", "if _id is specified it must not be empty"},
        {"index", 201, "created", ""},
        {"create", 400, "illegal_argument_exception", "if _id is specified it must not be empty"},
        {"index", 201, "created", ""}}},
      {"index with op_type create is a create", "/_bulk",
       "{\"index\":{\"_index\":\"test\",\"op_type\":\"create\"}}\n{\"f\":5}\n"
       "{\"index\":{\"_index\":\"test_1\",\"_id\":\"1\",\"op_type\":\"create\"}}\n{\"f\":6}\n"
       "{\"index\":{\"_index\":\"test_1\",\"_id\":\"1\",\"op_type\":\"index\"}}\n{\"f\":7}\n",
       {{"create", 201, "created", ""},
        {"create", 409, "version_conflict_engine_exception",
         "[1]: version conflict, document already exists (current version [1])"},
        {"index", 200, "updated", ""}}},
      {"require_alias on an action", "/_bulk",
       "{\"index\":{\"_index\":\"new_index_not_created\",\"require_alias\":true}}\n{\"f\":1}\n"
       "{\"index\":{\"_index\":\"new_index_created\"}}\n{\"f\":2}\n"
       "{\"create\":{\"_index\":\"test_1\",\"require_alias\":\"true\"}}\n{\"f\":3}\n",
       {{"index", 404, "index_not_found_exception",
         "no such index [new_index_not_created] and [require_alias] request flag is [true] and "
         "[new_index_not_created] is not an alias"},
        {"index", 201, "created", ""},
        {"create", 404, "index_not_found_exception",
         "no such index [test_1] and [require_alias] request flag is [true] and [test_1] is not an alias"}}},
      {"require_alias on the request, an action's own wins", "/_bulk?require_alias=true",
       "{\"index\":{\"_index\":\"new_index_not_created\"}}\n{\"f\":1}\n"
       "{\"index\":{\"_index\":\"new_index_created\",\"require_alias\":false}}\n{\"f\":2}\n",
       {{"index", 404, "index_not_found_exception",
         "no such index [new_index_not_created] and [require_alias] request flag is [true] and "
         "[new_index_not_created] is not an alias"},
        {"index", 201, "created", ""}}},
      {"compare and set", "/_bulk",
       "{\"index\":{\"_index\":\"test_1\",\"_id\":\"1\",\"if_seq_no\":10000,\"if_primary_term\":1}}\n{\"f\":2}\n"
       "{\"index\":{\"_index\":\"test_1\",\"_id\":\"1\",\"if_seq_no\":0,\"if_primary_term\":2}}\n{\"f\":2}\n"
       "{\"index\":{\"_index\":\"test_1\",\"_id\":\"2\",\"if_seq_no\":0,\"if_primary_term\":1}}\n{\"f\":2}\n"
       "{\"index\":{\"_index\":\"test_1\",\"_id\":\"1\",\"if_seq_no\":0,\"if_primary_term\":1}}\n{\"f\":2}\n"
       "{\"index\":{\"_index\":\"test_1\",\"_id\":\"1\",\"if_seq_no\":0,\"if_primary_term\":1}}\n{\"f\":3}\n",
       {{"index", 409, "version_conflict_engine_exception",
         "[1]: version conflict, required seqNo [10000], primary term [1]. current document has seqNo [0] and "
         "primary term [1]"},
        {"index", 409, "version_conflict_engine_exception",
         "[1]: version conflict, required seqNo [0], primary term [2]. current document has seqNo [0] and primary "
         "term [1]"},
        {"index", 409, "version_conflict_engine_exception",
         "[2]: version conflict, required seqNo [0], primary term [1]. but no document was found"},
        {"index", 200, "updated", ""},
        {"index", 409, "version_conflict_engine_exception",
         "[1]: version conflict, required seqNo [0], primary term [1]. current document has seqNo [1] and primary "
         "term [1]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EsStandin server;
    ASSERT_EQ(exchange(server.port(), bulk("{\"index\":{\"_index\":\"test_1\",\"_id\":\"1\"}}\n{\"f\":1}\n")).status,
              200);
    Reply r = exchange(server.port(), bulk(c.body, c.target));
    ASSERT_EQ(r.status, 200);
    const json answer = r.parsed();
    SCOPED_TRACE(answer.dump());
    ASSERT_EQ(answer.at("items").size(), c.items.size());
    bool failed = false;
    for (size_t i = 0; i < c.items.size(); ++i) {
      const Want& w = c.items[i];
      const json& item = answer["items"][i];
      ASSERT_TRUE(item.contains(w.key)) << "item " << i;
      const json& got = item.at(w.key);
      EXPECT_EQ(got.at("status"), w.status) << "item " << i;
      if (w.status < 300) {
        EXPECT_EQ(got.at("result"), w.what) << "item " << i;
        continue;
      }
      failed = true;
      EXPECT_EQ(got.at("error").at("type"), w.what) << "item " << i;
      EXPECT_EQ(got.at("error").at("reason"), w.reason) << "item " << i;
    }
    EXPECT_EQ(answer.at("errors"), failed);
    EXPECT_FALSE(server.count("new_index_not_created")) << "an alias required is no index made";
  }
}

// Compare-and-set parameters that a node refuses before it runs any item.
TEST(EsStandinBulk, CompareAndSetThatCannotApplyRefusesTheRequest) {
  struct Case {
    std::string action, reason;
  } cases[] = {
      {R"({"create":{"_index":"t","_id":"1","if_seq_no":0,"if_primary_term":1}})",
       "Validation Failed: 1: create operations do not support compare and set. use index instead;"},
      {R"({"index":{"_index":"t","_id":"1","op_type":"create","if_seq_no":0,"if_primary_term":1}})",
       "Validation Failed: 1: create operations do not support compare and set. use index instead;"},
      {R"({"index":{"_index":"t","_id":"1","if_seq_no":0}})", "Validation Failed: 1: ifSeqNo is set, but primary term is [0];"},
      {R"({"index":{"_index":"t","_id":"1","if_primary_term":3}})",
       "Validation Failed: 1: ifSeqNo is unassigned, but primary term is [3];"},
  };
  EsStandin server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    expectError(exchange(server.port(), bulk(c.action + "\n{}\n")), 400, "action_request_validation_exception",
                c.reason);
  }
  EXPECT_EQ(server.indexedCount(), 0u);
}

TEST(EsStandinBulk, ItemsCarryWhatANodeReports) {
  for (tools::EsVersion version : {tools::EsVersion::v7, tools::EsVersion::v8}) {
    EsStandin server;
    server.setVersion(version);
    const std::string body =
        "{\"create\":{\"_index\":\"web\",\"_id\":\"3-1042-1\"}}\n{\"n\":1}\n"
        "{\"index\":{\"_index\":\"web\",\"_id\":\"3-1042-1\"}}\n{\"n\":2}\n"
        "{\"index\":{\"_index\":\"web\"}}\n{\"n\":3}\n"
        "{\"create\":{\"_index\":\"web\",\"_id\":\"3-1042-1\"}}\n{\"n\":4}\n"
        "{\"create\":{\"_index\":\"Web\",\"_id\":\"x\"}}\n{\"n\":5}\n";
    json answer = exchange(server.port(), bulk(body)).parsed();
    SCOPED_TRACE(answer.dump());
    const json& items = answer.at("items");
    ASSERT_EQ(items.size(), 5u);
    for (const json& item : items) {
      const json& r = item.begin().value();
      EXPECT_EQ(r.contains("_type"), version == tools::EsVersion::v7);
      if (version == tools::EsVersion::v7) {
        EXPECT_EQ(r.at("_type"), "_doc");
      }
    }
    const json& created = items[0].at("create");
    EXPECT_EQ(created.at("_index"), "web");
    EXPECT_EQ(created.at("_id"), "3-1042-1");
    EXPECT_EQ(created.at("_version"), 1);
    EXPECT_EQ(created.at("_seq_no"), 0);
    EXPECT_EQ(created.at("_primary_term"), 1);
    EXPECT_EQ(created.at("_shards"), json::parse(R"({"total":2,"successful":1,"failed":0})"));
    const json& updated = items[1].at("index");
    EXPECT_EQ(updated.at("_version"), 2);
    EXPECT_EQ(updated.at("result"), "updated");
    EXPECT_EQ(updated.at("_seq_no"), 1);
    const json& chosen = items[2].at("index");
    EXPECT_TRUE(isDocId(chosen.at("_id"))) << chosen.at("_id");
    EXPECT_EQ(chosen.at("_seq_no"), 2);
    const json& conflict = items[3].at("create").at("error");
    EXPECT_EQ(conflict.at("reason"), "[3-1042-1]: version conflict, document already exists (current version [2])");
    EXPECT_EQ(conflict.at("index"), "web");
    EXPECT_EQ(conflict.at("shard"), "0");
    const json& invalid = items[4].at("create");
    EXPECT_EQ(invalid.at("error"),
              json::parse(R"({"type":"invalid_index_name_exception","reason":"Invalid index name [Web], must be lowercase",
                              "index_uuid":"_na_","index":"Web"})"));

    // Two documents now: the overwrite replaced the first one's source.
    auto docs = server.documents("web");
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ((*docs)[0].id, "3-1042-1");
    EXPECT_EQ(json::parse((*docs)[0].source), json::parse(R"({"n":2})"));
    EXPECT_EQ((*docs)[1].id, chosen.at("_id"));
    EXPECT_EQ(exchange(server.port(), request("GET", "/web/_count")).parsed().at("count"), 2);
    json hits = exchange(server.port(), request("GET", "/web/_search")).parsed().at("hits");
    EXPECT_EQ(hits.at("total").at("value"), 2);
    EXPECT_EQ(hits.at("hits")[0].at("_source"), json::parse(R"({"n":2})"));
    EXPECT_FALSE(server.count("Web"));
  }
}

TEST_F(EsStandinTest, BulkIdsAreRememberedWithoutRecording) {
  server.setRecording(false);
  const std::string body = "{\"create\":{\"_index\":\"web\",\"_id\":\"k\"}}\n{\"a\":1}\n";
  RawClient client(server.port());
  ASSERT_TRUE(client.send(bulk(body)));
  expectItems(client.readReply().value_or(Reply{}).parsed(), {{201, "created"}});
  ASSERT_TRUE(client.send(bulk(body)));
  expectItems(client.readReply().value_or(Reply{}).parsed(), {{409, "version_conflict_engine_exception"}});
  EXPECT_EQ(server.count("web"), 1u);
  EXPECT_EQ(server.indexedCount(), 1u);
  EXPECT_TRUE(server.documents("web").value_or(std::vector<tools::StoredDocument>{{"x", "y"}}).empty());
}

// The observer sees what is stored, once, by either path, and not the
// second create of an id.
TEST(EsStandin, ObserverSeesEveryStoredDocumentOnce) {
  std::vector<std::string> seen;
  tools::EsStandin::Options options;
  options.observer = [&](std::string_view index, std::string_view id, std::string_view source) {
    seen.push_back(std::string(index) + " " + (index == "app" ? std::string(id) : "-") + " " + std::string(source));
  };
  tools::EsStandin server(options);
  server.setRecording(false);
  EXPECT_EQ(exchange(server.port(), post("web", R"({"a":1})")).status, 201);
  const std::string body = "{\"create\":{\"_index\":\"app\",\"_id\":\"k\"}}\n{\"b\":2}\n"
                           "{\"create\":{\"_index\":\"app\",\"_id\":\"k\"}}\n{\"b\":3}\n"
                           "{\"index\":{\"_index\":\"app\",\"_id\":\"j\"}}\n{\"c\":4}\n";
  EXPECT_EQ(exchange(server.port(), bulk(body)).status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(web - {"a":1})", R"(app k {"b":2})", R"(app j {"c":4})"}));
}

TEST_F(EsStandinTest, BulkMediaTypes) {
  const std::string body = "{\"index\":{\"_index\":\"web\"}}\n{\"a\":1}\n";
  for (const char* type : {"application/x-ndjson", "application/json", "application/json; charset=UTF-8",
                           "Application/X-NDJSON"}) {
    EXPECT_EQ(exchange(server.port(), bulk(body, "/_bulk", type)).status, 200) << type;
  }
  Reply r = exchange(server.port(), bulk(body, "/_bulk", "text/plain"));
  EXPECT_EQ(r.status, 406);
  EXPECT_EQ(r.parsed(), json::parse(R"({"error":"Content-Type header [text/plain] is not supported","status":406})"));
  EXPECT_EQ(server.count("web"), 4u);
}

TEST(EsStandinBulk, ManyDocumentsFromManyConnectionsEachOnce) {
  EsStandin server;
  server.setRecording(false);
  constexpr int kSenders = 4, kBulks = 20, kDocs = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      RawClient client(server.port());
      for (int b = 0; b < kBulks; ++b) {
        std::string body;
        for (int d = 0; d < kDocs; ++d) {
          body += "{\"create\":{\"_index\":\"web\",\"_id\":\"" + std::to_string(t) + "-" + std::to_string(b) + "-" +
                  std::to_string(d) + "\"}}\n{\"a\":1}\n";
        }
        client.send(bulk(body));
        auto r = client.readReply();
        EXPECT_TRUE(r && r->status == 200 && r->parsed().at("errors") == false);
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(server.count("web"), std::uint64_t(kSenders * kBulks * kDocs));
  EXPECT_EQ(server.indexedCount(), std::uint64_t(kSenders * kBulks * kDocs));
}

std::string bulkOf(std::string_view index, std::string_view prefix, int n, std::string_view source = R"({"a":1})") {
  std::string body;
  for (int i = 0; i < n; ++i) {
    body.append("{\"create\":{\"_index\":\"").append(index).append("\",\"_id\":\"").append(prefix);
    body.append(std::to_string(i)).append("\"}}\n").append(source).append("\n");
  }
  return body;
}

TEST(EsStandinFaults, SharesStrikeEveryNthOrByProbability) {
  using tools::DrawStream;
  using tools::strikes;
  tools::Share third{3, 1.0};
  std::vector<std::uint64_t> struck;
  for (std::uint64_t n = 0; n < 10; ++n) {
    if (strikes(third, 0, DrawStream::requests, n)) struck.push_back(n);
  }
  EXPECT_EQ(struck, (std::vector<std::uint64_t>{2, 5, 8}));

  auto count = [](tools::Share share, std::uint64_t seed, DrawStream stream) {
    std::vector<bool> pattern;
    for (std::uint64_t n = 0; n < 10000; ++n) pattern.push_back(strikes(share, seed, stream, n));
    return pattern;
  };
  auto share = [](const std::vector<bool>& p) { return double(std::count(p.begin(), p.end(), true)) / p.size(); };
  EXPECT_EQ(share(count({0, 0.0}, 1, DrawStream::items)), 0.0);
  EXPECT_EQ(share(count({0, 1.0}, 1, DrawStream::items)), 1.0);
  auto a = count({0, 0.3}, 7, DrawStream::items);
  EXPECT_NEAR(share(a), 0.3, 0.03);
  EXPECT_EQ(a, count({0, 0.3}, 7, DrawStream::items));
  EXPECT_NE(a, count({0, 0.3}, 8, DrawStream::items));
  EXPECT_NE(a, count({0, 0.3}, 7, DrawStream::requests));
}

TEST(EsStandinFaults, WholeBulkRequestsFailForAShare) {
  struct Case {
    tools::FaultStatus status;
    int code;
    const char* type;
  } cases[] = {{tools::FaultStatus::tooManyRequests, 429, "es_rejected_execution_exception"},
               {tools::FaultStatus::unavailable, 503, "cluster_block_exception"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EsStandin server;
    server.setBulkFault(tools::Fault{c.status, {3, 1.0}});
    RawClient client(server.port());
    std::vector<int> statuses;
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(client.send(bulk(bulkOf("web", std::to_string(i) + "-", 2))));
      auto r = client.readReply();
      ASSERT_TRUE(r);
      statuses.push_back(r->status);
      if (r->status != 200) expectError(*r, c.code, c.type);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, c.code, 200, 200, c.code}));
    EXPECT_EQ(server.count("web"), 8u);  // nothing of a refused request was written
    // _doc requests are not struck.
    ASSERT_TRUE(client.send(post("web", R"({"a":1})")));
    EXPECT_EQ(client.readReply().value_or(Reply{}).status, 201);
    server.setBulkFault(std::nullopt);
    ASSERT_TRUE(client.send(bulk(bulkOf("web", "2-", 2))));
    EXPECT_EQ(client.readReply().value_or(Reply{}).status, 200);
  }

  // By probability: the same seed strikes the same requests.
  auto run = [](std::uint64_t seed) {
    EsStandin server;
    server.setFaultSeed(seed);
    server.setBulkFault(tools::Fault{tools::FaultStatus::unavailable, {0, 0.5}});
    RawClient client(server.port());
    std::string pattern;
    for (int i = 0; i < 40; ++i) {
      client.send(bulk(bulkOf("web", std::to_string(i) + "-", 1)));
      pattern += client.readReply().value_or(Reply{}).status == 503 ? 'x' : '.';
    }
    return pattern;
  };
  std::string first = run(42);
  EXPECT_EQ(first, run(42));
  EXPECT_NE(first.find('x'), std::string::npos) << first;
  EXPECT_NE(first.find('.'), std::string::npos) << first;
}

TEST(EsStandinFaults, ItemsFailForAShare) {
  struct Case {
    tools::FaultStatus status;
    int code;
    const char* type;
  } cases[] = {{tools::FaultStatus::tooManyRequests, 429, "es_rejected_execution_exception"},
               {tools::FaultStatus::unavailable, 503, "unavailable_shards_exception"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EsStandin server;
    server.setItemFault(tools::Fault{c.status, {2, 1.0}});
    json answer = exchange(server.port(), bulk(bulkOf("web", "a", 5))).parsed();
    expectItems(answer, {{201, "created"}, {c.code, c.type}, {201, "created"}, {c.code, c.type}, {201, "created"}});
    EXPECT_EQ(answer["items"][1]["create"]["_id"], "a1");
    EXPECT_EQ(server.count("web"), 3u);
    // A struck item was not written: sent again, it is created.
    server.setItemFault(std::nullopt);
    expectItems(exchange(server.port(), bulk(bulkOf("web", "a", 2))).parsed(),
                {{409, "version_conflict_engine_exception"}, {201, "created"}});
  }
}

TEST_F(EsStandinTest, SourcesMatchingThePatternFailMapping) {
  server.setRejectPattern(R"("level":"warn")");
  const std::string body =
      "{\"create\":{\"_index\":\"web\",\"_id\":\"ok\"}}\n{\"level\":\"info\"}\n"
      "{\"create\":{\"_index\":\"web\",\"_id\":\"bad\"}}\n{\"msg\":\"x\",\"level\":\"warn\"}\n";
  json answer = exchange(server.port(), bulk(body)).parsed();
  expectItems(answer, {{201, "created"}, {400, "mapper_parsing_exception"}});
  EXPECT_EQ(answer["items"][1]["create"]["error"],
            json::parse(R"({"type":"mapper_parsing_exception",
              "reason":"failed to parse field [level] of type [long] in document with id 'bad'. Preview of field's value: 'warn'",
              "caused_by":{"type":"illegal_argument_exception","reason":"For input string: \"warn\""}})"));
  EXPECT_EQ(server.count("web"), 1u);

  server.setRejectPattern("");
  expectItems(exchange(server.port(), bulk(body)).parsed(),
              {{409, "version_conflict_engine_exception"}, {201, "created"}});
}

TEST_F(EsStandinTest, BodiesOverTheContentLimitGet413WithoutJson) {
  const std::string body = bulkOf("web", "a", 3);
  server.setMaxContentLength(body.size() - 1);
  std::string chunked = "POST /_bulk HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-ndjson\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  for (std::string_view rest = body; !rest.empty(); rest.remove_prefix(std::min<size_t>(rest.size(), 10))) {
    const std::string_view piece = rest.substr(0, 10);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked.append(size).append(piece).append("\r\n");
  }
  chunked += "0\r\n\r\n";
  for (const std::string& wire : {bulk(body), chunked}) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(wire));
    auto r = client.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(client.readEnd(), 0);
  }
  EXPECT_EQ(server.count("web"), std::nullopt) << "nothing of a refused body is stored";

  server.setMaxContentLength(body.size());
  expectItems(exchange(server.port(), bulk(body)).parsed(), {{201, "created"}, {201, "created"}, {201, "created"}});
}

TEST_F(EsStandinTest, RefusesConnectionsForATimeThenAcceptsAgain) {
  constexpr auto kRefusal = 300ms;
  const auto start = std::chrono::steady_clock::now();
  server.setRefuseFor(kRefusal);
  {
    RawClient refused(server.port());
    refused.send(request("HEAD", "/"));
    int end = refused.readEnd();
    EXPECT_TRUE(end == 0 || end == ECONNRESET) << end;
  }
  // Accepted again by itself: try until an answer comes (30 s at most).
  std::optional<Reply> answered;
  while (!answered && std::chrono::steady_clock::now() - start < 30s) {
    RawClient c(server.port());
    if (c.send(request("HEAD", "/"))) answered = c.readReply(true);
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRefusal);
}

TEST_F(EsStandinTest, SlowAnswersDelayBulk) {
  server.setDelay(150ms);
  RawClient client(server.port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send(bulk(bulkOf("web", "s", 3))));
  auto r = client.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(EsStandinCommandLine, FaultFlagsAndControlLines) {
  using tools::Fault;
  using tools::FaultStatus;
  const auto now = std::chrono::steady_clock::now();
  auto p = tools::parseCommandLine({"--bulk-fail", "429:1/3", "--item-fail=503:0.25", "--reject-pattern", "boom",
                                    "--fault-seed", "9", "--refuse-ms", "500"},
                                   now);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.value.settings.bulkFault, (Fault{FaultStatus::tooManyRequests, {3, 1.0}}));
  EXPECT_EQ(p.value.settings.itemFault, (Fault{FaultStatus::unavailable, {0, 0.25}}));
  EXPECT_EQ(p.value.settings.rejectPattern, "boom");
  EXPECT_EQ(p.value.settings.faultSeed, 9u);
  EXPECT_EQ(p.value.settings.refuseUntil, now + 500ms);
  EXPECT_EQ(tools::parseCommandLine({"--bulk-fail", "503"}).value.settings.bulkFault,
            (Fault{FaultStatus::unavailable, {0, 1.0}}));

  tools::Settings s = p.value.settings;
  EXPECT_EQ(tools::applyControlLine("  --bulk-fail off\t--delay-ms=40 --reject-pattern= ", s, now), "");
  EXPECT_FALSE(s.bulkFault);
  EXPECT_EQ(s.delay, 40ms);
  EXPECT_EQ(s.rejectPattern, "");
  EXPECT_TRUE(s.itemFault);  // untouched

  const std::string bad[] = {"--bulk-fail 500",    "--bulk-fail 429:1/0", "--item-fail 429:1.5", "--item-fail 429:x",
                             "--port 9200",        "--refuse",            "--delay-ms",          "",
                             "--delay-ms 5 --what"};
  for (const std::string& line : bad) {
    tools::Settings before = s;
    EXPECT_NE(tools::applyControlLine(line, s, now), "") << line;
    EXPECT_EQ(s.delay, before.delay) << line;  // all or nothing
  }
  EXPECT_NE(tools::parseCommandLine({"--item-fail", "429:"}).error, "");
}

TEST(EsStandinControlInput, LinesChangeTheRunningStandIn) {
  EsStandin server;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  files::Fd stop(::eventfd(0, EFD_CLOEXEC));
  std::thread reader([&] { tools::runControlInput(server, in[0], stop.get(), out[1]); });
  auto say = [&](std::string_view line) {
    EXPECT_EQ(::write(in[1], line.data(), line.size()), ssize_t(line.size()));
    std::string answer;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') answer.push_back(c);
    return answer;
  };
  EXPECT_EQ(say("--item-fail 503\n"), "ok: --item-fail 503");
  expectItems(exchange(server.port(), bulk(bulkOf("web", "c", 1))).parsed(), {{503, "unavailable_shards_exception"}});
  EXPECT_EQ(say("--item-fail off --bulk-fail 429\n"), "ok: --item-fail off --bulk-fail 429");
  EXPECT_EQ(exchange(server.port(), bulk(bulkOf("web", "c", 1))).status, 429);
  EXPECT_EQ(say("--bulk-fail sometimes\n").rfind("error: --bulk-fail", 0), 0u);
  EXPECT_EQ(exchange(server.port(), bulk(bulkOf("web", "c", 1))).status, 429);

  ::close(in[1]);  // the input ends; the stand-in runs on until stopped
  std::uint64_t one = 1;
  EXPECT_EQ(::write(stop.get(), &one, sizeof one), ssize_t(sizeof one));
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
}

TEST(EsStandinStop, ReturnsWithConnectionsInEveryState) {
  auto server = std::make_unique<EsStandin>();
  server->hold(tools::Method::post);
  RawClient idle(server->port()), partialHead(server->port()), partialBody(server->port()),
      held(server->port());
  ASSERT_TRUE(idle.send(request("HEAD", "/")));
  ASSERT_TRUE(idle.readReply(true));
  ASSERT_TRUE(partialHead.send("POST /web/_doc/ HTTP/1.1\r\nContent-"));
  ASSERT_TRUE(partialBody.send("POST /web/_doc/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\""));
  ASSERT_TRUE(held.send(post("web", R"({"a":1})")));
  ASSERT_TRUE(server->waitRequests(2, 10s));  // the HEAD and the held POST

  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "stop hangs";
  for (RawClient* c : {&idle, &partialHead, &partialBody, &held}) {
    int end = c->readEnd();
    EXPECT_TRUE(end == 0 || end == ECONNRESET) << end;
  }
  server.reset();  // a second stop, from the destructor, does nothing
}

TEST(EsStandinCommandLine, Flags) {
  using tools::parseCommandLine;
  auto ok = [](std::vector<std::string_view> args) {
    auto p = parseCommandLine(args);
    EXPECT_EQ(p.error, "");
    return p.value;
  };
  tools::CommandLine c = ok({"--port", "9200", "--es-version=8", "--user", "elastic", "--password=pw",
                             "--post-answer", "429", "--head-answer", "503", "--refuse", "--reset-method", "POST",
                             "--delay-ms", "25", "--hold", "POST", "--hold-ms", "100", "--no-record"});
  EXPECT_EQ(c.port, 9200);
  EXPECT_EQ(c.settings.version, tools::EsVersion::v8);
  ASSERT_TRUE(c.settings.credentials);
  EXPECT_EQ(c.settings.credentials->user, "elastic");
  EXPECT_EQ(c.settings.credentials->password, "pw");
  EXPECT_EQ(c.settings.post, tools::PostAnswer::rejected);
  EXPECT_EQ(c.settings.head, tools::HeadAnswer::unavailable);
  EXPECT_TRUE(c.settings.refuse);
  EXPECT_TRUE(c.settings.reset);
  EXPECT_EQ(c.settings.resetOnly, tools::Method::post);
  EXPECT_EQ(c.settings.delay, 25ms);
  ASSERT_TRUE(c.settings.hold);
  EXPECT_EQ(c.settings.hold->method, tools::Method::post);
  EXPECT_EQ(c.settings.hold->limit, 100ms);
  EXPECT_FALSE(c.settings.record);

  tools::CommandLine defaults = ok({});
  EXPECT_EQ(defaults.port, 0);
  EXPECT_EQ(defaults.settings.version, tools::EsVersion::v7);
  EXPECT_TRUE(defaults.settings.record);
  EXPECT_FALSE(defaults.settings.hold);
  EXPECT_EQ(ok({"--post-answer", "not-json"}).settings.post, tools::PostAnswer::notJson);
  EXPECT_EQ(ok({"--post-answer", "empty-object"}).settings.post, tools::PostAnswer::emptyObject);
  EXPECT_EQ(ok({"--user", "u"}).settings.credentials->password, "");
  EXPECT_EQ(ok({"--api-key", "a2V5"}).settings.apiKey, "a2V5");
  EXPECT_FALSE(defaults.settings.apiKey);

  const std::vector<std::string_view> bad[] = {
      {"--port", "70000"}, {"--port"},           {"--es-version", "6"}, {"--post-answer", "500"},
      {"--hold", "FETCH"}, {"--hold-ms", "5"},   {"--password", "x"},   {"--refuse=yes"},
      {"--what"},          {"--delay-ms", "-1"},   {"--api-key", ""},
  };
  for (const auto& args : bad) {
    EXPECT_NE(parseCommandLine(args).error, "") << args[0];
  }
  EXPECT_EQ(parseCommandLine({"--what", "x"}).error, "--what: unknown flag");
}

// text as one gzip member, as a client compresses a request body.
std::string gzipped(std::string_view text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, uLong(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST_F(EsStandinTest, GzipBodiesAreInflatedAndBrokenOnesRefused) {
  const std::string doc = R"({"msg":"compressed"})";
  const std::string whole = gzipped(doc);
  const std::string bulkBody = "{\"create\":{\"_index\":\"bulk\",\"_id\":\"b1\"}}\n" + doc + "\n";
  struct Case {
    std::string name;
    std::string request;
    std::string wire;      // the body as sent
    std::string index;     // where the document goes, "" when refused
    bool gzip;             // recorded as compressed
  } cases[] = {
      {"gzip", post("gz", whole, "Content-Encoding: gzip\r\n"), whole, "gz", true},
      {"x-gzip in other case", post("xgz", whole, "content-encoding: X-GZIP\r\n"), whole, "xgz", true},
      {"two members", post("two", gzipped(R"({"msg":)") + gzipped(R"("compressed"})"), "Content-Encoding: gzip\r\n"),
       gzipped(R"({"msg":)") + gzipped(R"("compressed"})"), "two", true},
      {"bulk", request("POST", "/_bulk", gzipped(bulkBody),
                       "Content-Type: application/x-ndjson\r\nContent-Encoding: gzip\r\n"),
       gzipped(bulkBody), "bulk", true},
      {"no encoding", post("plain", doc), doc, "plain", false},
      {"not gzip", post("broken", doc, "Content-Encoding: gzip\r\n"), doc, "", true},
      {"cut short", post("cut", whole.substr(0, whole.size() - 6), "Content-Encoding: gzip\r\n"),
       whole.substr(0, whole.size() - 6), "", true},
      {"bad checksum", post("crc", whole.substr(0, whole.size() - 8) + "XXXX" + whole.substr(whole.size() - 4),
                            "Content-Encoding: gzip\r\n"),
       whole.substr(0, whole.size() - 8) + "XXXX" + whole.substr(whole.size() - 4), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    const tools::RecordedRequest r = server.requests().back();
    EXPECT_EQ(r.gzip, c.gzip);
    EXPECT_EQ(r.wireBytes, c.wire.size());
    if (c.index.empty()) {
      // What a node answers a body its decoder cannot read; the connection ends.
      expectError(*reply, 400, "illegal_argument_exception", tools::kNotGzipReason);
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_EQ(client.readEnd(), 0);
      continue;
    }
    EXPECT_EQ(reply->status, c.index == "bulk" ? 200 : 201) << reply->body;
    EXPECT_EQ(r.body, c.index == "bulk" ? bulkBody : doc);
    auto stored = server.documents(c.index);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(json::parse((*stored)[0].source), json::parse(doc));
  }
  EXPECT_EQ(server.indexedCount(), 5u);
}

}  // namespace

namespace {

// One request and the answer it must get: the status, and the exact body
// when `want` is JSON, or the error type (and reason when given) of an
// error answer.
struct Exchange {
  std::string method, target, body;
  int status;
  std::string want;            // exact JSON body; "" for none checked
  std::string errorType = {};  // for error answers
  std::string reason = {};
};

void expectExchanges(std::uint16_t port, const std::vector<Exchange>& exchanges, std::string_view headers = {}) {
  RawClient client(port);
  for (const Exchange& x : exchanges) {
    SCOPED_TRACE(x.method + " " + x.target + " " + x.body);
    ASSERT_TRUE(client.send(request(x.method, x.target, x.body, headers)));
    auto r = client.readReply(x.method == "HEAD");
    ASSERT_TRUE(r);
    if (!x.errorType.empty()) {
      expectError(*r, x.status, x.errorType, x.reason);
    } else {
      EXPECT_EQ(r->status, x.status) << r->body;
    }
    if (x.method == "HEAD") {
      EXPECT_EQ(r->header("Content-Length"), "0");
    } else if (!x.want.empty()) {
      EXPECT_EQ(r->parsed(), json::parse(x.want));
    }
  }
}

TEST_F(EsStandinTest, IndexEndpointsAnswerAsANode) {
  const std::string web = R"({"acknowledged":true,"shards_acknowledged":true,"index":"web"})";
  const std::string shards = R"({"_shards":{"total":2,"successful":1,"failed":0}})";
  const std::string healthFields =
      R"("cluster_name":"es-standin","timed_out":false,"number_of_nodes":1,"number_of_data_nodes":1,)"
      R"("relocating_shards":0,"initializing_shards":0,"delayed_unassigned_shards":0,"number_of_pending_tasks":0,)"
      R"("number_of_in_flight_fetch":0,"task_max_waiting_in_queue_millis":0,)";
  const std::string green = "{" + healthFields +
                            R"("status":"green","active_primary_shards":0,"active_shards":0,"unassigned_shards":0,)"
                            R"("active_shards_percent_as_number":100.0})";
  const std::string yellow = "{" + healthFields +
                             R"("status":"yellow","active_primary_shards":1,"active_shards":1,"unassigned_shards":1,)"
                             R"("active_shards_percent_as_number":50.0})";
  expectExchanges(server.port(), {
      {"GET", "/_cluster/health", "", 200, green},
      {"HEAD", "/web", "", 404, ""},
      {"POST", "/web/_refresh", "", 404, "", "index_not_found_exception", "no such index [web]"},
      {"PUT", "/web", "", 200, web},
      {"HEAD", "/web", "", 200, ""},
      {"HEAD", "/web/", "", 200, ""},
      {"PUT", "/web", R"({"settings":{"number_of_shards":1}})", 400, "", "resource_already_exists_exception",
       "index [web/" + tools::indexUuid("web") + "] already exists"},
      {"PUT", "/Web", "", 400, "", "invalid_index_name_exception", "Invalid index name [Web], must be lowercase"},
      {"PUT", "/a%23b", "", 400, "", "invalid_index_name_exception", "Invalid index name [a#b], must not contain '#'"},
      {"POST", "/web/_refresh", "", 200, shards},
      {"GET", "/web/_refresh", "", 200, shards},
      {"GET", "/_cluster/health/", "", 200, yellow},
      {"GET", "/web/_count", "", 200, R"({"count":0,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0}})"},
      {"DELETE", "/web", "", 400, "", "illegal_argument_exception", "no handler found for uri [/web] and method [DELETE]"},
      {"GET", "/_cat", "", 400, "", "illegal_argument_exception", "no handler found for uri [/_cat] and method [GET]"},
  });
  EXPECT_EQ(server.count("web"), 0u);
  EXPECT_FALSE(server.count("Web"));
}

TEST_F(EsStandinTest, WritesWithAnIdCreateUpdateOrConflict) {
  server.setVersion(tools::EsVersion::v8);
  auto written = [](std::string_view id, int version, std::string_view result, int seqNo) {
    return R"({"_index":"web","_id":")" + std::string(id) + R"(","_version":)" + std::to_string(version) +
           R"(,"result":")" + std::string(result) +
           R"(","_shards":{"total":2,"successful":1,"failed":0},"_seq_no":)" + std::to_string(seqNo) +
           R"(,"_primary_term":1})";
  };
  auto conflict = [](std::string_view id) {
    return "[" + std::string(id) + "]: version conflict, document already exists (current version [1])";
  };
  const std::string doc = R"({"a":1})";
  expectExchanges(server.port(), {
      {"PUT", "/web/_doc/a", doc, 201, written("a", 1, "created", 0)},
      {"PUT", "/web/_doc/a", R"({"a":2})", 200, written("a", 2, "updated", 1)},
      {"PUT", "/web/_create/b", doc, 201, written("b", 1, "created", 2)},
      {"PUT", "/web/_create/b", doc, 409, "", "version_conflict_engine_exception", conflict("b")},
      {"POST", "/web/_create/b", doc, 409, "", "version_conflict_engine_exception", conflict("b")},
      {"PUT", "/web/_doc/c?op_type=create", doc, 201, written("c", 1, "created", 3)},
      {"PUT", "/web/_doc/c?refresh=true&op_type=create", doc, 409, "", "version_conflict_engine_exception",
       conflict("c")},
      {"POST", "/web/_doc/d%2F1", doc, 201, written("d/1", 1, "created", 4)},
      {"PUT", "/Web/_doc/x", doc, 400, "", "invalid_index_name_exception", "Invalid index name [Web], must be lowercase"},
      {"PUT", "/_web/_create/x", doc, 400, "", "invalid_index_name_exception",
       "Invalid index name [_web], must not start with '_', '-', or '+'"},
      {"PUT", "/web/_doc/e", "", 400, "", "parse_exception", "request body is required"},
      {"PUT", "/web/_doc/e", "[1]", 400, "", "mapper_parsing_exception", "failed to parse"},
      {"PUT", "/web/_doc/e/f", doc, 400, "", "illegal_argument_exception"},
  });
  EXPECT_EQ(server.count("web"), 4u);
  auto docs = server.documents("web");
  ASSERT_TRUE(docs);
  ASSERT_FALSE(docs->empty());
  EXPECT_EQ(docs->front().id, "a");
  EXPECT_EQ(docs->front().source, R"({"a":2})");
}

TEST_F(EsStandinTest, PipelinesAreRecordedAndUnknownOnesRefused) {
  const std::string doc = R"({"a":1})";
  const std::string twoItems = "{\"create\":{\"_index\":\"web\",\"_id\":\"1\"}}\n{\"a\":1}\n"
                               "{\"index\":{\"_index\":\"web\",\"_id\":\"2\"}}\n{\"a\":2}\n";
  // As on a new node, no pipeline exists until named; unset, every name is taken.
  expectExchanges(server.port(), {{"POST", "/web/_doc/?pipeline=any", doc, 400, "", "illegal_argument_exception",
                                   "pipeline with id [any] does not exist"}});
  server.setPipelines(std::nullopt);
  EXPECT_EQ(exchange(server.port(), request("POST", "/web/_doc/?pipeline=any", doc)).status, 201);

  server.setPipelines(std::set<std::string, std::less<>>{"logs", "a b"});
  expectExchanges(server.port(), {
      {"POST", "/web/_doc/?pipeline=logs", doc, 201, ""},
      {"POST", "/web/_doc/?pipeline=a%20b", doc, 201, ""},
      {"POST", "/web/_doc/?pipeline=_none", doc, 201, ""},
      {"POST", "/web/_doc/?refresh=false&pipeline=nope", doc, 400, "", "illegal_argument_exception",
       "pipeline with id [nope] does not exist"},
      {"PUT", "/web/_doc/x?pipeline=Logs", doc, 400, "", "illegal_argument_exception",
       "pipeline with id [Logs] does not exist"},
      {"PUT", "/Web/_create/x?pipeline=nope", doc, 400, "", "illegal_argument_exception",
       "pipeline with id [nope] does not exist"},
      {"POST", "/web/_doc/", doc, 201, ""},
  });
  Reply bad = exchange(server.port(), bulk(twoItems, "/_bulk?pipeline=nope"));
  ASSERT_EQ(bad.status, 200);
  expectItems(bad.parsed(), {{400, "illegal_argument_exception"}, {400, "illegal_argument_exception"}});
  EXPECT_EQ(bad.parsed()["items"][1]["index"]["error"],
            json::parse(R"({"type":"illegal_argument_exception","reason":"pipeline with id [nope] does not exist"})"));
  Reply good = exchange(server.port(), bulk(twoItems, "/web/_bulk?pipeline=logs"));
  ASSERT_EQ(good.status, 200);
  expectItems(good.parsed(), {{201, "created"}, {201, "created"}});
  // An action's own pipeline wins over the request's.
  const std::string ownPipelines = "{\"create\":{\"_index\":\"web\",\"pipeline\":\"logs\"}}\n{\"a\":1}\n"
                                   "{\"create\":{\"_index\":\"web\",\"pipeline\":\"bad\"}}\n{\"a\":1}\n"
                                   "{\"create\":{\"_index\":\"web\"}}\n{\"a\":1}\n";
  Reply own = exchange(server.port(), bulk(ownPipelines, "/_bulk?pipeline=nope"));
  ASSERT_EQ(own.status, 200);
  expectItems(own.parsed(), {{201, "created"}, {400, "illegal_argument_exception"}, {400, "illegal_argument_exception"}});
  EXPECT_EQ(own.parsed()["items"][1]["create"]["error"]["reason"], "pipeline with id [bad] does not exist");
  EXPECT_EQ(own.parsed()["items"][2]["create"]["error"]["reason"], "pipeline with id [nope] does not exist");

  server.setPipelines(std::set<std::string, std::less<>>{});
  expectExchanges(server.port(), {{"POST", "/web/_doc/?pipeline=logs", doc, 400, "", "illegal_argument_exception",
                                   "pipeline with id [logs] does not exist"}});

  std::vector<std::optional<std::string>> pipelines;
  for (const auto& r : server.requests()) pipelines.push_back(r.pipeline);
  const std::vector<std::optional<std::string>> want = {
      "any", "any", "logs", "a b", "_none", "nope", "Logs", "nope", std::nullopt, "nope", "logs", "nope", "logs"};
  EXPECT_EQ(pipelines, want);
}

TEST_F(EsStandinTest, DataStreamsTakeOnlyCreatesWithATimestamp) {
  server.setVersion(tools::EsVersion::v8);
  server.setDataStreams({"logs-web"});
  const std::string stamped = R"({"@timestamp":"2026-12-17T07:00:00.000Z","m":1})";
  const std::string unstamped = R"({"m":1,"t":{"@timestamp":1}})";
  const std::string createOnly = "only write ops with an op_type of create are allowed in data streams";
  const std::string missing = "data stream timestamp field [@timestamp] is missing";
  expectExchanges(server.port(), {
      {"POST", "/logs-web/_doc/", stamped, 201, ""},
      {"POST", "/logs-web/_doc/", unstamped, 400, "", "document_parsing_exception",
       "[1:28] failed to parse: " + missing},
      {"PUT", "/logs-web/_create/x", stamped, 201, ""},
      {"PUT", "/logs-web/_create/y", unstamped, 400, "", "document_parsing_exception",
       "[1:28] failed to parse: " + missing},
      {"PUT", "/logs-web/_doc/y?op_type=create", stamped, 201, ""},
      {"PUT", "/logs-web/_doc/z", stamped, 400, "", "illegal_argument_exception", createOnly},
      {"POST", "/logs-web/_doc/z", unstamped, 400, "", "illegal_argument_exception", createOnly},
      {"POST", "/web/_doc/", unstamped, 201, ""},
      {"PUT", "/web/_doc/z", unstamped, 201, ""},
  });
  Reply noStamp = exchange(server.port(), post("logs-web", unstamped));
  EXPECT_EQ(noStamp.parsed()["error"]["caused_by"],
            json::parse(R"({"type":"illegal_argument_exception","reason":")" + missing + "\"}"));

  const std::string items = "{\"create\":{\"_index\":\"logs-web\"}}\n" + stamped + "\n" +
                            "{\"index\":{\"_index\":\"logs-web\"}}\n" + stamped + "\n" +
                            "{\"create\":{\"_index\":\"logs-web\"}}\n" + unstamped + "\n" +
                            "{\"index\":{\"_index\":\"web\"}}\n" + unstamped + "\n";
  Reply r = exchange(server.port(), bulk(items));
  ASSERT_EQ(r.status, 200);
  json answer = r.parsed();
  expectItems(answer, {{201, "created"}, {400, "illegal_argument_exception"}, {400, "document_parsing_exception"},
                       {201, "created"}});
  EXPECT_EQ(answer["items"][1]["index"]["error"]["reason"], createOnly);
  EXPECT_EQ(answer["items"][2]["create"]["error"]["reason"], "[1:28] failed to parse: " + missing);
  EXPECT_EQ(answer["items"][2]["create"]["error"]["caused_by"]["reason"], missing);
  EXPECT_EQ(server.count("logs-web"), 4u);

  server.setVersion(tools::EsVersion::v7);
  expectError(exchange(server.port(), post("logs-web", unstamped)), 400, "mapper_parsing_exception",
              "[1:28] failed to parse: " + missing);
}

TEST_F(EsStandinTest, CompatibleMediaTypes) {
  const std::string doc = R"({"a":1})";
  const std::string items = "{\"create\":{\"_index\":\"web\"}}\n{\"a\":1}\n";
  auto headers = [](std::string_view type, int version) {
    std::string v = std::to_string(version);
    return "Content-Type: application/vnd.elasticsearch+" + std::string(type) + "; compatible-with=" + v +
           "\r\nAccept: application/vnd.elasticsearch+json; compatible-with=" + v + "\r\n";
  };
  server.setVersion(tools::EsVersion::v8);
  for (int version : {7, 8}) {
    SCOPED_TRACE(version);
    const std::string answerType = "application/vnd.elasticsearch+json;compatible-with=" + std::to_string(version);
    Reply one = exchange(server.port(), post("web", doc, headers("json", version)));
    EXPECT_EQ(one.status, 201);
    EXPECT_EQ(one.header("Content-Type"), answerType);
    Reply many = exchange(server.port(), request("POST", "/_bulk", items, headers("x-ndjson", version)));
    EXPECT_EQ(many.status, 200) << many.body;
    EXPECT_EQ(many.header("Content-Type"), answerType);
    Reply health = exchange(server.port(), request("GET", "/_cluster/health", "", headers("json", version)));
    EXPECT_EQ(health.header("Content-Type"), answerType);
    Reply failed = exchange(server.port(), post("Web", doc, headers("json", version)));
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.header("Content-Type"), answerType);
  }
  // Without Accept the answer is plain JSON.
  Reply plain = exchange(server.port(), post("web", doc, "Content-Type: application/vnd.elasticsearch+json; compatible-with=8\r\n"));
  EXPECT_EQ(plain.status, 201);
  EXPECT_EQ(plain.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(server.count("web"), 5u);

  server.setVersion(tools::EsVersion::v7);
  const std::string type8 = "application/vnd.elasticsearch+json; compatible-with=8";
  for (const std::string& target : {std::string("/web/_doc/"), std::string("/_bulk")}) {
    Reply r = exchange(server.port(), request("POST", target, target == "/_bulk" ? items : doc,
                                              "Content-Type: " + type8 + "\r\n"));
    EXPECT_EQ(r.status, 406) << target;
    EXPECT_EQ(r.parsed(), json({{"error", "Content-Type header [" + type8 + "] is not supported"}, {"status", 406}}));
  }
  EXPECT_EQ(exchange(server.port(), request("POST", "/_bulk", items, headers("x-ndjson", 7))).status, 200);
  EXPECT_EQ(server.count("web"), 6u);
}

TEST(EsStandinCommandLine, PipelineAndDataStreamFlags) {
  using Names = std::set<std::string, std::less<>>;
  auto p = tools::parseCommandLine({"--pipelines", "logs,a b,", "--data-streams=logs-web,logs-db"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.value.settings.pipelines, (Names{"a b", "logs"}));
  EXPECT_EQ(p.value.settings.dataStreams, (Names{"logs-db", "logs-web"}));
  EXPECT_EQ(tools::parseCommandLine({"--pipelines", ""}).value.settings.pipelines, Names{});
  EXPECT_EQ(tools::parseCommandLine({}).value.settings.pipelines, Names{}) << "a new node has none";

  tools::Settings s;
  EXPECT_EQ(tools::applyControlLine("--pipelines x --data-streams s", s, std::chrono::steady_clock::now()), "");
  EXPECT_EQ(s.pipelines, Names{"x"});
  EXPECT_EQ(s.dataStreams, Names{"s"});
}

}  // namespace
