#include "pkgs/es/answer.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "pkgs/json/read.h"

namespace es {
namespace {

using Json = nlohmann::json;

// Decodes doc's member key into field as a typed decoder fills a record:
// missing or null leaves it empty, another kind than a string throws the
// decoder's type error.
void member(const Json& doc, const char* key, std::string& field) {
  auto it = doc.find(key);
  if (it != doc.end() && !it->is_null()) it->get_to(field);
}

// A member every index answer has: missing throws the decoder's "key not
// found", null or another kind than a string its type error.
void required(const Json& doc, const char* key, std::string& field) { doc.at(key).get_to(field); }

// The quick reading of an answer as nodes send it: printable ASCII
// without escapes, integers and plain fractions, any nesting. It gives up
// (Quick::Unsure) on anything else, valid or not, and the full decoder
// then decides, with its own error texts; where it does decide it agrees
// with the full decoder.
enum class Quick { Done, Unsure };

// The top-level members: a string sets the field it names, null empties
// it, and any other kind is left to the full decoder's error. Whether the
// last "_id" and "result" were strings is kept: without both the full
// decoder gives the error.
struct Members {
  IndexResult& res;
  std::string result{};
  std::string* target = nullptr;
  bool* isString = nullptr;
  bool idString = false, resultString = false;

  bool name(json::Cursor& c) {
    std::string_view key;
    if (!json::plainString(c, key)) return false;
    target = key == "_index" ? &res.index : key == "_type" ? &res.type : key == "_id" ? &res.id
             : key == "result" ? &result : nullptr;
    isString = key == "_id" ? &idString : key == "result" ? &resultString : nullptr;
    return true;
  }
  bool value(json::Cursor& c) {
    std::string_view text;
    if (target && c.take('"')) {
      if (!json::plainString(c, text)) return false;
      target->assign(text);
      if (isString) *isString = true;
      return true;
    }
    if (!target) return json::skipValue<json::Plain>(c);
    target->clear();
    if (isString) *isString = false;
    return c.literal("null");
  }
};

// Flattened into one function: out of line, the reading layer's small
// steps (spaces, strings, numbers) cost a third more instructions.
[[gnu::flatten]] Quick quickDecode(std::string_view body, IndexResult& res) {
  json::Cursor c{body};
  Members members{res};
  c.space();
  const bool ok = c.peek() == '{' && json::readObject(c, members);
  c.space();
  return ok && c.atEnd() && members.idString && members.resultString ? Quick::Done : Quick::Unsure;
}

}  // namespace

error::Error decodeIndexAnswer(std::string_view body, IndexResult& res) {
  auto clear = [&] {
    res.index.clear();
    res.type.clear();
    res.id.clear();
  };
  clear();
  if (quickDecode(body, res) == Quick::Done) return {};
  clear();  // of what the quick reading set before it gave up
  try {
    const Json doc = Json::parse(body);
    if (!doc.is_object()) (void)doc.get<Json::object_t>();  // throws the decoder's "type must be object"
    member(doc, "_index", res.index);
    member(doc, "_type", res.type);
    required(doc, "_id", res.id);
    std::string result;
    required(doc, "result", result);
    return {};
  } catch (const Json::exception& e) {
    clear();
    return error::Error(e.what());
  }
}

}  // namespace es
