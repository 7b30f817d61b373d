#include "cmd/veldrin/conf/check.h"

#include <algorithm>

#include "cmd/veldrin/conf/config.h"

namespace conf {

std::vector<Finding> check(const std::string& path) {
  std::vector<Finding> out;
  AppConf cfg;
  if (error::Error e = Load(path, cfg)) out.push_back({0, e.msg, false});
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.line < b.line; });
  return out;
}

std::string describe(const std::string& path, const Finding& f) {
  return path + ":" + std::to_string(f.line) + ": " + f.text;
}

}  // namespace conf
