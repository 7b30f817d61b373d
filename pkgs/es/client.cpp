#include "pkgs/es/client.h"

#include "pkgs/es/answer.h"
#include "pkgs/es/status.h"
#include "pkgs/metrics/registry.h"
#include "pkgs/text/format.h"

namespace es {
namespace {

constexpr const char* kNoNode = "no Elasticsearch node available";

bool ok(long status) { return status >= 200 && status <= 299; }

}  // namespace

error::Error startupFailure(const error::Error& last, bool lastIsFinal) {
  if (!last) return error::Error(text::format("health check timeout: %s", kNoNode));
  if (lastIsFinal) return last;
  return error::Error(text::format("health check timeout: %v: %s", last, kNoNode));
}

error::Error Client::create(const std::string& url, std::unique_ptr<Client>& out, Timing timing, const TlsFiles& tls,
                            const Credentials& credentials) {
  Node node;
  if (error::Error err = parseNode(url, node)) return err;
  applyCredentials(credentials, node);
  node.proxy = proxyFromEnvironment(node.host, usesTls(node.base));
  node.tls = tls;

  // The start-up check: HEAD until the node answers 2xx or time is up.
  HttpConn conn;
  const auto start = std::chrono::steady_clock::now();
  error::Error last;
  bool lastIsFinal = false;
  for (bool passed = false; !passed;) {
    HttpResult r = conn.perform({Method::Head, &node, "", Headers::Transport, nullptr, timing.startupLimit.count()});
    if (r.err) {
      last = r.err;
      lastIsFinal = !r.nodeDead;  // a time-out or cancellation is reported as it is
    } else if (r.status == 401) {
      last = statusError(r.status, r.body);
      lastIsFinal = true;
    }
    if (!r.err && ok(r.status)) {
      passed = true;
      break;
    }
    std::this_thread::sleep_for(timing.startupPause);
    if (std::chrono::steady_clock::now() - start > timing.startupTotal) return startupFailure(last, lastIsFinal);
  }

  std::unique_ptr<Client> c(new Client({std::move(node)}, timing));
  c->checkAll(conn, timing.initialLimit);
  bool any = false;
  for (auto& f : c->flags_) any = any || f->load();
  if (!any) return error::Error(text::format("no active connection found: %s", kNoNode));
  c->health_ = std::thread(&Client::healthLoop, c.get());
  out = std::move(c);
  return {};
}

Client::Client(std::vector<Node> nodes, Timing timing) : nodes_(std::move(nodes)), timing_(timing) {
  for (size_t i = 0; i < nodes_.size(); ++i) flags_.push_back(std::make_unique<std::atomic<bool>>(true));
  last_ = nodes_.size() - 1;  // the first pick takes the first node
}

Client::~Client() {
  {
    threads::MutexLock lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notifyAll();
  if (health_.joinable()) health_.join();
}

void Client::checkAll(HttpConn& conn, milliseconds limit) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    HttpResult r = conn.perform({Method::Head, &nodes_[i], "", Headers::Index, nullptr, limit.count()});
    flags_[i]->store(!r.err && ok(r.status));
    metrics::registry().esContact(!r.err && ok(r.status));
  }
}

void Client::healthLoop() {
  HttpConn conn;
  stopMu_.lock();
  for (;;) {
    const auto next = std::chrono::steady_clock::now() + timing_.healthEvery;
    while (!stopping_ && stopCv_.waitUntil(stopMu_, next)) {
    }
    if (stopping_) break;
    stopMu_.unlock();
    checkAll(conn, timing_.healthLimit);
    stopMu_.lock();
  }
  stopMu_.unlock();
}

error::Error Client::pick(size_t& out) {
  threads::MutexLock lock(pickMu_);
  for (size_t step = 1; step <= nodes_.size(); ++step) {
    size_t i = (last_ + step) % nodes_.size();
    if (flags_[i]->load()) {
      last_ = i;
      out = i;
      return {};
    }
  }
  for (auto& f : flags_) f->store(true);
  return error::Error(text::format("no available connection: %s", kNoNode));
}

HttpResult Client::post(HttpConn& conn, std::string path, Headers headers, const std::string& body,
                        milliseconds limit, size_t answerLimit) {
  HttpResult r;
  size_t n = 0;
  if (error::Error err = pick(n)) {
    checkAll(conn, timing_.healthLimit);
    if ((r.err = pick(n))) return r;
  }
  const auto began = std::chrono::steady_clock::now();
  r = conn.perform({Method::Post, &nodes_[n], std::move(path), headers, &body, limit.count(), answerLimit});
  metrics::registry().requestDone(std::chrono::steady_clock::now() - began,
                                  !r.err && r.status != 429 && r.status < 500);
  if (r.err) {
    if (r.nodeDead) flags_[n]->store(false);
  } else if (ok(r.status)) {
    flags_[n]->store(true);
  }
  return r;
}

IndexResult Client::index(HttpConn& conn, std::string_view index, std::string_view type, const std::string& body) {
  IndexResult res;
  std::string path = "/" + escapePathSegment(index) + "/" + escapePathSegment(type) + "/";
  HttpResult r = post(conn, std::move(path), Headers::Index, body, milliseconds(0), kAnswerLimit);
  if (r.err) {
    res.err = std::move(r.err);
    return res;
  }
  if (!ok(r.status)) {
    res.err = statusError(r.status, r.body);
    return res;
  }
  res.err = decodeIndexAnswer(r.body, res);
  return res;
}

HttpResult Client::bulk(HttpConn& conn, const std::string& body, milliseconds limit, size_t answerLimit) {
  return post(conn, "/_bulk", Headers::Bulk, body, limit, answerLimit);
}

}  // namespace es
