#pragma once

// The configuration check: everything wrong with a configuration file that
// can be found without contacting a peer, each finding on its line.

#include <cstddef>
#include <string>
#include <vector>

namespace conf {

struct Finding {
  size_t line = 0;    // 1-based; 0 when it concerns the file as a whole
  std::string text;   // what is wrong, and what to write instead
  // The service starts with it anyway (an unknown name, a number read as 0
  // or in octal, an unknown log level) and warns at start.
  bool startsAnyway = false;

  friend bool operator==(const Finding&, const Finding&) = default;
};

// Every finding for the file at path, in line order. Reads the file and the
// local files it names; contacts nothing.
std::vector<Finding> check(const std::string& path);

// StartsAnyway: only the findings the service starts with and warns about,
// from the file's own text; the files it names (secrets above all) are
// read once, by the load, not again.
enum class Scope { Everything, StartsAnyway };
std::vector<Finding> check(const std::string& path, Scope scope);

// "PATH:LINE: text", the form editors and compilers use.
std::string describe(const std::string& path, const Finding& f);

}  // namespace conf
