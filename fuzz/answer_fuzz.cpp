// libFuzzer target: any bytes as a 2xx index answer. The quick reading of
// plain answers must give what decoding the whole document gives: the same
// three members, or the same decoder error.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkgs/es/answer.h"
#include "pkgs/es/client.h"

namespace {

using Json = nlohmann::json;

std::string member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  es::IndexResult got;
  Error err = es::decodeIndexAnswer(body, got);

  std::string index, type, id, error;
  try {
    Json doc = Json::parse(body);
    index = member(doc, "_index");
    type = member(doc, "_type");
    id = member(doc, "_id");
  } catch (const Json::exception& e) {
    error = e.what();
  }
  if (err.msg != error || got.index != index || got.type != type || got.id != id) std::abort();
  return 0;
}
