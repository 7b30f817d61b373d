/*
 * Takes node addresses from configuration text to the parts a request needs, and to the masked
 * form that texts show. Lists are split on the raw text, and each node is then parsed by libcurl's
 * URL API. parseNode expects a scheme, so withScheme has to come before it, and applyCredentials
 * has to come after it, because parsing overwrites the user and password. Masking works on raw
 * text too, so it also serves addresses that do not parse. The proxy choice and the path escaping
 * stand apart and share no state with the rest.
 */
#include "pkgs/es/url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "pkgs/text/ascii.h"
#include "pkgs/text/format.h"
#include "pkgs/text/secret.h"

namespace es {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// The percent-decoded part, so "p%40ss" comes back as "p@ss". A missing part and an empty one both
// give "".
std::string part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, CURLU_URLDECODE) != CURLUE_OK) return "";
  CurlString s(raw);
  return s.get();
}

bool loopback(std::string_view host) {
  // An IPv6 host may come in brackets: "[::1]" is compared as "::1".
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.substr(0, 4) == "127.";
}

// An upper-case variable that is set but empty counts as unset. The view points into the
// environment, so it must be used before that changes.
std::string_view env(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lowerName);
  return v ? v : "";
}

// prefix must be in lower case already, since only s is lowered.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::lower(s.substr(0, prefix.size())) == prefix;
}

// The pieces between the commas that separate nodes, blanks dropped.
std::vector<std::string_view> pieces(std::string_view address) {
  std::vector<std::string_view> out;
  size_t from = 0;
  // Runs one step past the end so that the last piece is pushed by the same code. An empty address
  // therefore gives one empty piece, never none.
  for (size_t i = 0; i <= address.size(); ++i) {
    if (i < address.size()) {
      if (address[i] != ',') continue;
      const size_t at = address.find('@', i), slash = address.find('/', i);
      if (at != std::string_view::npos && at < slash) continue;  // in user information
    }
    std::string_view p = address.substr(from, i - from);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
    out.push_back(p);
    from = i + 1;
  }
  return out;
}

}  // namespace

std::string withScheme(std::string_view address) {
  if (startsWithNoCase(address, "http://") || startsWithNoCase(address, "https://")) return std::string(address);
  return "http://" + std::string(address);
}

error::Error splitAddress(std::string_view address, std::vector<std::string>& out) {
  std::vector<std::string_view> ps = pieces(address);
  out.clear();
  if (ps.size() == 1) {
    out.emplace_back(address);
    return {};
  }
  for (size_t i = 0; i < ps.size(); ++i) {
    // "h1,,h2" fails as node 2 of 3, and "h1," as node 2 of 2. On failure out holds the nodes
    // before the empty one.
    if (ps[i].empty())
      return error::Error(
          text::format("invalid es setting address \"%s\": node %v of %v is empty; separate nodes by one comma",
                       shownAddress(address), i + 1, ps.size()));
    out.emplace_back(ps[i]);
  }
  return {};
}

std::string shownAddress(std::string_view address) {
  std::vector<std::string_view> ps = pieces(address);
  if (ps.size() == 1) return redact(withScheme(address));
  std::string out;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!ps[i].empty()) out.append(redact(withScheme(ps[i])));
  }
  return out;
}

bool usesTls(std::string_view address) { return startsWithNoCase(address, "https://"); }

error::Error parseNode(const std::string& url, Node& out) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return error::Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return error::Error(text::format("parse \"%s\": %s", redact(url), curl_url_strerror(rc)));

  char* rawPath = nullptr;
  // Read without decoding, so that an escape such as "%2F" goes back into the URL as it was.
  curl_url_get(u.get(), CURLUPART_PATH, &rawPath, 0);
  std::string path = rawPath ? CurlString(rawPath).get() : "";
  while (!path.empty() && path.back() == '/') path.pop_back();
  curl_url_set(u.get(), CURLUPART_PATH, path.empty() ? "/" : path.c_str(), 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);

  auto whole = [&](std::string& into) -> error::Error {
    char* raw = nullptr;
    if (CURLUcode e = curl_url_get(u.get(), CURLUPART_URL, &raw, 0); e != CURLUE_OK)
      return error::Error(text::format("parse \"%s\": %s", redact(url), curl_url_strerror(e)));
    into = CurlString(raw).get();
    // The URL API writes an empty path as "/"; the node URL has none.
    if (path.empty() && !into.empty() && into.back() == '/') into.pop_back();
    return {};
  };
  if (error::Error err = whole(out.url)) return err;
  out.user = part(u.get(), CURLUPART_USER);
  out.password = part(u.get(), CURLUPART_PASSWORD);
  out.host = part(u.get(), CURLUPART_HOST);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  return whole(out.base);
}

void applyCredentials(const Credentials& c, Node& node) {
  if (!c.user.empty()) node.user = c.user;
  if (!c.password.empty()) node.password = c.password;
  // Assigned even when empty, unlike the two above: parseNode takes no key from the address, so
  // there is none to preserve.
  node.apiKey = c.apiKey;
}

// Only the shape is trusted, not a parse: an address the URL parser would
// read otherwise (a scheme without its colon, a "/" in the password, two
// "@") still has everything from its first ":" after "//" to its last "@"
// masked, or everything before that "@" when no ":" comes first: a user
// alone is a token. A raw "@" in a request path cannot occur: names are
// escaped.
std::string redact(std::string_view text) {
  using text::kMask;
  size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  const size_t start = slashes + 2;
  std::string out;
  if (size_t at = text.rfind('@'); at != std::string_view::npos && at >= start) {
    size_t colon = text.find(':', start);
    out.append(text.substr(0, colon < at ? colon + 1 : start)).append(kMask).append(text.substr(at));
    return out;
  }
  // Without an "@", a password cut short (a "#" or ";" in the configuration
  // starts a comment) reads as a port: a port that is no port is masked,
  // and all that follows it, since the password may hold a "/".
  size_t from = start;
  // The colons inside an IPv6 address are no port delimiter, so the search starts at the closing
  // bracket.
  if (text.substr(start).starts_with('['))
    if (size_t close = text.find(']', start); close != std::string_view::npos) from = close;
  size_t colon = text.find(':', from);
  size_t end = text.find_first_of("/?#", from);
  // A colon beyond the first "/", "?" or "#" belongs to the path or what follows it, not to a
  // port.
  if (colon == std::string_view::npos || colon > end) return std::string(text);
  std::string_view port = text.substr(colon + 1, end == std::string_view::npos ? end : end - colon - 1);
  // The length and digit tests come first because std::stoi throws on text that is no number or
  // too large. An empty port passes as one.
  bool number = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos &&
                (port.empty() || std::stoi(std::string(port)) <= 65535);
  if (number) return std::string(text);
  out.append(text.substr(0, colon + 1)).append(kMask);
  return out;
}

std::string proxyFor(std::string_view host, std::string_view httpProxy, std::string_view noProxy) {
  if (httpProxy.empty() || loopback(host)) return "";
  const std::string h = text::lower(host);
  size_t i = 0;
  while (i <= noProxy.size()) {
    size_t comma = noProxy.find(',', i);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = text::lower(noProxy.substr(i, comma - i));
    i = comma + 1;
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return "";
    // Only an entry with a single colon loses its tail: "es.local:9200" becomes "es.local", while
    // an IPv6 address such as "::1" stays whole.
    if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon)
      entry.resize(colon);  // host:port entries match the host
    if (entry.front() == '.') entry.erase(0, 1);
    // Matches the host itself or a subdomain. The character before the suffix must be a dot, so
    // "example.com" covers "es.example.com" but not "myexample.com".
    if (h == entry || (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
                       h[h.size() - entry.size() - 1] == '.'))
      return "";
  }
  return std::string(httpProxy);
}

std::string proxyFromEnvironment(std::string_view host, bool https) {
  std::string_view proxy = https ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  return proxyFor(host, proxy, env("NO_PROXY", "no_proxy"));
}

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, since a negative char would index outside kHex for bytes above 0x7F. "a/b" becomes
  // "a%2Fb".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string pipelineQuery(std::string_view pipeline) {
  if (pipeline.empty()) return {};
  // Escaping also keeps a "&" or "#" in the name from ending the parameter.
  return "?pipeline=" + escapePathSegment(pipeline);
}

}  // namespace es
