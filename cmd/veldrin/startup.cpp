#include "cmd/veldrin/startup.h"

#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "pkgs/es/url.h"
#include "pkgs/kafka/settings.h"

namespace startup {

std::chrono::nanoseconds maxAge(int64_t days) {
  using ns = std::chrono::nanoseconds;
  constexpr int64_t kDay = std::chrono::duration_cast<ns>(std::chrono::hours(24)).count();
  if (days > std::numeric_limits<int64_t>::max() / kDay) return ns::max();
  if (days < std::numeric_limits<int64_t>::min() / kDay) return ns::min();
  return ns(days * kDay);
}

std::string exposedConfigWarning(const std::string& path, mode_t mode) {
  // The group may read (root:veldrin 0640 is how the package installs it);
  // a group that may write could still change where the logs go.
  constexpr mode_t kUnsafe = S_IWGRP | S_IROTH | S_IWOTH;
  if ((mode & kUnsafe) == 0) return "";
  const char* what = (mode & S_IWGRP) && !(mode & (S_IROTH | S_IWOTH)) ? "writable by its group" : "open to other users";
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return "configuration file " + path + " is " + what + " (mode " + octal +
         ") and may hold a password: run chmod 640 " + path;
}

bool usesTls(std::string_view esAddress, std::string_view kafkaProtocol) {
  std::vector<std::string> nodes;
  if (es::splitAddress(esAddress, nodes)) nodes.clear();  // a bad list stops the start before any request
  for (const std::string& n : nodes)
    if (es::usesTls(n)) return true;
  return kafka::usesTls(kafkaProtocol);
}

}  // namespace startup
