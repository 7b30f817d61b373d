/*
 * Finds, splits and interprets the head of an HTTP/1.x request without copying its text.
 * headLength tells when the head is complete, parseHead fills a RequestHead from those bytes, and
 * framingOf, expectsContinue and keepsAlive then read that result to settle how the body ends and
 * what becomes of the connection. Names and tokens are compared without case through
 * equalsIgnoreCase, whereas the method and version must match exactly.
 */
#include "tools/es-standin/http_head.h"

#include <charconv>

namespace tools {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is no token, which refuses a header line that starts with a colon and a request
// line that starts with a space.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at the first two spaces only, so a surplus one causes a refusal: "GET /a b HTTP/1.1"
// leaves "b HTTP/1.1" as the version, and two spaces after the method leave an empty target. On
// false, out may be partly filled.
bool parseRequestLine(std::string_view line, RequestHead& out) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(out.method) || out.target.empty()) return false;
  if (version == "HTTP/1.1") {
    out.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    out.minorVersion = 0;
  } else {
    return false;
  }
  return true;
}

// Calls f on each comma-separated element of a header value, trimmed.
template <typename F>
void forEachToken(std::string_view list, F f) {
  // Empty elements inside the list are passed on as empty views, so f must cope with them: "a,,b"
  // gives three calls. A trailing comma adds none.
  while (!list.empty()) {
    size_t comma = list.find(',');
    f(trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Looks through every header of that name, since a list may be spread over several lines;
// findHeader would stop at the first.
bool headerHasToken(const RequestHead& head, std::string_view name, std::string_view token) {
  bool found = false;
  for (const Header& h : head.headers) {
    if (!equalsIgnoreCase(h.name, name)) continue;
    forEachToken(h.value, [&](std::string_view t) { found = found || equalsIgnoreCase(t, token); });
  }
  return found;
}

}  // namespace

Method methodOf(std::string_view name) {
  if (name == "HEAD") return Method::head;
  if (name == "GET") return Method::get;
  if (name == "POST") return Method::post;
  if (name == "PUT") return Method::put;
  if (name == "DELETE") return Method::del;
  return Method::other;
}

// The four bytes of the terminator are included: "GET / HTTP/1.1" and its blank line give 14 + 4 =
// 18. A real head is thus never 0 long, which leaves 0 free to mean incomplete.
size_t headLength(std::string_view received) {
  size_t end = received.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

// The views in out last only as long as the bytes under them. InBuffer::fill may move or
// reallocate its bytes, so a head parsed from pending() must not be used after another fill.
bool parseHead(std::string_view head, RequestHead& out) {
  out.headers.clear();
  size_t eol = head.find(kCrlf);
  if (eol == std::string_view::npos || !parseRequestLine(head.substr(0, eol), out)) return false;
  head.remove_prefix(eol + 2);
  while (true) {
    eol = head.find(kCrlf);
    if (eol == std::string_view::npos) return false;
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    // The blank line is the only successful way out; text that ends before it is refused above.
    if (line.empty()) return true;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return false;  // also refuses obsolete line folding
    out.headers.push_back({name, trim(line.substr(colon + 1))});
  }
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> findHeader(const RequestHead& head, std::string_view name) {
  for (const Header& h : head.headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Goes through all headers before deciding, because codings may be spread over several lines and
// lengths may contradict each other.
Framing framingOf(const RequestHead& head) {
  Framing f;
  bool sawEncoding = false, lastIsChunked = false;
  for (const Header& h : head.headers) {
    if (equalsIgnoreCase(h.name, "Transfer-Encoding")) {
      sawEncoding = true;
      forEachToken(h.value, [&](std::string_view t) {
        // Each coding overwrites the last, so only the final one counts: "gzip, chunked" is
        // chunked, "chunked, gzip" ends up invalid.
        if (!t.empty()) lastIsChunked = equalsIgnoreCase(t, "chunked");
      });
    } else if (equalsIgnoreCase(h.name, "Content-Length")) {
      std::uint64_t n = 0;
      const char* end = h.value.data() + h.value.size();
      auto [ptr, ec] = std::from_chars(h.value.data(), end, n);
      // from_chars takes no plus sign or leading blank and reports overflow; the test against end
      // also refuses "12x" and "5, 5".
      if (h.value.empty() || ec != std::errc() || ptr != end) return {Framing::Kind::invalid, 0};
      // Repeating the same length is accepted, but 5 followed by 6 is invalid.
      if (f.kind == Framing::Kind::length && f.length != n) return {Framing::Kind::invalid, 0};
      f = {Framing::Kind::length, n};
    }
  }
  // Chunked overrides a valid length only: a malformed or contradictory Content-Length has already
  // returned invalid.
  if (sawEncoding) {
    // Any other final coding leaves the body without an end we could find.
    return lastIsChunked ? Framing{Framing::Kind::chunked, 0} : Framing{Framing::Kind::invalid, 0};
  }
  return f;
}

bool expectsContinue(const RequestHead& head) {
  auto v = findHeader(head, "Expect");
  // An HTTP/1.0 client's expectation is ignored, as that version has no interim answers.
  return head.minorVersion == 1 && v && equalsIgnoreCase(*v, "100-continue");
}

bool keepsAlive(const RequestHead& head) {
  // If a client sends both tokens, keep-alive wins for HTTP/1.0 and close wins for HTTP/1.1.
  if (head.minorVersion == 0) return headerHasToken(head, "Connection", "keep-alive");
  return !headerHasToken(head, "Connection", "close");
}

}  // namespace tools
