#pragma once

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

// The files under dir that this process holds open although they have no
// name any more, as /proc/self/fd shows them ("… (deleted)").
inline std::vector<std::string> openDeletedFilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  const std::string suffix = " (deleted)";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    char buf[PATH_MAX];
    ssize_t n = readlink(e.path().c_str(), buf, sizeof buf);
    if (n <= 0) continue;
    std::string target(buf, size_t(n));
    if (target.rfind(dir + "/", 0) == 0 && target.size() > suffix.size() &&
        target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(target);
  }
  return out;
}
