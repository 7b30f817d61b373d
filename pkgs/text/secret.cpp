/*
 * Masks secret values within texts and recognises configuration keys that name a secret.
 */
#include "pkgs/text/secret.h"

#include <algorithm>

#include "pkgs/text/ascii.h"

namespace text {

std::string withoutSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  // The search resumes past the mask just written, so a secret that is itself part of the mask,
  // such as "x", cannot loop forever.
  for (size_t i = out.find(secret); i != std::string::npos; i = out.find(secret, i + kMask.size()))
    out.replace(i, secret.size(), kMask);
  return out;
}

size_t secretWordEnd(std::string_view key) {
  constexpr std::string_view kAround = " \t\"'`";
  size_t from = key.find_first_not_of(kAround);
  if (from == std::string_view::npos) return std::string_view::npos;
  // Lower-casing keeps the length, so positions found in k hold for key too.
  const std::string k = lower(key);
  if (k.compare(from, 7, "api_key") == 0) return from + 7;
  size_t end = std::string::npos;
  // The smallest end wins: "secret_password" gives 6, not 15.
  for (std::string_view word : {"password", "secret"})
    if (size_t at = k.find(word); at != std::string::npos) end = std::min(end, at + word.size());
  return end;
}

bool namesSecret(std::string_view key) { return secretWordEnd(key) != std::string_view::npos; }

}  // namespace text
