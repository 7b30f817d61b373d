// The ASCII letter-case helper every case-insensitive comparison uses.

#include <gtest/gtest.h>

#include "pkgs/text/ascii.h"

TEST(TextLower, OnlyAsciiLettersChange) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"HTTPS://Es.Example:9200", "https://es.example:9200"},
      {"SaSl_SsL", "sasl_ssl"},
      {"already lower 123", "already lower 123"},
      {"@AZ[`az{", "@az[`az{"},                      // the bytes either side of each range stay
      {"\xC3\x84RGER \xC3\xA4", "\xC3\x84rger \xC3\xA4"},  // UTF-8 "Ä" and "ä" as they are
      {"\xC0\xDE\xFF", "\xC0\xDE\xFF"},              // Latin-1 capitals are no ASCII letters
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(text::lower(c.in), c.want) << c.in;
}
