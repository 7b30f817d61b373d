/*
 * Builds message keys and values from sequence numbers and parses them back, the parsers accepting
 * only a text they can use up whole and returning nullopt otherwise. A change to the wording on
 * the writing side needs the same change in readStamp or readKey.
 */
#include "tools/soak/layout.h"

#include <charconv>

namespace soak {

namespace {

template <class T>
bool number(std::string_view& s, T& out) {
  // Takes a number off the front and leaves the rest: "12 1765" gives 12 and leaves " 1765"; on
  // failure s is untouched.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(size_t(end - s.data()));
  return true;
}

}  // namespace

Layout defaultLayout() {
  Layout l;
  l.partitions = {{"app", 0}, {"app", 1}, {"app", 2}, {"web", 0}, {"web", 1}};
  return l;
}

std::string messageValue(const Layout& layout, uint64_t seq, int64_t atMs) {
  const bool bad = layout.poison(seq);
  // In the raw literals the backslashes reach the JSON as escapes, so the parsed detail holds real
  // quotes and a tab.
  return std::string(R"({"msg":")") + (bad ? "POISON " : "soak ") + std::to_string(seq) + " " +
         std::to_string(atMs) + R"(","level":")" + (bad ? "error" : "info") +
         R"(","service":"checkout","detail":"order accepted, \"quoted\" text and a tab\t"})";
}

std::string messageKey(uint64_t seq) { return "k" + std::to_string(seq); }

std::optional<Stamp> readStamp(std::string_view msg) {
  Stamp s;
  if (msg.starts_with("soak ")) {
    msg.remove_prefix(5);
  } else if (msg.starts_with("POISON ")) {
    msg.remove_prefix(7);
    s.poison = true;
  } else {
    return std::nullopt;
  }
  if (!number(msg, s.seq) || !msg.starts_with(' ')) return std::nullopt;
  msg.remove_prefix(1);
  if (!number(msg, s.atMs) || !msg.empty()) return std::nullopt;
  return s;
}

std::optional<uint64_t> readKey(std::string_view key) {
  uint64_t seq;
  if (!key.starts_with('k')) return std::nullopt;
  key.remove_prefix(1);
  if (!number(key, seq) || !key.empty()) return std::nullopt;
  return seq;
}

}  // namespace soak
