#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/es/answer.h"
#include "pkgs/es/http.h"
#include "pkgs/es/url.h"
#include "pkgs/threads/mutex.h"

namespace es {

using std::chrono::milliseconds;

// The checks' limits and pauses; tests shorten them.
struct Timing {
  milliseconds startupTotal{5000};   // how long the start-up check keeps trying
  milliseconds startupLimit{5000};   // one start-up attempt
  milliseconds startupPause{1000};   // after each attempt
  milliseconds initialLimit{5000};   // the first health check
  milliseconds healthEvery{60000};   // background health check
  milliseconds healthLimit{1000};    // one background or forced check
  // While a node is down, how soon it is checked again (0: at healthEvery
  // only), so that a node coming back is seen within this.
  milliseconds recheckEvery{0};
  // A node whose write timed out answers health checks all the same (a
  // node can answer HEAD and never a write), so it is left out this long,
  // twice as long for each further time-out in a row, at most 16 times,
  // whatever its checks say; then one request at a time tries it until
  // one is answered.
  milliseconds timeoutHold{60000};
  // Once a node passed the start-up check, how long the others' attempts
  // in flight may still take: a node that answers at once is not left out
  // for having answered second.
  milliseconds startupGrace{1000};
};

// The start-up check's verdict when it gave up, from its last error (empty
// when no attempt failed in a way worth remembering).
error::Error startupFailure(const error::Error& last, bool lastIsFinal);

// The Elasticsearch client: its list of nodes, each node's alive flag and
// whether it is up, the round-robin pick, the start-up, initial and
// background health checks, and index calls. Safe for concurrent index
// calls, each on the caller's own connection.
class Client {
 public:
  // Checks the URL, waits for the node to answer, and starts the
  // background health check. tls applies to an https node; credentials
  // add to the URL's user information.
  static error::Error create(const std::string& url, std::unique_ptr<Client>& out, Timing timing = {},
                             const TlsFiles& tls = {}, const Credentials& credentials = {});
  // The same over several nodes, each URL read as one alone: it passes
  // when any node answers; those that did not start dead, each named in
  // startupMisses().
  static error::Error create(const std::vector<std::string>& urls, std::unique_ptr<Client>& out, Timing timing = {},
                             const TlsFiles& tls = {}, const Credentials& credentials = {});
  // One warning text per node that had not answered when another passed.
  const std::vector<std::string>& startupMisses() const { return startupMisses_; }
  ~Client();  // stops and joins the background health check

  // Runs on an index worker, with that worker's connection.
  // query follows the path as it is ("?pipeline=..."; empty: none).
  // limit: the request's own (0: none).
  IndexResult index(HttpConn& conn, std::string_view index, std::string_view type, const std::string& body,
                    std::string_view query = {}, milliseconds limit = milliseconds(0));

  // Runs on a bulk worker, with that worker's connection: POST /_bulk with
  // an NDJSON body, at most limit long (0: no limit). The answer's status
  // and body as they came, the body cut at answerLimit bytes, or the error
  // when none came.
  HttpResult bulk(HttpConn& conn, const std::string& body, milliseconds limit, size_t answerLimit = kAnswerLimit,
                  std::string_view query = {});

  // Whether index and _bulk bodies go gzip-compressed; set before any
  // worker starts.
  void compressBodies(bool gzip) { gzip_ = gzip; }

  const std::vector<Node>& nodes() const { return nodes_; }
  // The node flag, which picks go by.
  bool alive(size_t i) const { return marks_[i]->alive.load(); }
  // Whether the node is up, as its last check or request told: the flag
  // without the pick's revival of a list all dead, which no node told.
  bool up(size_t i) const { return marks_[i]->up.load(); }

 private:
  Client(std::vector<Node> nodes, Timing timing);
  error::Error pick(size_t& out) EXCLUDES(pickMu_);
  void mark(size_t i, bool answered);
  bool heldOut(size_t i) const;
  void timedOut(size_t i);
  bool anyDown() const;
  // What every write shares: the node pick, the request and the node flags.
  HttpResult post(HttpConn& conn, std::string path, Headers headers, const std::string& body, milliseconds limit,
                  size_t answerLimit);
  void checkAll(HttpConn& conn, milliseconds limit);
  void checkNode(HttpConn& conn, size_t i, milliseconds limit);
  void healthLoop() EXCLUDES(stopMu_);  // runs on the health-check thread

  const std::vector<Node> nodes_;
  const Timing timing_;
  std::vector<std::string> startupMisses_;  // set by create
  bool gzip_ = false;
  // Per node; atomic, so they need no lock of their own.
  struct Marks {
    std::atomic<bool> alive{true};
    std::atomic<bool> up{true};
    std::atomic<uint32_t> timeouts{0};   // writes timed out in a row
    std::atomic<int64_t> heldUntil{0};   // steady-clock ns; no check revives it before
    std::atomic<bool> probing{false};    // after time-outs: a request is trying it
  };
  std::vector<std::unique_ptr<Marks>> marks_;
  threads::Mutex pickMu_;
  size_t last_ GUARDED_BY(pickMu_) = 0;

  threads::Mutex stopMu_;
  threads::CondVar stopCv_;
  bool stopping_ GUARDED_BY(stopMu_) = false;
  std::thread health_;
};

}  // namespace es
