/*
 * Takes credentials out of an Authorization header value. Both readers split it at the first space
 * and compare the scheme without regard to case; Basic then goes through the base64 decoder and is
 * split at a colon, while an API key is returned undecoded.
 */
#include "tools/es-standin/auth.h"

#include "tools/es-standin/http_head.h"

namespace tools {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool base64Decode(std::string_view in, std::string& out) {
  out.clear();
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // A single left-over character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = base64Value(c);
    if (v < 0) return false;
    // Fewer than 8 bits are pending before each step, so the mask drops only bits already written.
    // "YTpi" writes a byte at its second, third and fourth characters, giving "a:b".
    acc = ((acc << 6) | unsigned(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return true;
}

std::optional<Credentials> basicCredentials(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  std::string_view v = *authorization;
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos || !equalsIgnoreCase(v.substr(0, sp), "Basic")) return std::nullopt;
  std::string decoded;
  if (!base64Decode(v.substr(sp + 1), decoded)) return std::nullopt;
  // The first colon separates, so a password may contain more: "a:b:c" is user "a" with password
  // "b:c".
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

std::optional<std::string_view> apiKeyOf(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  std::string_view v = *authorization;
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos || !equalsIgnoreCase(v.substr(0, sp), "ApiKey")) return std::nullopt;
  // The view points into the caller's header text and is valid only as long as that is.
  return v.substr(sp + 1);
}

}  // namespace tools
