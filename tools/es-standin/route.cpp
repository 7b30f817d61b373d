/*
 * Splits request targets into an endpoint and raw name parts, and offers the decoding steps for
 * those parts. Routing works on the still encoded path, so an encoded slash (%2F) inside an id
 * does not split it; decoding has to come afterwards. Routes and query values are views into the
 * target, which must outlive them.
 */
#include "tools/es-standin/route.h"

#include "pkgs/json/json.h"
#include "tools/es-standin/hex.h"

#include <cstdint>
#include <utility>

namespace tools {

// For example, "/logs/_doc/7?refresh=true" gives docWithId with index "logs" and id "7".
Route routeOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path == "/") return {Endpoint::root, {}};
  if (path.empty() || path.front() != '/') return {};
  path.remove_prefix(1);
  // The fixed names must be matched before the index rule below, which turns away a single segment
  // that starts with an underscore.
  if (path == "_bulk" || path == "_bulk/") return {Endpoint::bulk, {}};
  if (path == "_cluster/health" || path == "_cluster/health/") return {Endpoint::clusterHealth, {}};
  size_t slash = path.find('/');
  // "logs" and "logs/" both end up here and name the index itself.
  if (slash == std::string_view::npos || slash + 1 == path.size()) {
    std::string_view index = path.substr(0, slash);
    if (index.empty() || index.front() == '_') return {};
    return {Endpoint::index, index};
  }
  std::string_view index = path.substr(0, slash);
  std::string_view rest = path.substr(slash + 1);
  // Drops one trailing slash only: "_doc/" becomes "_doc", while "_doc//" becomes "_doc/", whose
  // id is empty, and so is unknown.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest == "_doc") return {Endpoint::indexDoc, index};
  if (rest == "_bulk") return {Endpoint::bulk, index};
  if (rest == "_count") return {Endpoint::count, index};
  if (rest == "_search") return {Endpoint::search, index};
  if (rest == "_refresh") return {Endpoint::refresh, index};
  for (auto [prefix, endpoint] : {std::pair{std::string_view("_doc/"), Endpoint::docWithId},
                                  std::pair{std::string_view("_create/"), Endpoint::createWithId}}) {
    if (!rest.starts_with(prefix)) continue;
    std::string_view id = rest.substr(prefix.size());
    if (id.empty() || id.find('/') != std::string_view::npos) return {};
    return {endpoint, index, id};
  }
  return {};
}

// The first match wins: in "?a=1&a=2", a is "1". A name without "=" is present with an empty
// value, unlike an absent one. Names are compared without decoding.
std::optional<std::string_view> queryParameter(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// On false, out keeps what was decoded so far: "%41%2" leaves "A".
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void replaceInvalidUtf8(std::string& s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return;
  std::string out;
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t n = json::utf8SequenceLength(rest);
    // Skips one byte at a time, so two stray bytes become two replacement characters of three
    // bytes each.
    if (n == 0) {
      out.append("\xef\xbf\xbd");
      n = 1;
    } else {
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  // Moved only now, because rest is a view into s during the loop.
  s = std::move(out);
}

}  // namespace tools
