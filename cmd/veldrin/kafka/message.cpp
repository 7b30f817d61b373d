#include "cmd/veldrin/kafka/message.h"

#include <chrono>
#include <utility>

#include "pkgs/json/json.h"
#include "pkgs/json/scan.h"
#include "pkgs/time/format.h"

namespace kafka {
namespace {

// The decoder behaves like a standard JSON decoder filling a record with one
// string field: the whole text must be valid, only the top-level object's
// members count, and a syntax error anywhere discards what was read. It is
// one pass with no recursion, so depth costs memory, not stack.

struct Cursor {
  std::string_view in;
  size_t pos = 0;

  // 0 at the end, which no rule accepts there either.
  unsigned char peek() const { return pos < in.size() ? static_cast<unsigned char>(in[pos]) : 0; }
};

bool consume(Cursor& c, char ch) {
  if (c.pos < c.in.size() && c.in[c.pos] == ch) {
    ++c.pos;
    return true;
  }
  return false;
}

void skipSpace(Cursor& c) {
  while (c.pos < c.in.size()) {
    char ch = c.in[c.pos];
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') return;
    ++c.pos;
  }
}

// Value of the four hex digits at p, or -1.
int32_t hex4(std::string_view in, size_t p) {
  if (in.size() < 4 || p > in.size() - 4) return -1;
  int32_t v = 0;
  for (size_t k = p; k < p + 4; ++k) {
    char ch = in[k];
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

// Resolves the escape at c.pos (its backslash). A high surrogate escape
// directly followed by a low one gives their character; every other
// surrogate escape gives U+FFFD and the next escape is read on its own.
bool readEscape(Cursor& c, char32_t& r) {
  if (c.pos + 1 >= c.in.size()) return false;
  char e = c.in[c.pos + 1];
  c.pos += 2;
  switch (e) {
    case '"': case '\\': case '/': r = char32_t(e); return true;
    case 'b': r = '\b'; return true;
    case 'f': r = '\f'; return true;
    case 'n': r = '\n'; return true;
    case 'r': r = '\r'; return true;
    case 't': r = '\t'; return true;
    case 'u': break;
    default: return false;
  }
  int32_t u = hex4(c.in, c.pos);
  if (u < 0) return false;
  c.pos += 4;
  r = char32_t(u);
  if (u < 0xD800 || u > 0xDFFF) return true;
  if (u < 0xDC00 && c.pos + 1 < c.in.size() && c.in[c.pos] == '\\' && c.in[c.pos + 1] == 'u') {
    int32_t low = hex4(c.in, c.pos + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      r = char32_t(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      c.pos += 6;
      return true;
    }
  }
  r = 0xFFFD;
  return true;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

// Decodes a string whose opening quote is already read into out. Bytes that
// are not valid UTF-8 become U+FFFD one by one.
bool readStringBody(Cursor& c, std::string& out) {
  const std::string_view in = c.in;
  out.clear();
  for (;;) {
    size_t run = json::plainRun<json::kStopNonAscii>(in.substr(c.pos));
    out.append(in.data() + c.pos, run);
    c.pos += run;
    unsigned char b = c.peek();
    if (b == '"') {
      ++c.pos;
      return true;
    }
    if (b < 0x20) return false;  // a control byte, or the text ended
    if (b == '\\') {
      char32_t r;
      if (!readEscape(c, r)) return false;
      appendUtf8(out, r);
      continue;
    }
    size_t n = json::utf8SequenceLength(in.substr(c.pos));
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      n = 1;
    } else {
      out.append(in.data() + c.pos, n);
    }
    c.pos += n;
  }
}

// Checks a string whose opening quote is already read.
bool skipStringBody(Cursor& c) {
  for (;;) {
    // Every byte but a quote, a backslash or a control byte is stepped
    // over here, valid UTF-8 or not.
    c.pos += json::plainRun<0>(c.in.substr(c.pos));
    unsigned char b = c.peek();
    if (b == '"') {
      ++c.pos;
      return true;
    }
    if (b != '\\') return false;  // a control byte, or the text ended
    char32_t r;
    if (!readEscape(c, r)) return false;
  }
}

// Whether r equals the lower-case ASCII letter under simple case folding,
// where U+017F LATIN SMALL LETTER LONG S folds to s.
bool foldsTo(char32_t r, char lower) {
  if (r == char32_t(lower) || r == char32_t(lower - 'a' + 'A')) return true;
  return lower == 's' && r == 0x17F;
}

// Reads a member name whose opening quote is already read; isMsg tells
// whether it folds to "msg". Escapes count as the characters they stand for.
bool readName(Cursor& c, bool& isMsg) {
  static constexpr char kMsg[] = "msg";
  isMsg = false;
  for (size_t n = 0;; ++n) {
    unsigned char b = c.peek();
    if (b == '"') {
      ++c.pos;
      isMsg = n == 3;
      return true;
    }
    if (n == 3) return skipStringBody(c);
    char32_t r;
    if (b == '\\') {
      if (!readEscape(c, r)) return false;
    } else if (b < 0x20) {
      return false;  // a control byte, or the text ended
    } else if (b == 0xC5 && c.pos + 1 < c.in.size() && static_cast<unsigned char>(c.in[c.pos + 1]) == 0xBF) {
      r = 0x17F;
      c.pos += 2;
    } else {
      r = b;  // no other non-ASCII character folds to m, s or g
      ++c.pos;
    }
    if (!foldsTo(r, kMsg[n])) return skipStringBody(c);
  }
}

bool skipDigits(Cursor& c) {
  size_t start = c.pos;
  while (c.pos < c.in.size() && c.in[c.pos] >= '0' && c.in[c.pos] <= '9') ++c.pos;
  return c.pos > start;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool skipNumber(Cursor& c) {
  consume(c, '-');
  if (!consume(c, '0')) {
    if (c.peek() < '1' || c.peek() > '9') return false;
    skipDigits(c);
  }
  if (consume(c, '.') && !skipDigits(c)) return false;
  if (consume(c, 'e') || consume(c, 'E')) {
    if (!consume(c, '+')) consume(c, '-');
    if (!skipDigits(c)) return false;
  }
  return true;
}

bool skipLiteral(Cursor& c, std::string_view word) {
  if (c.in.substr(c.pos, word.size()) != word) return false;
  c.pos += word.size();
  return true;
}

// Checks a member name and the colon after it, up to the value.
bool skipNameAndColon(Cursor& c) {
  if (!consume(c, '"') || !skipStringBody(c)) return false;
  skipSpace(c);
  if (!consume(c, ':')) return false;
  skipSpace(c);
  return true;
}

enum class Start { Done, Opened, Bad };

// Reads the value at c.pos whole, or only the opening of a non-empty
// container, which goes onto open.
Start startValue(Cursor& c, std::string& open) {
  bool ok;
  switch (c.peek()) {
    case '{':
      ++c.pos;
      skipSpace(c);
      if (consume(c, '}')) return Start::Done;
      open.push_back('{');
      return skipNameAndColon(c) ? Start::Opened : Start::Bad;
    case '[':
      ++c.pos;
      skipSpace(c);
      if (consume(c, ']')) return Start::Done;
      open.push_back('[');
      return Start::Opened;
    case '"': ++c.pos; ok = skipStringBody(c); break;
    case 't': ok = skipLiteral(c, "true"); break;
    case 'f': ok = skipLiteral(c, "false"); break;
    case 'n': ok = skipLiteral(c, "null"); break;
    default: ok = skipNumber(c); break;
  }
  return ok ? Start::Done : Start::Bad;
}

enum class Next { Value, Finished, Bad };

// After a value: closes the containers that end here, then steps over the
// comma (and member name) before the next value.
Next afterValue(Cursor& c, std::string& open) {
  while (!open.empty()) {
    skipSpace(c);
    if (consume(c, ',')) {
      skipSpace(c);
      if (open.back() == '{' && !skipNameAndColon(c)) return Next::Bad;
      return Next::Value;
    }
    if (!consume(c, open.back() == '{' ? '}' : ']')) return Next::Bad;
    open.pop_back();
  }
  return Next::Finished;
}

// Checks one value at c.pos with everything nested in it.
bool skipValue(Cursor& c) {
  std::string open;  // '{' or '[' per container still open
  for (;;) {
    Start s = startValue(c, open);
    if (s == Start::Bad) return false;
    if (s == Start::Opened) continue;
    Next n = afterValue(c, open);
    if (n != Next::Value) return n == Next::Finished;
  }
}

// Reads the top-level object at c.pos, applying its "msg" members in order.
bool readObject(Cursor& c, Message& m) {
  ++c.pos;
  skipSpace(c);
  if (consume(c, '}')) return true;
  for (;;) {
    bool isMsg;
    if (!consume(c, '"') || !readName(c, isMsg)) return false;
    skipSpace(c);
    if (!consume(c, ':')) return false;
    skipSpace(c);
    if (isMsg && consume(c, '"')) {
      if (!readStringBody(c, m.Msg)) return false;
    } else if (!skipValue(c)) {  // null and other kinds leave Msg as it is
      return false;
    }
    skipSpace(c);
    if (consume(c, '}')) return true;
    if (!consume(c, ',')) return false;
    skipSpace(c);
  }
}

}  // namespace

std::string extractMessage(std::string_view byteStr) {
  Message message;
  Cursor c{byteStr};
  skipSpace(c);
  bool ok = c.peek() == '{' ? readObject(c, message) : skipValue(c);
  skipSpace(c);
  if (!ok || c.pos != byteStr.size()) return {};
  return std::move(message.Msg);
}

Timestamp timestampFromMillis(int64_t millis) {
  if (millis < 0) return {};
  // Past 2262 the clock's nanoseconds overflow; such stamps print as its end.
  constexpr int64_t kMax = std::chrono::duration_cast<std::chrono::milliseconds>(timefmt::Time::duration::max()).count();
  if (millis > kMax) return {timefmt::Time::max(), false};
  return {timefmt::Time(std::chrono::milliseconds(millis)), false};
}

void appendValue(std::string& out, const Timestamp& ts) {
  if (ts.zero) out.append("0001-01-01 00:00:00 +0000 UTC");
  else timefmt::appendTimeText(out, ts.t);
}

}  // namespace kafka
