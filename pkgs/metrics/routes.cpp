/*
 * Maps a request path to a reply. The metrics text is rendered from the registry and process
 * figures, then cached under a mutex until the interval has passed, while a probe evaluates the
 * registry afresh and becomes 200 or 503.
 */
#include "pkgs/metrics/routes.h"

#include "pkgs/metrics/exposition.h"
#include "pkgs/metrics/process.h"

namespace metrics {
namespace {

Reply probe(const Verdict& v) {
  if (v.ok) return {200, "text/plain; charset=utf-8", "ok\n"};
  return {503, "text/plain; charset=utf-8", v.reason + "\n"};
}

}  // namespace

Reply Routes::operator()(std::string_view path) {
  if (path == "/metrics") {
    // Held until the reply has its own copy of text_, which metricsText returns by reference.
    threads::MutexLock lock(mu_);
    return {200, std::string(kContentType), metricsText()};
  }
  // The probes are cheap and judge the present, so they are never reused.
  if (path == "/healthz") return probe(health(registry_.healthView()));
  if (path == "/readyz") return probe(readiness(registry_.readyView()));
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

const std::string& Routes::metricsText() {
  const auto now = std::chrono::steady_clock::now();
  // The count also marks the first call, when renderedAt_ holds no real time yet.
  if (renders_ == 0 || now - renderedAt_ >= interval_) {
    text_ = exposition(registry_, readProcess(), VELDRIN_VERSION);
    renderedAt_ = now;
    ++renders_;
  }
  return text_;
}

uint64_t Routes::renders() const {
  threads::MutexLock lock(mu_);
  return renders_;
}

}  // namespace metrics
