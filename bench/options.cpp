/*
 * Stores the command line as text by flag name, and converts a value to a number only when a
 * getter asks for it, with the caller's fallback for absent flags.
 */
#include "bench/options.h"

#include <cstdlib>
#include <iostream>

namespace bench {

Options::Options(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::cerr << argv[0] << ": expected --name value pairs, got " << name << "\n";
      std::exit(2);
    }
    // A repeated flag keeps its last value.
    values_[name.substr(2)] = argv[i + 1];
  }
}

int64_t Options::integer(const std::string& name, int64_t fallback) const {
  auto it = values_.find(name);
  // Base 0 follows the prefix: 0x10 reads as 16, 010 as 8.
  return it == values_.end() ? fallback : std::strtoll(it->second.c_str(), nullptr, 0);
}

std::vector<int64_t> Options::integers(const std::string& name, std::vector<int64_t> fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  std::vector<int64_t> out;
  size_t start = 0;
  const std::string& s = it->second;
  // For "10,50" start goes 0, 3, 6 and passes the size, 5, after two numbers.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(std::strtoll(s.substr(start, comma - start).c_str(), nullptr, 0));
    start = comma + 1;
  }
  return out;
}

std::string Options::text(const std::string& name, std::string fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

}  // namespace bench
