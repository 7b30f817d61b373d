/*
 * Decodes or steps over the contents of a JSON string, through a Cursor that stands just past the
 * opening quote. Both string readers jump over plain bytes with plainRun, settle the byte that
 * stopped it and share readEscape, so they accept the same escapes. Only readString builds text,
 * through appendUtf8 and utf8SequenceLength. On false the cursor is not rewound.
 */
#include "pkgs/json/read.h"

#include <cstdint>

#include "pkgs/json/json.h"

namespace json {
namespace {

// Value of the four hex digits at p, or -1.
int32_t hex4(std::string_view in, size_t p) {
  // Testing the size first keeps in.size() - 4 from wrapping round on a text under four bytes.
  if (in.size() < 4 || p > in.size() - 4) return -1;
  int32_t v = 0;
  for (size_t k = p; k < p + 4; ++k) {
    const char ch = in[k];
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

bool readEscape(Cursor& c, char32_t& r) {
  if (c.pos + 1 >= c.in.size()) return false;
  const char e = c.in[c.pos + 1];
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
  const int32_t u = hex4(c.in, c.pos);
  if (u < 0) return false;
  c.pos += 4;
  r = char32_t(u);
  if (u < 0xD800 || u > 0xDFFF) return true;
  if (u < 0xDC00 && c.pos + 1 < c.in.size() && c.in[c.pos] == '\\' && c.in[c.pos + 1] == 'u') {
    const int32_t low = hex4(c.in, c.pos + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      r = char32_t(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      c.pos += 6;
      return true;
    }
  }
  r = 0xFFFD;
  return true;
}

// Uses the shortest form that holds r: U+00E9 becomes C3 A9. The range is not checked here;
// readEscape yields at most U+10FFFF and no surrogates.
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

// On false, out keeps what was decoded up to the bad byte.
bool readString(Cursor& c, std::string& out) {
  const std::string_view in = c.in;
  out.clear();
  for (;;) {
    const size_t run = plainRun<kStopNonAscii>(in.substr(c.pos));
    out.append(in.data() + c.pos, run);
    c.pos += run;
    const unsigned char b = c.peek();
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
    size_t n = utf8SequenceLength(in.substr(c.pos));
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      n = 1;
    } else {
      out.append(in.data() + c.pos, n);
    }
    c.pos += n;
  }
}

bool skipString(Cursor& c) {
  for (;;) {
    // Every byte but a quote, a backslash or a control byte is stepped
    // over here, valid UTF-8 or not.
    c.pos += plainRun<0>(c.in.substr(c.pos));
    const unsigned char b = c.peek();
    if (b == '"') {
      ++c.pos;
      return true;
    }
    if (b != '\\') return false;  // a control byte, or the text ended
    char32_t r;
    if (!readEscape(c, r)) return false;
  }
}

}  // namespace json
