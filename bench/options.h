#pragma once

// The benchmark programs' flags: "--name value" pairs, nothing else.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

class Options {
 public:
  // Exits with status 2 and the reason on stderr for anything but pairs.
  Options(int argc, char** argv);

  int64_t integer(const std::string& name, int64_t fallback) const;
  // "1,2,8"
  std::vector<int64_t> integers(const std::string& name, std::vector<int64_t> fallback) const;
  std::string text(const std::string& name, std::string fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace bench
