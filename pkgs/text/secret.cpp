#include "pkgs/text/secret.h"

namespace text {

std::string withoutSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  for (size_t i = out.find(secret); i != std::string::npos; i = out.find(secret, i + 5)) out.replace(i, secret.size(), "xxxxx");
  return out;
}

}  // namespace text
