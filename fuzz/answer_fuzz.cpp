// libFuzzer target: any bytes as a 2xx index answer. The quick reading of
// plain answers must give what the oracle makes of the whole document: the same
// three members, or the same decoder error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkgs/es/answer.h"
#include "tools/oracles/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  es::IndexResult got;
  error::Error err = es::decodeIndexAnswer(body, got);

  const es::IndexResult want = oracles::indexAnswer(body);
  if (err.msg != want.err.msg || got.index != want.index || got.type != want.type || got.id != want.id) std::abort();
  return 0;
}
