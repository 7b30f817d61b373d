// libFuzzer target: any bytes through extractMessage, checked three ways.
// 1. The result is valid UTF-8 and survives being encoded into a fresh
//    {"msg":...} object and extracted again.
// 2. On texts that nlohmann-json accepts (reading numbers beyond the double
//    range as 0), the result equals the last string among the top-level
//    members named "msg" in any case, as its parser sees them.
// 3. nlohmann-json rejects invalid UTF-8 and lone surrogate escapes, which
//    extractMessage replaces; with those neutralised (same length, same
//    syntax) the two parsers must agree: a rejected text gives nothing, an
//    accepted one the same text, and it is accepted nested in an object.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkgs/es/document.h"
#include "pkgs/json/json.h"
#include "pkgs/json/sax.h"

namespace {

using Json = nlohmann::json;

// Names folding to "msg" under simple case folding: ASCII case, and U+017F
// for s. Written apart from the decoder on purpose.
bool namedMsg(std::string name) {
  for (size_t p; (p = name.find("\xC5\xBF")) != std::string::npos;) name.replace(p, 2, "s");
  if (name.size() != 3) return false;
  for (char& ch : name) ch = char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return name == "msg";
}

// The last string value of a top-level "msg" member.
struct Expected : json::Sax {
  size_t depth = 0;
  bool pending = false;  // the next value belongs to a top-level "msg" member
  std::string msg;
  std::string overflow;  // a number too large for a double, which stopped the parse
  size_t overflowEnd = 0;

  bool scalar() {
    pending = false;
    return true;
  }
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (pending) msg = s;
    return scalar();
  }
  bool key(string_t& k) override {
    pending = depth == 1 && namedMsg(k);
    return true;
  }
  bool start_object(std::size_t) override {
    ++depth;
    return scalar();
  }
  bool start_array(std::size_t) override {
    ++depth;
    return scalar();
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override {
    if (e.id == 406) {
      overflow = token;
      overflowEnd = position;
    }
    return Sax::parse_error(position, token, e);
  }
};

// Whether nlohmann-json accepts the text, and the "msg" it reads. It
// refuses numbers beyond the double range ("number overflow"), which RFC
// 8259 allows and which a decoder skips like any other number: each is
// read again as 0, padded with blanks to keep the positions.
bool accepted(std::string_view in, std::string& msg) {
  std::string text(in);
  for (;;) {
    Expected e;
    if (Json::sax_parse(text, &e)) {
      msg = e.msg;
      return true;
    }
    if (e.overflow.empty()) return false;
    const size_t n = e.overflow.size();
    if (e.overflowEnd < n || e.overflowEnd > text.size() || text.compare(e.overflowEnd - n, n, e.overflow) != 0)
      __builtin_trap();  // not where the parser said: this oracle is wrong
    const size_t start = e.overflowEnd - n;
    text.replace(start, n, "0" + std::string(n - 1, ' '));
  }
}

bool hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// A well-formed \uXXXX escape at p for U+D800 to U+DFFF.
bool surrogateEscape(std::string_view in, size_t p) {
  if (p + 6 > in.size() || in[p + 1] != 'u') return false;
  for (size_t k = p + 2; k < p + 6; ++k)
    if (!hex(in[k])) return false;
  char a = in[p + 2], b = in[p + 3];
  return (a == 'd' || a == 'D') && !(b >= '0' && b <= '7');
}

// Same syntax, but no byte nlohmann-json would refuse for its encoding alone,
// and no NUL, which it takes for the end of the text outside strings.
std::string neutralised(std::string_view in) {
  std::string out(in);
  for (size_t p = 0; p < out.size(); ++p) {
    if (out[p] == '\0') {
      out[p] = '\x01';  // invalid everywhere, as NUL is
    } else if (static_cast<unsigned char>(out[p]) >= 0x80) {
      out[p] = '~';  // fine in a string, and no token outside one
    } else if (out[p] == '\\' && p + 1 < out.size()) {
      if (surrogateEscape(out, p)) out.replace(p + 2, 4, "0041");
      ++p;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string got = es::extractMessage(in);

  try {
    (void)Json(got).dump();  // throws on invalid UTF-8
  } catch (const Json::type_error&) {
    __builtin_trap();
  }
  std::string wrapped = "{\"msg\":";
  json::appendString(wrapped, got);
  wrapped.push_back('}');
  if (es::extractMessage(wrapped) != got) __builtin_trap();

  // nlohmann-json skips a leading byte order mark and stops at a NUL; to a
  // standard decoder both are errors.
  if (in.starts_with("\xEF\xBB\xBF")) {
    if (!got.empty()) __builtin_trap();
    return 0;
  }
  std::string want;
  if (in.find('\0') != std::string_view::npos) {
    if (!got.empty()) __builtin_trap();
  } else if (accepted(in, want) && got != want) {
    __builtin_trap();
  }

  std::string plain = neutralised(in);
  std::string plainGot = es::extractMessage(plain);
  if (!accepted(plain, want)) {
    if (!plainGot.empty()) __builtin_trap();
    return 0;
  }
  if (plainGot != want) __builtin_trap();
  // Catches valid texts refused when they hold no "msg": nested one level
  // down, any valid value leaves the outer member standing.
  if (es::extractMessage("{\"msg\":\"\\u0001\",\"x\":" + plain + "}") != "\x01") __builtin_trap();
  return 0;
}
