#include "pkgs/json/json.h"

#include <gtest/gtest.h>

#include <random>

#include "pkgs/json/scan.h"

namespace {

std::string enc(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

}  // namespace

TEST(JsonString, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"\u4e2d\u6587", "\"\u4e2d\u6587\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xe4\xb8z", R"("a\ufffd\ufffdz")"},          // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"msg\n", R"("msg\n")"},
      // runs longer than a word, with the stop in the middle of one
      {std::string(21, 'x') + "<" + std::string(9, 'y') + "\xe4\xb8\xad", "\"" + std::string(21, 'x') + "\\u003c" + std::string(9, 'y') + "\xe4\xb8\xad\""},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.in), c.want) << c.in;
}

namespace {

// The stop sets, spelled out independently of the scanner.
bool stops(unsigned set, unsigned char b) {
  if (b < 0x20 || b == '"' || b == '\\') return true;
  if ((set & json::kStopNonAscii) && b >= 0x80) return true;
  return (set & json::kStopHtml) && (b == '<' || b == '>' || b == '&');
}

size_t run(unsigned set, std::string_view s) {
  switch (set) {
    case 0: return json::plainRun<0>(s);
    case json::kStopNonAscii: return json::plainRun<json::kStopNonAscii>(s);
    default: return json::plainRun<json::kStopNonAscii | json::kStopHtml>(s);
  }
}

size_t expectedRun(unsigned set, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !stops(set, static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

TEST(JsonScan, PlainRunFindsEveryStopByteAtEveryOffset) {
  for (unsigned set : {0u, unsigned(json::kStopNonAscii), unsigned(json::kStopNonAscii | json::kStopHtml)}) {
    for (int b = 0; b < 256; ++b) {
      // 27 bytes: a 16-byte block, an 8-byte word and single bytes.
      for (size_t at = 0; at < 27; ++at) {
        std::string s(27, 'a');
        s[at] = char(b);
        ASSERT_EQ(run(set, s), stops(set, b) ? at : s.size()) << "set " << set << " byte " << b << " at " << at;
      }
    }
  }
}

TEST(JsonScan, PlainRunMatchesByteByByteOnRandomText) {
  // Mostly plain bytes with a few of every kind, so that borrows between
  // neighbouring bytes of a word are exercised.
  std::mt19937 rng(7);
  const std::string pool = std::string(40, 'q') + "\x1f !\"#<>&\\\x7f\x80\xbf\xc3\xff" + std::string(1, '\0');
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 40, ' ');
    for (char& c : s) c = pool[rng() % pool.size()];
    for (unsigned set : {0u, unsigned(json::kStopNonAscii), unsigned(json::kStopNonAscii | json::kStopHtml)}) {
      ASSERT_EQ(run(set, s), expectedRun(set, s)) << "set " << set;
    }
  }
}
