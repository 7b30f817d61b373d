#pragma once

// The group's committed offsets and each partition's first kept offset,
// read through one client that never joins the group.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/kafka/handles.h"
#include "tools/soak/layout.h"

namespace soak {

class OffsetWatch {
 public:
  // Throws std::runtime_error when no client can be made.
  OffsetWatch(const std::string& bootstrap, const std::string& group, Layout layout);
  ~OffsetWatch();
  OffsetWatch(const OffsetWatch&) = delete;
  OffsetWatch& operator=(const OffsetWatch&) = delete;

  // Per partition of the layout: the committed offset (0 where none is) and
  // the log start. An error while a broker or the coordinator is away.
  error::Error committed(std::vector<int64_t>& out, std::chrono::milliseconds limit);
  error::Error logStarts(std::vector<int64_t>& out, std::chrono::milliseconds limit);

 private:
  const Layout layout_;
  kafka::HandlePtr rk_;
};

}  // namespace soak
