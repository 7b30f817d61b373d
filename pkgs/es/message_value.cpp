#include "pkgs/es/document.h"

#include "pkgs/json/read.h"

namespace es {
namespace {

// The decoder behaves like a standard JSON decoder filling a record with one
// string field: the whole text must be valid, only the top-level object's
// members count, and a syntax error anywhere discards what was read.

// Whether r equals the lower-case ASCII letter under simple case folding,
// where U+017F LATIN SMALL LETTER LONG S folds to s.
bool foldsTo(char32_t r, char lower) {
  if (r == char32_t(lower) || r == char32_t(lower - 'a' + 'A')) return true;
  return lower == 's' && r == 0x17F;
}

// Reads a member name whose opening quote is already read; isMsg tells
// whether it folds to "msg". Escapes count as the characters they stand for.
bool readName(json::Cursor& c, bool& isMsg) {
  static constexpr char kMsg[] = "msg";
  isMsg = false;
  for (size_t n = 0;; ++n) {
    unsigned char b = c.peek();
    if (b == '"') {
      ++c.pos;
      isMsg = n == 3;
      return true;
    }
    if (n == 3) return json::skipString(c);
    char32_t r;
    if (b == '\\') {
      if (!json::readEscape(c, r)) return false;
    } else if (b < 0x20) {
      return false;  // a control byte, or the text ended
    } else if (b == 0xC5 && c.pos + 1 < c.in.size() && static_cast<unsigned char>(c.in[c.pos + 1]) == 0xBF) {
      r = 0x17F;
      c.pos += 2;
    } else {
      r = b;  // no other non-ASCII character folds to m, s or g
      ++c.pos;
    }
    if (!foldsTo(r, kMsg[n])) return json::skipString(c);
  }
}

// The top-level object's members, applied in order: each "msg" string
// replaces the one before; null and other kinds leave msg as it is.
struct Members {
  std::string& msg;
  bool isMsg = false;

  bool name(json::Cursor& c) { return readName(c, isMsg); }
  bool value(json::Cursor& c) {
    if (isMsg && c.take('"')) return json::readString(c, msg);
    return json::skipValue<json::Strict>(c);
  }
};

}  // namespace

std::string extractMessage(std::string_view byteStr) {
  std::string msg;
  Members members{msg};
  json::Cursor c{byteStr};
  c.space();
  bool ok = c.peek() == '{' ? json::readObject(c, members) : json::skipValue<json::Strict>(c);
  c.space();
  if (!ok || !c.atEnd()) return {};
  return msg;
}

}  // namespace es
