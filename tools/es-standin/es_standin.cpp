/*
 * Joins the switches, the journal and a loopback accept loop into one server, with an optional TLS
 * listener that relays to the plain port. The accept thread turns each socket it does not refuse
 * into a Connection working with the shared controls and journal. The setters only edit the
 * settings through controls_, and the accept path reads a snapshot of them. connections_ needs no
 * lock because only the two accept-thread callbacks touch it.
 */
#include "tools/es-standin/es_standin.h"

#include <memory>
#include <system_error>

#include "tools/es-standin/connection.h"

namespace tools {

namespace {

// The timed refusal is a point in time compared on each accept, so it runs out by itself without a
// timer.
bool refusing(const Settings& s, std::chrono::steady_clock::time_point now) {
  return s.refuse || now < s.refuseUntil;
}

}  // namespace

// Sockets may arrive as soon as acceptor_ is built, before this body runs. The members accepted()
// uses are therefore declared, and so built, ahead of acceptor_.
EsStandin::EsStandin(Options options)
    : controls_(std::move(options.settings)),
      journal_(std::move(options.observer)),
      acceptor_(
          options.port, [this](files::Fd socket) { accepted(std::move(socket)); }, [this] { ended(); }) {
  // Built last because it needs the plain listener's real port, which is known only once the
  // acceptor has bound when options.port is 0.
  if (options.tls) {
    try {
      tls_ = std::make_unique<TlsFront>(
          TlsFrontOptions{options.tls->certFile, options.tls->keyFile, options.tls->clientCaFile, port()});
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the accept loop is
      // stopped by hand. tls_ is still null here and stop() skips it.
      stop();
      throw;
    }
  }
}

std::uint16_t EsStandin::tlsPort() const { return tls_ ? tls_->port() : 0; }
std::uint64_t EsStandin::failedHandshakes() const { return tls_ ? tls_->failedHandshakes() : 0; }

EsStandin::~EsStandin() { stop(); }

std::string EsStandin::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// The order matters: the relay goes first so that it brings no more clients, then held and delayed
// answers are cut short, so that the connection threads joined when the accept loop ends are not
// left waiting in one.
void EsStandin::stop() {
  if (tls_) tls_->stop();
  controls_.stop();
  acceptor_.stop();
}

void EsStandin::accepted(files::Fd socket) {
  // Counted before the refusal check, so connectionCount() includes refused clients.
  journal_.connectionAccepted();
  if (refusing(controls_.snapshot(), std::chrono::steady_clock::now())) return;  // closed as it goes out of scope
  // Finished connections are cleared away only when a later socket gets this far, so the list may
  // hold some until then.
  connections_.remove_if([](const std::unique_ptr<Connection>& c) { return c->finished(); });
  try {
    connections_.push_back(std::make_unique<Connection>(std::move(socket), controls_, journal_));
  } catch (const std::system_error&) {
    // No thread to be had: this client is dropped, the others go on.
  }
}

// The accept thread owns every connection and joins them all before it ends.
void EsStandin::ended() {
  // All are interrupted before any is destroyed, so they wind down together instead of one after
  // another as each is joined.
  for (auto& c : connections_) c->interrupt();
  connections_.clear();
}

void EsStandin::setVersion(EsVersion version) {
  controls_.change([&](Settings& s) { s.version = version; });
}
void EsStandin::setCredentials(std::optional<Credentials> required) {
  controls_.change([&](Settings& s) { s.credentials = std::move(required); });
}
void EsStandin::setApiKey(std::optional<std::string> required) {
  controls_.change([&](Settings& s) { s.apiKey = std::move(required); });
}
void EsStandin::setPostAnswer(PostAnswer answer) {
  controls_.change([&](Settings& s) { s.post = answer; });
}
void EsStandin::setHeadAnswer(HeadAnswer answer) {
  controls_.change([&](Settings& s) { s.head = answer; });
}
void EsStandin::setRefuse(bool on) {
  controls_.change([&](Settings& s) { s.refuse = on; });
}
void EsStandin::setRefuseFor(std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  // Replaces any earlier deadline: 500 ms followed by a call with 0 ms accepts again at once.
  // setRefuse(false) leaves this deadline in force.
  controls_.change([&](Settings& s) { s.refuseUntil = until; });
}
void EsStandin::setReset(bool on, std::optional<Method> only) {
  controls_.change([&](Settings& s) {
    s.reset = on;
    // Assigned even when unset, so setReset(true) after a call limited to one method lifts that
    // limit.
    s.resetOnly = only;
  });
}
void EsStandin::setDelay(std::chrono::milliseconds delay) {
  controls_.change([&](Settings& s) { s.delay = delay; });
}
void EsStandin::hold(Method method, std::optional<std::chrono::milliseconds> limit) {
  controls_.hold(method, limit);
}
void EsStandin::release() { controls_.release(); }
void EsStandin::setRecording(bool on) {
  controls_.change([&](Settings& s) { s.record = on; });
}

void EsStandin::setBulkFault(std::optional<Fault> fault) {
  controls_.change([&](Settings& s) { s.bulkFault = fault; });
}
void EsStandin::setItemFault(std::optional<Fault> fault) {
  controls_.change([&](Settings& s) { s.itemFault = fault; });
}
void EsStandin::setRejectPattern(std::string pattern) {
  controls_.change([&](Settings& s) { s.rejectPattern = std::move(pattern); });
}
void EsStandin::setFaultSeed(std::uint64_t seed) {
  controls_.change([&](Settings& s) { s.faultSeed = seed; });
}

void EsStandin::setMaxContentLength(std::uint64_t bytes) {
  controls_.change([&](Settings& s) { s.maxContentLength = bytes; });
}

void EsStandin::setPipelines(std::optional<std::set<std::string, std::less<>>> existing) {
  controls_.change([&](Settings& s) { s.pipelines = std::move(existing); });
}
void EsStandin::setDataStreams(std::set<std::string, std::less<>> streams) {
  controls_.change([&](Settings& s) { s.dataStreams = std::move(streams); });
}

bool EsStandin::waitRequests(std::uint64_t n, std::chrono::milliseconds timeout) const {
  // The timeout becomes a fixed deadline here, so repeated wake-ups inside the journal cannot
  // stretch the wait.
  return journal_.waitRequests(n, std::chrono::steady_clock::now() + timeout);
}
bool EsStandin::waitIndexed(std::uint64_t n, std::chrono::milliseconds timeout) const {
  return journal_.waitIndexed(n, std::chrono::steady_clock::now() + timeout);
}

}  // namespace tools
