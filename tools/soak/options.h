#pragma once

// The soak driver's command line.

#include <cstdint>
#include <string>
#include <vector>

#include "pkgs/error/error.h"
#include "tools/soak/schedule.h"

namespace soak {

struct Options {
  std::string service;  // --service PATH (required)
  double minutes = 2;   // --minutes M
  std::vector<Mode> modes{Mode::bestEffort, Mode::atLeastOnce};  // --mode; both by default
  uint64_t seed = 20261216;  // --seed N
  int rate = 5000;           // --rate N: messages a second
  std::string out = ".";     // --out DIR: the runs' JSON files
  std::string workDir;       // --work DIR: the instances' directories; a new one in /tmp by default
  uint64_t rssBoundMib = 160;  // --rss-bound-mib N
};

// Pure: the options of args (without the program name), or an error.
error::Error parseOptions(const std::vector<std::string>& args, Options& out);

}  // namespace soak
