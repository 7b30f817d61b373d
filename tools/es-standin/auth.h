#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/es-standin/settings.h"

namespace tools {

// The user and password of an Authorization header of the Basic scheme;
// none for a missing header, another scheme or bad base64 (Elasticsearch
// treats those as missing credentials).
std::optional<Credentials> basicCredentials(std::optional<std::string_view> authorization);

// The key of an Authorization header of the ApiKey scheme, as sent; none
// for a missing header or another scheme.
std::optional<std::string_view> apiKeyOf(std::optional<std::string_view> authorization);

// Decodes standard base64 (padding optional); false on any other byte.
bool base64Decode(std::string_view in, std::string& out);

}  // namespace tools
