#pragma once

// The head of an HTTP/1.x request, parsed in place: every view points into
// the text handed to parseHead.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tools {

enum class Method { head, get, post, put, del, other };

Method methodOf(std::string_view name);

struct Header {
  std::string_view name;
  std::string_view value;
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minorVersion = 1;  // the x of HTTP/1.x
  std::vector<Header> headers;
};

// Length of the head up to and including the blank line that ends it, or 0
// while that line has not arrived.
size_t headLength(std::string_view received);

// Fills out from a complete head; false when it is not a valid HTTP/1.x
// request head. out.headers keeps its capacity between calls.
bool parseHead(std::string_view head, RequestHead& out);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The first value of the named header (names compared without case).
std::optional<std::string_view> findHeader(const RequestHead& head, std::string_view name);

struct Framing {
  enum class Kind { none, length, chunked, invalid };
  Kind kind = Kind::none;
  std::uint64_t length = 0;  // for Kind::length
};

// How the body is delimited: Transfer-Encoding chunked wins over
// Content-Length; a malformed or contradictory length is invalid.
Framing framingOf(const RequestHead& head);

// Whether the client waits for "100 Continue" before sending its body.
bool expectsContinue(const RequestHead& head);

// Whether the connection stays open after the answer: HTTP/1.1 unless the
// client says close, HTTP/1.0 only when it asks for keep-alive.
bool keepsAlive(const RequestHead& head);

}  // namespace tools
