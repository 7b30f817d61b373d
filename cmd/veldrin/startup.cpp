#include "cmd/veldrin/startup.h"

#include <cctype>
#include <limits>
#include <string>

namespace startup {

std::chrono::nanoseconds maxAge(int64_t days) {
  using ns = std::chrono::nanoseconds;
  constexpr int64_t kDay = std::chrono::duration_cast<ns>(std::chrono::hours(24)).count();
  if (days > std::numeric_limits<int64_t>::max() / kDay) return ns::max();
  if (days < std::numeric_limits<int64_t>::min() / kDay) return ns::min();
  return ns(days * kDay);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool usesTls(std::string_view esAddress, std::string_view kafkaProtocol) {
  return lower(esAddress.substr(0, 8)) == "https://" || lower(kafkaProtocol).ends_with("ssl");
}

}  // namespace startup
