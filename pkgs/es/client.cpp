/*
 * Sends index and bulk requests to a list of Elasticsearch nodes, taking them in turn and passing
 * by those marked dead. create checks the nodes, builds the client and starts a health thread.
 * index and bulk both go through post, which picks a node, sends, and updates that node's marks
 * from the outcome. The health thread and the callers share those marks as atomics, while pickMu_
 * guards the rotation and stopMu_ the shutdown flag. Calls must have ended before the client is
 * destroyed.
 */
#include "pkgs/es/client.h"

#include <algorithm>

#include "pkgs/es/answer.h"
#include "pkgs/es/startup_check.h"
#include "pkgs/es/status.h"
#include "pkgs/metrics/registry.h"
#include "pkgs/text/format.h"

namespace es {
namespace {

constexpr const char* kNoNode = "no Elasticsearch node available";

// A plain integer, so that a hold's end fits in an atomic; steady, so that a change of the wall
// clock neither stretches nor ends a hold.
int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

error::Error startupFailure(const error::Error& last, bool lastIsFinal) {
  if (!last) return error::Error(text::format("health check timeout: %s", kNoNode));
  if (lastIsFinal) return last;
  return error::Error(text::format("health check timeout: %v: %s", last, kNoNode));
}

error::Error Client::create(const std::string& url, std::unique_ptr<Client>& out, Timing timing, const TlsFiles& tls,
                            const Credentials& credentials) {
  return create(std::vector<std::string>{url}, out, timing, tls, credentials);
}

error::Error Client::create(const std::vector<std::string>& urls, std::unique_ptr<Client>& out, Timing timing,
                            const TlsFiles& tls, const Credentials& credentials) {
  std::vector<Node> nodes(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    if (error::Error err = parseNode(urls[i], nodes[i])) return err;
    applyCredentials(credentials, nodes[i]);
    nodes[i].proxy = proxyFromEnvironment(nodes[i].host, usesTls(nodes[i].base));
    nodes[i].tls = tls;
  }
  // Also keeps an empty list from the constructor, where nodes_.size() - 1 would wrap around.
  if (nodes.empty()) return startupFailure(error::Error(), false);

  HttpConn conn;
  const std::vector<NodeStart> starts = checkAtStart(nodes, timing, conn);
  bool passed = false;
  for (const NodeStart& s : starts) passed = passed || s.passed;
  if (!passed) return startupFailure(nodes, starts);

  std::unique_ptr<Client> c(new Client(std::move(nodes), timing));
  // Those that did not answer start dead, so picks pass them by until a
  // health check finds them up; only those that answered get the initial check.
  for (size_t i = 0; i < starts.size(); ++i) {
    if (starts[i].passed) continue;
    c->mark(i, false);
    c->startupMisses_.push_back(missedAtStart(c->nodes_[i], starts[i]));
  }
  for (size_t i = 0; i < starts.size(); ++i)
    if (starts[i].passed) c->checkNode(conn, i, timing.initialLimit);
  // A node that passed the start-up check can still fail the one just made, so the flags are read
  // again.
  bool any = false;
  for (auto& m : c->marks_) any = any || m->alive.load();
  if (!any) return error::Error(text::format("no active connection found: %s", kNoNode));
  // Started last: until here only this thread touches the marks, and the early return above
  // destroys a client with no thread to join.
  c->health_ = std::thread(&Client::healthLoop, c.get());
  out = std::move(c);
  return {};
}

Client::Client(std::vector<Node> nodes, Timing timing) : nodes_(std::move(nodes)), timing_(timing) {
  for (size_t i = 0; i < nodes_.size(); ++i) marks_.push_back(std::make_unique<Marks>());
  last_ = nodes_.size() - 1;  // the first pick takes the first node
}

Client::~Client() {
  {
    // Set under the lock, so the health thread cannot test the flag, miss the notify and sleep on.
    // A check already under way is finished before the join returns.
    threads::MutexLock lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notifyAll();
  if (health_.joinable()) health_.join();
}

void Client::mark(size_t i, bool answered) {
  // A held node's answer to HEAD says nothing of its writes.
  if (answered && heldOut(i)) return;
  marks_[i]->alive.store(answered);
  marks_[i]->up.store(answered);
}

bool Client::heldOut(size_t i) const { return steadyNanos() < marks_[i]->heldUntil.load(); }

void Client::timedOut(size_t i) {
  Marks& m = *marks_[i];
  // The requests in flight there when it stopped writing time out
  // together: one hold, not one doubling each.
  if (heldOut(i)) return;
  const uint32_t n = m.timeouts.fetch_add(1) + 1;
  // The shift stops at 4: with the default 60 s, time-outs in a row hold for 60, 120, 240, 480 and
  // then 960 s each.
  const auto hold = timing_.timeoutHold * (int64_t(1) << std::min<uint32_t>(n - 1, 4));
  m.heldUntil.store(steadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(hold).count());
  m.alive.store(false);
  m.up.store(false);
}

bool Client::anyDown() const {
  for (auto& m : marks_)
    if (!m->up.load()) return true;
  return false;
}

void Client::checkAll(HttpConn& conn, milliseconds limit) {
  for (size_t i = 0; i < nodes_.size(); ++i) checkNode(conn, i, limit);
}

void Client::checkNode(HttpConn& conn, size_t i, milliseconds limit) {
  HttpResult r = conn.perform({Method::Head, &nodes_[i], "", Headers::Index, nullptr, limit.count()});
  mark(i, !r.err && okStatus(r.status));
  metrics::registry().esContact(!r.err && okStatus(r.status));
}

void Client::healthLoop() {
  using std::chrono::steady_clock;
  HttpConn conn;
  stopMu_.lock();
  auto due = steady_clock::now() + timing_.healthEvery;
  for (;;) {
    auto wake = due;
    if (timing_.recheckEvery.count() > 0) wake = std::min(due, steady_clock::now() + timing_.recheckEvery);
    while (!stopping_ && stopCv_.waitUntil(stopMu_, wake)) {
    }
    if (stopping_) break;
    // Between regular checks, only a node that is down is worth a look.
    if (steady_clock::now() < due && !anyDown()) continue;
    // Released during the requests, so the destructor can set the flag meanwhile; the next wait
    // sees it before sleeping.
    stopMu_.unlock();
    checkAll(conn, timing_.healthLimit);
    stopMu_.lock();
    due = steady_clock::now() + timing_.healthEvery;
  }
  stopMu_.unlock();
}

error::Error Client::pick(size_t& out) {
  threads::MutexLock lock(pickMu_);
  // Starts after the last node picked and tries each once: with three nodes and last_ at 2, the
  // order is 0, 1, 2.
  for (size_t step = 1; step <= nodes_.size(); ++step) {
    size_t i = (last_ + step) % nodes_.size();
    Marks& m = *marks_[i];
    if (!m.alive.load()) continue;
    // After time-outs, one request finds out whether it writes again,
    // rather than every worker waiting out its limit there.
    if (m.timeouts.load() > 0 && m.probing.exchange(true)) continue;
    last_ = i;
    out = i;
    return {};
  }
  // Nothing to pick: nodes not on hold get their alive flag back for later picks, but this call
  // still fails.
  for (size_t i = 0; i < marks_.size(); ++i)
    if (!heldOut(i)) marks_[i]->alive.store(true);
  return error::Error(text::format("no available connection: %s", kNoNode));
}

HttpResult Client::post(HttpConn& conn, std::string path, Headers headers, const std::string& body,
                        milliseconds limit, size_t answerLimit) {
  HttpResult r;
  size_t n = 0;
  // A failed pick forces a check of the whole list on the caller's connection, then one more pick;
  // if that fails too, nothing is sent.
  if (error::Error err = pick(n)) {
    checkAll(conn, timing_.healthLimit);
    if ((r.err = pick(n))) return r;
  }
  const auto began = std::chrono::steady_clock::now();
  r = conn.perform({Method::Post, &nodes_[n], std::move(path), headers, &body, limit.count(), answerLimit, gzip_});
  metrics::registry().requestDone(std::chrono::steady_clock::now() - began,
                                  !r.err && r.status != 429 && r.status < 500);
  Marks& m = *marks_[n];
  if (r.err) {
    if (r.nodeDead) mark(n, false);
    else if (r.timedOut) timedOut(n);
  } else {
    // Any answer ends the row of time-outs, but only a good status revives the node: a 503 leaves
    // alive and up as they were.
    m.timeouts.store(0);
    if (okStatus(r.status)) mark(n, true);
  }
  // Ends the trial pick may have begun; left set, it would make picks pass by a node with
  // time-outs.
  m.probing.store(false);
  return r;
}

IndexResult Client::index(HttpConn& conn, std::string_view index, std::string_view type, const std::string& body,
                          std::string_view query, milliseconds limit) {
  IndexResult res;
  // Index "logs", type "_doc" and query "?pipeline=p" give "/logs/_doc/?pipeline=p".
  std::string path = "/" + escapePathSegment(index) + "/" + escapePathSegment(type) + "/";
  path.append(query);
  HttpResult r = post(conn, std::move(path), Headers::Index, body, limit, kAnswerLimit);
  if (r.err) {
    res.err = std::move(r.err);
    return res;
  }
  if (!okStatus(r.status)) {
    res.err = statusError(r.status, r.body);
    return res;
  }
  res.err = decodeIndexAnswer(r.body, res);
  return res;
}

HttpResult Client::bulk(HttpConn& conn, const std::string& body, milliseconds limit, size_t answerLimit,
                        std::string_view query) {
  return post(conn, "/_bulk" + std::string(query), Headers::Bulk, body, limit, answerLimit);
}

}  // namespace es
