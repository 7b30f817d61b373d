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

Reply route(const Registry& r, std::string_view path) {
  if (path == "/metrics") return {200, std::string(kContentType), exposition(r, readProcess(), VELDRIN_VERSION)};
  if (path == "/healthz") return probe(health(r.healthView()));
  if (path == "/readyz") return probe(readiness(r.readyView()));
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace metrics
