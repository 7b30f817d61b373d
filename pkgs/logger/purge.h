#pragma once

// Removal of expired rotated files: listing and status reads around a pure
// selection.

#include <chrono>
#include <string>
#include <vector>

#include "pkgs/error/error.h"

namespace logger {

using TimePoint = std::chrono::system_clock::time_point;

// One path the purge pattern matched, with what its status said.
struct PurgeCandidate {
  std::string path;
  bool statOk = false;  // both lstat and stat succeeded
  TimePoint mtime{};    // from stat, so a link's target
};

// How long rotated files are kept: a negative age counts as zero, and zero
// means 7 days.
std::chrono::nanoseconds retention(std::chrono::nanoseconds maxAge);

// The candidates to remove, in their order: names ending in "_lock" or
// "_symlink" and unreadable ones are never chosen; a file whose
// modification time is later than the cutoff stays.
std::vector<std::string> expiredPaths(const std::vector<PurgeCandidate>& candidates,
                                      TimePoint cutoff);

// The paths matching the wildcard, in lexical order, with their status.
error::Error listPurgeCandidates(const std::string& wildcard, std::vector<PurgeCandidate>& out);

// Unlinks each path in order (a link itself, not its target), ignoring
// failures.
void removePaths(const std::vector<std::string>& paths);

}  // namespace logger
