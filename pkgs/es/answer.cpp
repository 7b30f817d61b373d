#include "pkgs/es/answer.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "pkgs/json/read.h"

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

// The top-level members: a string sets the field it names, any other kind
// empties it.
struct Members {
  IndexResult& res;
  std::string* target = nullptr;

  bool name(json::Cursor& c) {
    std::string_view key;
    if (!json::plainString(c, key)) return false;
    target = key == "_index" ? &res.index : key == "_type" ? &res.type : key == "_id" ? &res.id : nullptr;
    return true;
  }
  bool value(json::Cursor& c) {
    std::string_view text;
    if (target && c.take('"')) {
      if (!json::plainString(c, text)) return false;
      target->assign(text);
      return true;
    }
    if (target) target->clear();
    return json::skipValue<json::Plain>(c);
  }
};

// Flattened into one function: out of line, the reading layer's small
// steps (spaces, strings, numbers) cost a third more instructions.
[[gnu::flatten]] Quick quickDecode(std::string_view body, IndexResult& res) {
  json::Cursor c{body};
  Members members{res};
  c.space();
  const bool ok = c.peek() == '{' ? json::readObject(c, members) : json::skipValue<json::Plain>(c);
  c.space();
  return ok && c.atEnd() ? Quick::Done : Quick::Unsure;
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
