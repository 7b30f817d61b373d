#pragma once

// A stand-in for one Elasticsearch 7.x/8.x node on 127.0.0.1, answering
// as a real node does to HEAD /, POST /{index}/_doc, POST /_bulk,
// GET /{index}/_count and GET /{index}/_search, PUT and HEAD /{index},
// /{index}/_refresh, GET /_cluster/health, PUT /{index}/_doc/{id} and
// PUT /{index}/_create/{id}, with switches for the
// failures a client must survive. It records what arrived so that tests can assert on the wire.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/es-standin/controls.h"
#include "tools/es-standin/journal.h"
#include "tools/es-standin/settings.h"
#include "tools/loopback/acceptor.h"
#include "tools/tls-front/tls_front.h"

namespace tools {

class Connection;

// A TLS listener beside the plain one, answering the same.
struct EsStandinTls {
  std::string certFile;      // PEM, with its chain
  std::string keyFile;       // PEM
  std::string clientCaFile;  // set: clients must show a certificate it signed
};

struct EsStandinOptions {
  std::uint16_t port = 0;  // 0: a free port the kernel picks
  Settings settings;
  std::optional<EsStandinTls> tls{};
  // Sees every document stored, whether or not recording keeps it: a long
  // run can count documents without the stand-in holding them.
  Journal::Observer observer{};
};

class EsStandin {
 public:
  using Options = EsStandinOptions;

  // Listens and starts accepting; throws std::system_error when the port
  // cannot be had.
  explicit EsStandin(Options options = {});
  // Stops.
  ~EsStandin();
  EsStandin(const EsStandin&) = delete;
  EsStandin& operator=(const EsStandin&) = delete;

  std::uint16_t port() const { return acceptor_.port(); }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // The TLS listener's port (a free one), 0 without one.
  std::uint16_t tlsPort() const;
  // TLS handshakes that failed so far.
  std::uint64_t failedHandshakes() const;

  // Closes every connection, cuts held and delayed answers short and joins
  // every thread. Called by the owner; a second call does nothing.
  void stop();

  // Switches: from any thread, at any time; requests that arrive later
  // see them.
  void setVersion(EsVersion version);
  void setCredentials(std::optional<Credentials> required);
  // The encoded API key required (none: off); with credentials, either does.
  void setApiKey(std::optional<std::string> required);
  void setPostAnswer(PostAnswer answer);
  void setHeadAnswer(HeadAnswer answer);
  void setRefuse(bool on);
  // Closes every new connection for the given time from now, then accepts
  // again by itself.
  void setRefuseFor(std::chrono::milliseconds time);
  void setReset(bool on, std::optional<Method> only = std::nullopt);
  void setDelay(std::chrono::milliseconds delay);
  // Answers to method wait until release(), or each for limit when set.
  void hold(Method method, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  void release();
  // Off: only counts are kept, no requests and no documents; _count
  // still answers, _search gives the count with no hits.
  void setRecording(bool on);
  // Bulk faults: whole requests, or single items, answered 429 or 503 for
  // a share of them (none: off); items whose source contains pattern
  // answered 400 mapper_parsing_exception ("": off). Shares drawn by
  // probability follow seed, so a seed repeats a run.
  void setBulkFault(std::optional<Fault> fault);
  void setItemFault(std::optional<Fault> fault);
  void setRejectPattern(std::string pattern);
  void setFaultSeed(std::uint64_t seed);
  // Request bodies longer than bytes get 413 with no JSON body, as over a
  // node's http.max_content_length.
  void setMaxContentLength(std::uint64_t bytes);
  // The ingest pipelines that exist (an empty set, the default: none
  // exists; unset: any ?pipeline= is taken).
  void setPipelines(std::optional<std::set<std::string, std::less<>>> existing);
  // The names written to as data streams.
  void setDataStreams(std::set<std::string, std::less<>> streams);
  // Any change to the switches at once (the control input uses it).
  void change(const std::function<void(Settings&)>& edit) { controls_.change(edit); }
  Settings settings() const { return controls_.snapshot(); }

  // What arrived.
  std::vector<RecordedRequest> requests() const { return journal_.requests(); }
  std::optional<std::vector<StoredDocument>> documents(std::string_view index) const {
    return journal_.documents(index);
  }
  std::optional<std::uint64_t> count(std::string_view index) const { return journal_.count(index); }
  std::uint64_t connectionCount() const { return journal_.connectionCount(); }
  std::uint64_t requestCount() const { return journal_.requestCount(); }
  std::uint64_t indexedCount() const { return journal_.indexedCount(); }
  // Wait until at least n requests (documents) have arrived; false when
  // timeout passed first.
  bool waitRequests(std::uint64_t n, std::chrono::milliseconds timeout) const;
  bool waitIndexed(std::uint64_t n, std::chrono::milliseconds timeout) const;

 private:
  void accepted(files::Fd socket);  // on the accept thread
  void ended();                     // on the accept thread

  Controls controls_;
  Journal journal_;
  std::list<std::unique_ptr<Connection>> connections_;  // the accept thread's
  LoopbackAcceptor acceptor_;
  std::unique_ptr<TlsFront> tls_;  // relays to the plain listener
};

}  // namespace tools
