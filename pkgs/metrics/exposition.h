#pragma once

// The Prometheus text exposition format 0.0.4 of a registry.

#include <string>
#include <string_view>

#include "pkgs/metrics/process.h"
#include "pkgs/metrics/registry.h"

namespace metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value with backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view v);

// Every metric of r, the process figures and the build's version.
std::string exposition(const Registry& r, const ProcessStats& process, std::string_view version);

}  // namespace metrics
