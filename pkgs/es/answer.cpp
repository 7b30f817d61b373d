#include "pkgs/es/answer.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "pkgs/es/client.h"
#include "pkgs/json/scan.h"

namespace es {
namespace {

using Json = nlohmann::json;

std::string member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// The quick reading of an answer as nodes send it: printable ASCII
// without escapes, integers and plain fractions, any nesting. It gives up
// (Quick::Unsure) on anything else, valid or not, and the full decoder
// then decides, with its own error texts; where it does decide it agrees
// with the full decoder.
enum class Quick { Done, Unsure };

struct Scan {
  std::string_view in;
  size_t pos = 0;

  char peek() const { return pos < in.size() ? in[pos] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
  void space() {
    while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\n' || in[pos] == '\r' || in[pos] == '\t')) ++pos;
  }
  // A string after its opening quote, as a view of its bytes; an escape,
  // a control or non-ASCII byte or the end is left to the full decoder.
  bool string(std::string_view& out) {
    const size_t n = json::plainRun<json::kStopNonAscii>(in.substr(pos));
    if (pos + n == in.size() || in[pos + n] != '"') return false;
    out = in.substr(pos, n);
    pos += n + 1;
    return true;
  }
  size_t digits() {
    const size_t start = pos;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') ++pos;
    return pos - start;
  }
  // -?(0|[1-9][0-9]{0,17})(\.[0-9]+)?, too short to overflow a double. An
  // exponent is left unread, and nothing after a value accepts it.
  bool number() {
    take('-');
    const size_t start = pos;
    const size_t n = digits();
    if (n == 0 || n > 18 || (n > 1 && in[start] == '0')) return false;
    return !take('.') || digits() > 0;
  }
  bool literal(std::string_view word) {
    if (in.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }
};

Quick quickDecode(std::string_view body, IndexResult& res) {
  Scan s{body};
  std::string open;  // '{' or '[' per container still open
  std::string* target = nullptr;  // the member whose value comes next
  // A member name and its colon; at the top level it may pick the target.
  auto name = [&] {
    std::string_view key;
    if (!s.take('"') || !s.string(key)) return false;
    if (open.size() == 1) {
      if (key == "_index") target = &res.index;
      else if (key == "_type") target = &res.type;
      else if (key == "_id") target = &res.id;
    }
    s.space();
    if (!s.take(':')) return false;
    s.space();
    return true;
  };

  s.space();
  for (;;) {
    // A value: only a string sets the member it belongs to.
    std::string* dest = std::exchange(target, nullptr);
    std::string_view text;
    const char c = s.peek();
    if (c == '{' || c == '[') {
      ++s.pos;
      s.space();
      if (dest) dest->clear();
      if (!s.take(c == '{' ? '}' : ']')) {
        open.push_back(c);
        if (c == '{' && !name()) return Quick::Unsure;
        continue;
      }
    } else if (c == '"') {
      ++s.pos;
      if (!s.string(text)) return Quick::Unsure;
      if (dest) dest->assign(text);
    } else {
      bool ok = c == 't' ? s.literal("true") : c == 'f' ? s.literal("false") : c == 'n' ? s.literal("null") : s.number();
      if (!ok) return Quick::Unsure;
      if (dest) dest->clear();
    }
    // After it: close what ends here, then step over the comma (and the
    // member name) before the next value.
    for (;;) {
      s.space();
      if (open.empty()) return s.pos == s.in.size() ? Quick::Done : Quick::Unsure;
      if (s.take(',')) break;
      if (!s.take(open.back() == '{' ? '}' : ']')) return Quick::Unsure;
      open.pop_back();
    }
    s.space();
    if (open.back() == '{' && !name()) return Quick::Unsure;
  }
}

}  // namespace

Error decodeIndexAnswer(std::string_view body, IndexResult& res) {
  res.index.clear();
  res.type.clear();
  res.id.clear();
  if (quickDecode(body, res) == Quick::Done) return {};
  try {
    Json doc = Json::parse(body);
    res.index = member(doc, "_index");
    res.type = member(doc, "_type");
    res.id = member(doc, "_id");
    return {};
  } catch (const Json::exception& e) {
    res.index.clear();
    res.type.clear();
    res.id.clear();
    return Error(e.what());
  }
}

}  // namespace es
