#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkgs/metrics/registry.h"
#include "pkgs/metrics/server.h"
#include "pkgs/threads/mutex.h"

namespace metrics {

// How long a rendered /metrics text is served again: scrapes within it,
// however many, get the same text, so its values are at most this old and
// a flood of scrapes costs one rendering per interval.
inline constexpr std::chrono::milliseconds kRenderInterval{1000};

// /metrics, /healthz and /readyz of a registry; 404 for the rest.
class Routes {
 public:
  explicit Routes(const Registry& r, std::chrono::milliseconds renderInterval = kRenderInterval)
      : registry_(r), interval_(renderInterval) {}
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  Reply operator()(std::string_view path);

  // Renderings of /metrics so far.
  uint64_t renders() const;

 private:
  const std::string& metricsText() REQUIRES(mu_);

  const Registry& registry_;
  const std::chrono::milliseconds interval_;
  mutable threads::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point renderedAt_ GUARDED_BY(mu_);
  uint64_t renders_ GUARDED_BY(mu_) = 0;
};

}  // namespace metrics
