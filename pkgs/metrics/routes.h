#pragma once

#include <string_view>

#include "pkgs/metrics/registry.h"
#include "pkgs/metrics/server.h"

namespace metrics {

// On a server thread: /metrics, /healthz and /readyz of r; 404 for the rest.
Reply route(const Registry& r, std::string_view path);

}  // namespace metrics
