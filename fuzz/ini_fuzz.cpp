// libFuzzer target: any bytes through the INI parser, then every key of
// every section through reference expansion and the integer reading.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/veldrin/conf/config.h"
#include "pkgs/ini/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ini::File f;
  if (ini::parse(std::string_view(reinterpret_cast<const char*>(data), size), f)) return 0;
  if (!f.sections.contains(ini::kDefaultSection)) __builtin_trap();
  for (const auto& [section, s] : f.sections) {
    for (const auto& [key, stored] : s.keys) {
      std::optional<std::string> v = ini::expanded(f, section, key);
      if (!v) __builtin_trap();
      // A pass starts at most at the limit and stops right after the
      // replacement that crosses it; only one stored value and the rest of
      // the pass's input can follow.
      if (v->size() > 2 * ini::kExpandLimit + size) __builtin_trap();
      (void)conf::parseInt(*v);
    }
  }
  conf::AppConf cfg;
  conf::fill(f, cfg);
  return 0;
}
