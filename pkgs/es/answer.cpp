#include "pkgs/es/answer.h"

#include <nlohmann/json.hpp>

#include "pkgs/es/client.h"

namespace es {
namespace {

using nlohmann::json;

// Picks the three members out of the decoder's events without building
// the document: an answer carries more than those and is dropped at once.
struct MemberPicker {
  explicit MemberPicker(IndexResult& r) : res(r) {}

  IndexResult& res;
  std::string* target = nullptr;  // the member whose value comes next
  size_t depth = 0;
  std::string error;

  // A value at the top level of the object ends the member it belongs to.
  void scalar() {
    if (depth == 1 && target) target->clear();
    target = nullptr;
  }

  bool null() { return scalar(), true; }
  bool boolean(bool) { return scalar(), true; }
  bool number_integer(json::number_integer_t) { return scalar(), true; }
  bool number_unsigned(json::number_unsigned_t) { return scalar(), true; }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(), true; }
  bool binary(json::binary_t&) { return scalar(), true; }
  bool string(json::string_t& s) {
    if (depth == 1 && target) *target = std::move(s);
    target = nullptr;
    return true;
  }
  bool start_object(size_t) { return scalar(), ++depth, true; }
  bool start_array(size_t) { return scalar(), ++depth, true; }
  bool end_object() { return --depth, true; }
  bool end_array() { return --depth, true; }
  bool key(json::string_t& k) {
    // Keys at depth 1 are the top-level object's: nothing else is that shallow.
    if (depth != 1) return true;
    if (k == "_index") target = &res.index;
    else if (k == "_type") target = &res.type;
    else if (k == "_id") target = &res.id;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
};

}  // namespace

Error decodeIndexAnswer(std::string_view body, IndexResult& res) {
  res.index.clear();
  res.type.clear();
  res.id.clear();
  MemberPicker picker(res);
  if (json::sax_parse(body, &picker)) return {};
  res.index.clear();
  res.type.clear();
  res.id.clear();
  return Error(picker.error);
}

}  // namespace es
