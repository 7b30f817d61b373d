/*
 * Reads the arguments as pairs of option and value, writing into out as it goes, and returns at
 * the first error, when earlier pairs have already been stored.
 */
#include "tools/soak/options.h"

#include <charconv>

namespace soak {

namespace {

template <class T>
bool number(const std::string& s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up, so "12x" fails; an unsigned T also refuses "-1".
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

error::Error parseOptions(const std::vector<std::string>& args, Options& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each option takes a value, so this check comes before the name is looked at.
    if (i + 1 >= args.size()) return error::Error(a + ": a value must follow");
    const std::string& v = args[++i];
    bool ok = true;
    if (a == "--service") {
      out.service = v;
    } else if (a == "--minutes") {
      ok = number(v, out.minutes) && out.minutes > 0;
    } else if (a == "--mode") {
      if (v == "best-effort") out.modes = {Mode::bestEffort};
      else if (v == "at-least-once") out.modes = {Mode::atLeastOnce};
      else ok = false;
    } else if (a == "--seed") {
      ok = number(v, out.seed);
    } else if (a == "--rate") {
      ok = number(v, out.rate) && out.rate > 0;
    } else if (a == "--out") {
      out.out = v;
    } else if (a == "--work") {
      out.workDir = v;
    } else if (a == "--rss-bound-mib") {
      ok = number(v, out.rssBoundMib) && out.rssBoundMib > 0;
    } else {
      return error::Error("unknown option " + a);
    }
    if (!ok) return error::Error(a + ": bad value " + v);
  }
  // Checked after the loop so that the options may come in any order.
  if (out.service.empty()) return error::Error("--service is required");
  return {};
}

}  // namespace soak
