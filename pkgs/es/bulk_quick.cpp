#include "pkgs/es/bulk_quick.h"

#include "pkgs/json/read.h"

namespace es {
namespace {

// [1-9][0-9]{0,17} or 0, as a plain integer; a fraction or an exponent
// after it fails the member list that follows.
bool readCount(json::Cursor& c, long& out) {
  const size_t start = c.pos;
  long v = 0;
  while (c.pos < c.in.size() && c.in[c.pos] >= '0' && c.in[c.pos] <= '9' && c.pos - start < 18)
    v = v * 10 + (c.in[c.pos++] - '0');
  const size_t n = c.pos - start;
  if (n == 0 || (n > 1 && c.in[start] == '0')) return false;
  out = v;
  return true;
}

// The members of an item's action: its status and "_type"; an "error"
// leaves the item to the full reading.
struct Action {
  BulkItem& item;
  enum class Want { Other, Status, Type } want = Want::Other;
  bool sawStatus = false;

  bool name(json::Cursor& c) {
    std::string_view key;
    if (!json::plainString(c, key) || key == "error") return false;
    want = key == "status" ? Want::Status : key == "_type" ? Want::Type : Want::Other;
    return true;
  }
  bool value(json::Cursor& c) {
    switch (want) {
      case Want::Status:
        if (sawStatus) return false;
        sawStatus = true;
        return readCount(c, item.status);
      case Want::Type: {
        std::string_view type;
        if (!c.take('"') || !json::plainString(c, type)) return false;
        item.type.assign(type);
        return true;
      }
      case Want::Other: break;
    }
    return json::skipValue<json::Plain>(c);
  }
};

// An item: exactly one member, the action, an object.
struct Item {
  BulkItem& item;
  size_t members = 0;

  bool name(json::Cursor& c) {
    std::string_view op;
    return json::plainString(c, op) && ++members == 1;
  }
  bool value(json::Cursor& c) {
    Action action{item};
    return c.peek() == '{' && json::readObject(c, action) && action.sawStatus && item.status >= 200 &&
           item.status <= 299;
  }
};

bool readItems(json::Cursor& c, std::vector<BulkItem>& out) {
  if (!c.take('[')) return false;
  c.space();
  if (c.take(']')) return true;
  for (;;) {
    Item item{out.emplace_back()};
    if (c.peek() != '{' || !json::readObject(c, item) || item.members != 1) return false;
    c.space();
    if (c.take(']')) return true;
    if (!c.take(',')) return false;
    c.space();
  }
}

// The answer's members: "errors" must be false, "items" come once.
struct Answer {
  std::vector<BulkItem>& out;
  enum class Want { Other, Errors, Items } want = Want::Other;
  bool noErrors = false, sawItems = false;

  bool name(json::Cursor& c) {
    std::string_view key;
    if (!json::plainString(c, key)) return false;
    want = key == "errors" ? Want::Errors : key == "items" ? Want::Items : Want::Other;
    return true;
  }
  bool value(json::Cursor& c) {
    switch (want) {
      case Want::Errors: return (noErrors = c.literal("false"));
      case Want::Items:
        if (sawItems) return false;
        sawItems = true;
        return readItems(c, out);
      case Want::Other: break;
    }
    return json::skipValue<json::Plain>(c);
  }
};

}  // namespace

// Flattened for the reason decodeIndexAnswer's quick reading is: out of
// line, the reading layer's small steps cost far more.
[[gnu::flatten]] bool readWrittenAnswer(std::string_view body, size_t expected, std::vector<BulkItem>& out) {
  out.clear();
  json::Cursor c{body};
  Answer answer{out};
  c.space();
  if (c.peek() != '{' || !json::readObject(c, answer)) return false;
  c.space();
  return c.atEnd() && answer.noErrors && answer.sawItems && out.size() == expected;
}

}  // namespace es
