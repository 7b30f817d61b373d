#pragma once

// A base for readers on nlohmann-json's SAX interface (see read.h for
// which reader is for what): every event is accepted and dropped, and a
// syntax error stops the parse with its text kept, the text Json::parse
// would throw. A reader overrides only the events it needs.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace json {

struct Sax : nlohmann::json_sax<nlohmann::json> {
  std::string error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
};

}  // namespace json
