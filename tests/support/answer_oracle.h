#pragma once

// What decoding a whole index answer into a document and reading the three
// members from it gives: what the quick reading of answers must agree with.
// Shared by the unit test and the fuzz target.

#include <nlohmann/json.hpp>

#include <string>

#include "pkgs/es/client.h"

inline es::IndexResult answerFromWholeDocument(const std::string& body) {
  es::IndexResult r;
  try {
    auto doc = nlohmann::json::parse(body);
    auto member = [&](const char* key) {
      auto it = doc.find(key);
      return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    r.index = member("_index");
    r.type = member("_type");
    r.id = member("_id");
  } catch (const nlohmann::json::exception& e) {
    r.err = Error(e.what());
  }
  return r;
}
