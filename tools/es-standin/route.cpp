#include "tools/es-standin/route.h"

#include <cstdint>

namespace tools {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the start of s, 0 when none.
size_t utf8Length(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  size_t n;
  std::uint32_t least;
  if ((c & 0xe0) == 0xc0) {
    n = 2, least = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, least = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, least = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  std::uint32_t cp = c & (0x7fu >> n);
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3fu);
  }
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

Route routeOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path == "/") return {Endpoint::root, {}};
  if (path.empty() || path.front() != '/') return {};
  path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view index = path.substr(0, slash);
  std::string_view rest = path.substr(slash + 1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest == "_doc") return {Endpoint::indexDoc, index};
  if (rest == "_count") return {Endpoint::count, index};
  if (rest == "_search") return {Endpoint::search, index};
  return {};
}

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
    size_t n = utf8Length(rest);
    if (n == 0) {
      out.append("\xef\xbf\xbd");
      n = 1;
    } else {
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  s = std::move(out);
}

}  // namespace tools
