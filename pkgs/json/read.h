#pragma once

// Reading JSON texts. Each reader has its job:
// - this pull reader, over the bytes in place, for the two readings done
//   once per message: a message value's "msg" member and an index answer's
//   three members. It walks values with one container stack and no
//   recursion, hands the top-level members of an object to its caller and
//   steps over the rest, allocating only the strings the caller keeps.
// - nlohmann-json's DOM, where clarity matters more than speed: error
//   answers, documents in tests, and any index answer the quick reading
//   leaves to it.
// - nlohmann-json's SAX interface (see sax.h) for long texts of which
//   little is kept: _bulk answers of up to 1,000 items and librdkafka's
//   statistics. Chosen over simdjson (Debian 12 has 3.0.1): no further
//   dependency, no padded copy of each answer, and the same error texts as
//   the DOM.

#include <cstddef>
#include <string>
#include <string_view>

#include "pkgs/json/scan.h"

namespace json {

struct Cursor {
  std::string_view in;
  size_t pos = 0;

  // 0 at the end, which no rule accepts there either.
  unsigned char peek() const { return pos < in.size() ? static_cast<unsigned char>(in[pos]) : 0; }
  bool take(char ch) {
    if (pos < in.size() && in[pos] == ch) {
      ++pos;
      return true;
    }
    return false;
  }
  void space() {
    while (pos < in.size()) {
      const char ch = in[pos];
      if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') return;
      ++pos;
    }
  }
  bool literal(std::string_view word) {
    if (in.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }
  bool atEnd() const { return pos == in.size(); }
};

// Strings, from after the opening quote through the closing one.

// Resolves the escape at c.pos (its backslash) into r. A high surrogate
// escape directly followed by a low one gives their character; any other
// surrogate escape gives U+FFFD and the next escape is read on its own.
bool readEscape(Cursor& c, char32_t& r);

void appendUtf8(std::string& out, char32_t r);

// Decodes into out (cleared first); bytes outside valid UTF-8 become
// U+FFFD one by one.
bool readString(Cursor& c, std::string& out);

// Checks the escapes; every other byte but a control byte passes.
bool skipString(Cursor& c);

// A string of printable ASCII without escapes, as a view of its bytes;
// false on anything else, valid or not.
inline bool plainString(Cursor& c, std::string_view& out) {
  const size_t n = plainRun<kStopNonAscii>(c.in.substr(c.pos));
  if (c.pos + n == c.in.size() || c.in[c.pos + n] != '"') return false;
  out = c.in.substr(c.pos, n);
  c.pos += n + 1;
  return true;
}

// Numbers. They are inline, as strings and numbers are most of what the
// quick reading of answers steps over.

inline bool skipDigits(Cursor& c) {
  const size_t start = c.pos;
  while (c.pos < c.in.size() && c.in[c.pos] >= '0' && c.in[c.pos] <= '9') ++c.pos;
  return c.pos > start;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool skipNumber(Cursor& c) {
  c.take('-');
  if (!c.take('0')) {
    if (c.peek() < '1' || c.peek() > '9') return false;
    skipDigits(c);
  }
  if (c.take('.') && !skipDigits(c)) return false;
  if (c.take('e') || c.take('E')) {
    if (!c.take('+')) c.take('-');
    if (!skipDigits(c)) return false;
  }
  return true;
}

// -?(0|[1-9][0-9]{0,17})(\.[0-9]+)?: too short to overflow a double. An
// exponent is left unread, and nothing after a value accepts it.
inline bool skipShortNumber(Cursor& c) {
  c.take('-');
  const size_t start = c.pos;
  skipDigits(c);
  const size_t n = c.pos - start;
  if (n == 0 || n > 18 || (n > 1 && c.in[start] == '0')) return false;
  return !c.take('.') || skipDigits(c);
}

// How skipValue steps over strings (names too) and numbers: every valid
// text, or only what plainString and skipShortNumber take, where false
// means "not decided here".
struct Strict {
  static bool string(Cursor& c) { return skipString(c); }
  static bool number(Cursor& c) { return skipNumber(c); }
};
struct Plain {
  static bool string(Cursor& c) {
    std::string_view s;
    return plainString(c, s);
  }
  static bool number(Cursor& c) { return skipShortNumber(c); }
};

namespace walk {

enum class Start { Done, Opened, Bad };

// Reads a member name and the colon after it, up to the value.
template <class Rules>
bool nameAndColon(Cursor& c) {
  if (!c.take('"') || !Rules::string(c)) return false;
  c.space();
  if (!c.take(':')) return false;
  c.space();
  return true;
}

// Reads the value at c.pos, which is no container.
template <class Rules>
bool scalar(Cursor& c) {
  switch (c.peek()) {
    case '"': ++c.pos; return Rules::string(c);
    case 't': return c.literal("true");
    case 'f': return c.literal("false");
    case 'n': return c.literal("null");
    default: return Rules::number(c);
  }
}

// Reads the value at c.pos whole, or only the opening of a non-empty
// container, which goes onto open.
template <class Rules>
Start start(Cursor& c, std::string& open) {
  const unsigned char b = c.peek();
  if (b != '{' && b != '[') return scalar<Rules>(c) ? Start::Done : Start::Bad;
  ++c.pos;
  c.space();
  if (c.take(b == '{' ? '}' : ']')) return Start::Done;
  open.push_back(char(b));
  return b == '[' || nameAndColon<Rules>(c) ? Start::Opened : Start::Bad;
}

enum class Next { Value, Finished, Bad };

// After a value: closes the containers that end here, then steps over the
// comma (and member name) before the next value.
template <class Rules>
Next after(Cursor& c, std::string& open) {
  while (!open.empty()) {
    c.space();
    if (c.take(',')) {
      c.space();
      if (open.back() == '{' && !nameAndColon<Rules>(c)) return Next::Bad;
      return Next::Value;
    }
    if (!c.take(open.back() == '{' ? '}' : ']')) return Next::Bad;
    open.pop_back();
  }
  return Next::Finished;
}

}  // namespace walk

// Steps over the value at c.pos with everything nested in it. Depth costs
// memory, not stack.
template <class Rules>
bool skipValue(Cursor& c) {
  if (c.peek() != '{' && c.peek() != '[') return walk::scalar<Rules>(c);
  std::string open;  // '{' or '[' per container still open
  for (;;) {
    const walk::Start s = walk::start<Rules>(c, open);
    if (s == walk::Start::Bad) return false;
    if (s == walk::Start::Opened) continue;
    const walk::Next n = walk::after<Rules>(c, open);
    if (n != walk::Next::Value) return n == walk::Next::Finished;
  }
}

// Reads the object whose '{' is at c.pos, member by member, in order:
// m.name(c) reads each name from after its opening quote through the
// closing one, m.value(c) its value (skipValue for one it does not want).
// False as soon as either is, or the object is malformed.
template <class Members>
bool readObject(Cursor& c, Members& m) {
  ++c.pos;
  c.space();
  if (c.take('}')) return true;
  for (;;) {
    if (!c.take('"') || !m.name(c)) return false;
    c.space();
    if (!c.take(':')) return false;
    c.space();
    if (!m.value(c)) return false;
    c.space();
    if (c.take('}')) return true;
    if (!c.take(',')) return false;
    c.space();
  }
}

}  // namespace json
