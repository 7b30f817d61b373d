/*
 * Turns the body of a bulk answer into one BulkItem per document, trying the quick reading first
 * and falling back on a SAX walk for whatever that one declines. In the walk a key sets what the
 * next value is wanted for, and the value's callback stores, skips or refuses it by that and by
 * depth, so no document tree is built. The callbacks append to the caller's vector, whose last
 * element is the item being read. The size limit for such a body is computed here as well.
 */
#include "pkgs/es/bulk_answer.h"

#include "pkgs/es/bulk_quick.h"
#include "pkgs/es/http.h"
#include "pkgs/json/sax.h"
#include "pkgs/text/format.h"

namespace es {
namespace {

// Depths, counted in containers open after the opening one: the answer,
// its "items" array, an item, the item's action, that action's "error".
constexpr size_t kAnswer = 1, kItems = 2, kItem = 3, kAction = 4, kError = 5;

// Walks the answer once, keeping only the members of BulkItem; everything
// else, "caused_by" and "_shards" among them, is stepped over by depth.
struct Reader : json::Sax {
  explicit Reader(std::vector<BulkItem>& items) : items(items) {}

  enum class Want { None, Items, Status, Type, Error, ErrorType, ErrorReason };

  std::vector<BulkItem>& items;
  std::string bad;  // the shape error, when the JSON was valid but not an answer
  size_t depth = 0;
  bool inItems = false, inError = false, sawItems = false;
  bool hasStatus = false;
  Want want = Want::None;

  // Returning false from a callback makes sax_parse stop and return false; the first reason is
  // kept and later goes before the parser's own error.
  bool fail(const char* why) {
    if (bad.empty()) bad = why;
    return false;
  }

  bool scalar() {
    if (depth == 0) return fail("not a JSON object");
    if (want == Want::Items) return fail("\"items\" is not an array");
    if (inItems && depth == kItems) return fail("an item is not an object");
    if (inItems && depth == kItem) return fail("an item's action is not an object");
    if (want == Want::Status) return fail("an item's \"status\" is not an integer");
    want = Want::None;
    return true;
  }

  bool status(long s) {
    if (want != Want::Status) return scalar();
    // An item exists here: Status is wanted only at kAction inside "items", and getting that deep
    // took an object at kItems, which added one.
    items.back().status = s;
    hasStatus = true;
    want = Want::None;
    return true;
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool number_integer(number_integer_t v) override { return status(long(v)); }
  bool number_unsigned(number_unsigned_t v) override { return status(long(v)); }
  bool string(string_t& s) override {
    switch (want) {
      case Want::Type: items.back().type = std::move(s); break;
      case Want::ErrorType: items.back().errorType = std::move(s); break;
      case Want::ErrorReason: items.back().errorReason = std::move(s); break;
      case Want::None:
      case Want::Error: break;
      case Want::Items:
      case Want::Status: return scalar();
    }
    if (inItems && depth <= kItem) return scalar();
    want = Want::None;
    return true;
  }

  // Clearing want first lets the value of an unlisted key pass unrecorded. Depth alone cannot tell
  // an action from other nesting, hence the inItems and inError tests; a "type" inside "caused_by"
  // sits at depth 6 and does not replace the error's own.
  bool key(string_t& k) override {
    want = Want::None;
    if (depth == kAnswer && k == "items") want = Want::Items;
    else if (!inItems) return true;
    else if (depth == kAction && k == "status") want = Want::Status;
    else if (depth == kAction && k == "_type") want = Want::Type;
    else if (depth == kAction && k == "error") want = Want::Error;
    else if (inError && depth == kError && k == "type") want = Want::ErrorType;
    else if (inError && depth == kError && k == "reason") want = Want::ErrorReason;
    return true;
  }

  bool start_object(std::size_t) override {
    if (want == Want::Items) return fail("\"items\" is not an array");
    if (want == Want::Status) return fail("an item's \"status\" is not an integer");
    if (inItems && depth == kItems) {
      items.emplace_back();
      hasStatus = false;
    }
    // Set only for an object: an "error" given as a plain string leaves errorType and errorReason
    // empty.
    if (want == Want::Error) inError = true;
    want = Want::None;
    ++depth;
    return true;
  }

  bool end_object() override {
    // depth is still that of the container being closed, so kItem means the item itself ends; an
    // empty item {} fails here too.
    if (inItems && depth == kItem && !hasStatus) return fail("an item has no \"status\"");
    if (inError && depth == kError) inError = false;
    --depth;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth == 0) return fail("not a JSON object");
    if (inItems && depth <= kItem) return fail(depth == kItems ? "an item is not an object" : "an item's action is not an object");
    if (want == Want::Status) return fail("an item's \"status\" is not an integer");
    if (want == Want::Items) {
      if (sawItems) return fail("\"items\" appears twice");
      inItems = sawItems = true;
    }
    want = Want::None;
    ++depth;
    return true;
  }

  bool end_array() override {
    if (inItems && depth == kItems) inItems = false;
    --depth;
    return true;
  }
};

}  // namespace

error::Error readBulkAnswer(std::string_view body, size_t expected, std::vector<BulkItem>& out) {
  out.reserve(expected);
  // A declined quick reading may leave partial items in out; the full one clears them before it
  // starts.
  if (readWrittenAnswer(body, expected, out)) return {};
  return readBulkAnswerFully(body, expected, out);
}

// For 100 documents in 1,000,000 bytes this adds 819,200 and 4,000,000 to kAnswerLimit.
size_t bulkAnswerLimit(size_t docs, size_t bodyBytes) {
  constexpr size_t kPerItem = 8 << 10;  // a written item and an error with a long reason
  constexpr size_t kQuotes = 4;         // the document quoted, escaped, in a reason and its cause
  return kAnswerLimit + docs * kPerItem + kQuotes * bodyBytes;
}

error::Error readBulkAnswerFully(std::string_view body, size_t expected, std::vector<BulkItem>& out) {
  out.clear();
  out.reserve(expected);
  Reader r(out);
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &r);
  if (!ok) {
    if (!r.bad.empty()) return error::Error(text::format("bulk answer: %s", r.bad));
    return error::Error(text::format("bulk answer: %s", r.error));
  }
  if (!r.sawItems) return error::Error("bulk answer: no \"items\"");
  // Items answer the documents by position, so another count would pair outcomes with the wrong
  // documents.
  if (out.size() != expected)
    return error::Error(text::format("bulk answer: %v items for %v documents", out.size(), expected));
  return {};
}

}  // namespace es
