#include "tools/oracles/answer.h"

#include <array>

#include "pkgs/json/sax.h"

namespace oracles {
namespace {

constexpr std::array<const char*, 4> kNames = {"_index", "_type", "_id", "result"};
constexpr size_t kFirstRequired = 2;  // "_id" and "result" must be there

// The kind and text of the last value of each of the four names.
struct LastValues : json::Sax {
  struct Value {
    std::string kind = "missing";
    std::string text;
  };
  std::array<Value, kNames.size()> last;
  std::string topKind;
  size_t depth = 0;
  int pending = -1;  // which name the next value belongs to, if any

  void value(const char* kind, const std::string& text = "") {
    if (depth == 0) topKind = kind;
    if (pending >= 0) last[size_t(pending)] = {kind, text};
    pending = -1;
  }
  bool null() override { value("null"); return true; }
  bool boolean(bool) override { value("boolean"); return true; }
  bool number_integer(number_integer_t) override { value("number"); return true; }
  bool number_unsigned(number_unsigned_t) override { value("number"); return true; }
  bool number_float(number_float_t, const string_t&) override { value("number"); return true; }
  bool string(string_t& s) override { value("string", s); return true; }
  bool start_object(std::size_t) override {
    value("object");
    ++depth;
    return true;
  }
  bool start_array(std::size_t) override {
    value("array");
    ++depth;
    return true;
  }
  bool end_object() override { --depth; return true; }
  bool end_array() override { --depth; return true; }
  bool key(string_t& k) override {
    pending = -1;
    for (size_t i = 0; i < kNames.size(); ++i)
      if (depth == 1 && k == kNames[i]) pending = int(i);
    return true;
  }
};

}  // namespace

es::IndexResult indexAnswer(const std::string& body) {
  es::IndexResult r;
  LastValues v;
  if (!nlohmann::json::sax_parse(body, &v)) {
    r.err = error::Error(v.error);
    return r;
  }
  // nlohmann-json's texts for a value of the wrong type or a missing one,
  // as the decoder meets them: the whole answer first, then the names in
  // order.
  if (v.topKind != "object") {
    r.err = error::Error("[json.exception.type_error.302] type must be object, but is " + v.topKind);
    return r;
  }
  for (size_t i = 0; i < kNames.size(); ++i) {
    const LastValues::Value& last = v.last[i];
    const bool required = i >= kFirstRequired;
    if (required && last.kind == "missing") {
      r.err = error::Error(std::string("[json.exception.out_of_range.403] key '") + kNames[i] + "' not found");
      return r;
    }
    if (last.kind != "string" && (required || (last.kind != "null" && last.kind != "missing"))) {
      r.err = error::Error("[json.exception.type_error.302] type must be string, but is " + last.kind);
      return r;
    }
  }
  r.index = v.last[0].text;
  r.type = v.last[1].text;
  r.id = v.last[2].text;
  return r;
}

}  // namespace oracles
