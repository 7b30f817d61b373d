/*
 * Checks two things taken from a message: the string that extractMessage finds in its value, and
 * the text form of its time stamp. The extraction tests feed tables of input and expected output
 * through one helper, and since a text that is not valid JSON gives an empty result, many rows
 * pair a good msg member with a flaw elsewhere. Sizes and nesting depths are pushed far enough to
 * expose recursion or quadratic work. The time-stamp tests set the time zone first, because the
 * text depends on it except for the zero time.
 */
#include "pkgs/es/document.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "pkgs/text/format.h"
#include "tests/support/zone.h"

namespace {

// An empty want covers several outcomes that the function does not tell apart: an empty msg, none
// at all, one that is not a string, and text that is not JSON.
struct Case {
  std::string in, want;
};

// A failing row does not stop the others, and its input is printed to identify it.
void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(es::extractMessage(c.in), c.want) << "value: " << c.in;
}

// Reserves the whole length first, as some callers ask for several megabytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// The replacement character in UTF-8, three bytes. A std::string rather than a literal, so the
// rows can join it to others with +.
const std::string kFFFD = "\xEF\xBF\xBD";

}  // namespace

// The last top-level member that is a string wins, whatever the case of its name. In the row with
// four spellings, a is replaced by b, and the object and the false after it leave b in place.
TEST(ExtractMessage, MembersAndKinds) {
  expectAll({
      {R"({"msg":"hello","level":"info"})", "hello"},
      {R"({"level":"info","msg":"hello"})", "hello"},
      {R"({"msg":""})", ""},
      {R"({})", ""},
      {R"({"other":"x"})", ""},
      // A member that is not a string changes nothing, before or after.
      {R"({"msg":42})", ""},
      {R"({"msg":null})", ""},
      {R"({"msg":true})", ""},
      {R"({"msg":{"msg":"x"}})", ""},
      {R"({"msg":["x"]})", ""},
      {R"({"msg":"a","msg":"b"})", "b"},
      {R"({"msg":"a","msg":1})", "a"},
      {R"({"msg":"a","msg":null})", "a"},
      {R"({"msg":"a","Msg":"b","MSG":{"msg":"c"},"mSg":false})", "b"},
      {R"({"msg":1,"msg":"b"})", "b"},
      // Only top-level members count.
      {R"({"a":{"msg":"inner"}})", ""},
      {R"({"a":[{"msg":"inner"}],"msg":"outer"})", "outer"},
      {R"({"msg":"outer","a":{"b":{"msg":"inner"}}})", "outer"},
      {R"([{"msg":"x"}])", ""},
      {R"("msg")", ""},
      {R"(42)", ""},
      {R"(true)", ""},
      {R"(null)", ""},
      {R"([])", ""},
  });
}

// Names are compared after their escapes are decoded and case is folded, and the long s counts as
// an s. The match covers the whole name: a space, a NUL or a further letter spoils it. In the
// literals with raw bytes, the letter after a \x escape is not a hex digit, so the escape ends
// where it should.
TEST(ExtractMessage, NameFolding) {
  expectAll({
      {R"({"MSG":"x"})", "x"},
      {R"({"Msg":"x"})", "x"},
      {R"({"mSg":"x"})", "x"},
      {R"({"\u006dsg":"x"})", "x"},
      {R"({"\u004D\u0053\u0047":"x"})", "x"},
      {"{\"m\xC5\xBFg\":\"x\"}", "x"},  // U+017F long s folds to s
      {R"({"M\u017Fg":"x"})", "x"},
      {"{\"M\xC5\xBF\xC5\xBF\":\"x\"}", ""},
      {R"({"msgs":"x"})", ""},
      {R"({"ms":"x"})", ""},
      {R"({"msg ":"x"})", ""},
      {R"({" msg":"x"})", ""},
      {R"({"msg\u0000":"x"})", ""},
      {R"({"\u212Asg":"x"})", ""},           // Kelvin sign folds to k
      {"{\"\xEF\xBD\x8Dsg\":\"x\"}", ""},    // fullwidth m
      {"{\"\xFFmsg\":\"x\"}", ""},
      {"{\"ms\xC5\":\"x\"}", ""},            // truncated long s
      {"{\"m\xC5\xBF\":\"x\"}", ""},
      {R"({"m\"g":"x"})", ""},
  });
}

// A high and a low surrogate join into one character: d83d and de00 give 0x10000 + 0x3d * 0x400 +
// 0x200 = 0x1F600, four bytes in UTF-8. After an unpaired high one, the next escape is read
// afresh, so it can still begin a pair of its own. Bad hex digits are a syntax error even there,
// and one in another member empties the result as well.
TEST(ExtractMessage, StringEscapes) {
  expectAll({
      {R"({"msg":"a\"b\\c\/d\be\ff\ng\rh\ti"})", "a\"b\\c/d\be\ff\ng\rh\ti"},
      {R"({"msg":"\u0041\u00e9\u4E2D"})", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"({"msg":"a\u0000b"})", std::string("a\0b", 3)},
      {R"({"msg":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"msg":"\uD83D\uDE00"})", "\xF0\x9F\x98\x80"},
      {R"({"msg":"\udbff\udfff"})", "\xF4\x8F\xBF\xBF"},
      // Unpaired surrogate escapes become U+FFFD; what follows stands alone.
      {R"({"msg":"\ud83d"})", kFFFD},
      {R"({"msg":"\ude00"})", kFFFD},
      {R"({"msg":"\ud83dx"})", kFFFD + "x"},
      {R"({"msg":"\ud83d\u0041"})", kFFFD + "A"},
      {R"({"msg":"\ud83d\ud83d\ude00"})", kFFFD + "\xF0\x9F\x98\x80"},
      {R"({"msg":"\ude00\ud83d"})", kFFFD + kFFFD},
      {R"({"msg":"\ud83d\n"})", kFFFD + "\n"},
      // Malformed escapes make the text invalid.
      {R"({"msg":"\x"})", ""},
      {R"({"msg":"\U0041"})", ""},
      {R"({"msg":"\u12"})", ""},
      {R"({"msg":"\u12G4"})", ""},
      {R"({"msg":"\ud83d\uZZZZ"})", ""},
      {R"({"msg":"\)", ""},
      {R"({"other":"\q","msg":"x"})", ""},
  });
}

// Invalid UTF-8 is repaired, not refused, with one replacement for each bad byte: E4 B8 followed
// by z gives two and then the z. Control bytes are refused, but 7F is not among those JSON
// forbids. The row with a NUL passes its length, 13, because the literal would otherwise end at
// that byte.
TEST(ExtractMessage, RawBytes) {
  expectAll({
      {"{\"msg\":\"\xE4\xB8\xAD\xE6\x96\x87\"}", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"{\"msg\":\"\xF0\x9F\x98\x80\"}", "\xF0\x9F\x98\x80"},
      {"{\"msg\":\"\x7F\"}", "\x7F"},
      // Bytes outside valid UTF-8 become U+FFFD one by one.
      {"{\"msg\":\"\xFF\"}", kFFFD},
      {"{\"msg\":\"a\xE4\xB8z\"}", "a" + kFFFD + kFFFD + "z"},
      {"{\"msg\":\"\xED\xA0\x80\"}", kFFFD + kFFFD + kFFFD},  // encoded surrogate
      {"{\"msg\":\"\xC0\xAF\"}", kFFFD + kFFFD},              // overlong
      {"{\"msg\":\"\xF4\x90\x80\x80\"}", kFFFD + kFFFD + kFFFD + kFFFD},
      {"{\"msg\":\"\xE4\xB8\"}", kFFFD + kFFFD},               // cut by the quote
      {"{\"x\":\"\xFF\",\"msg\":\"ok\"}", "ok"},
      // Control bytes inside strings and stray bytes outside them are errors.
      {"{\"msg\":\"a\nb\"}", ""},
      {"{\"msg\":\"a\tb\"}", ""},
      {std::string("{\"msg\":\"a\0b\"}", 13), ""},
      {"{\"msg\":\"ok\"}\xFF", ""},
      {"{\"msg\":\"ok\",\xFF}", ""},
      {"{\"msg\":\"ok\"}\xC2\xA0", ""},  // no-break space is no blank
      {"\xEF\xBB\xBF{\"msg\":\"ok\"}", ""},  // a byte order mark is no blank either
  });
}

TEST(ExtractMessage, Numbers) {
  // Only the grammar counts, not the range: 1e999999 and a thirty-digit integer pass although no
  // double or 64-bit integer holds them exactly.
  const char* valid[] = {"0", "-0", "7", "-7", "1234567890", "0.5", "-0.0", "1.25", "1e10", "1E10",
                         "1e+10", "1e-10", "2.5E-3", "0e0", "-0E+0", "123456789012345678901234567890",
                         "1e999999"};
  // Some of these begin with a valid number, such as 01 or 1.5.5, so they fail only if the decoder
  // looks at what follows it.
  const char* invalid[] = {"01", "-01", "00", "1.", ".5", "+1", "1e", "1e+", "1E-", "-", "--1", "0x10",
                           "1.5.5", "1e5.5", "NaN", "Infinity", "-Infinity", "1_000", "0.e1", "- 1"};
  std::vector<Case> cases;
  for (const char* n : valid) {
    // The number stands once before msg, ended by a comma, and once after it inside an array,
    // ended by a bracket. The second form shows that a string already found is dropped when a
    // later number is malformed.
    cases.push_back({std::string(R"({"n":)") + n + R"(,"msg":"ok"})", "ok"});
    cases.push_back({std::string(R"({"msg":"ok","n":[)") + n + "]}", "ok"});
  }
  for (const char* n : invalid) {
    cases.push_back({std::string(R"({"n":)") + n + R"(,"msg":"ok"})", ""});
    cases.push_back({std::string(R"({"msg":"ok","n":[)") + n + "]}", ""});
  }
  expectAll(cases);
}

// Blanks are space, tab, carriage return and line feed; form feed and vertical tab are errors.
// After the one value nothing but blanks may follow, and brackets must close in the order they
// were opened.
TEST(ExtractMessage, Syntax) {
  expectAll({
      {R"({"a":true,"b":false,"c":null,"d":[],"e":{},"f":[1,"x",{"g":[null]}],"msg":"ok"})", "ok"},
      {" \t\r\n{ \t\r\n\"msg\" \t\r\n: \t\r\n\"ok\" \t\r\n, \"a\" : [ 1 , { } ] } \t\r\n", "ok"},
      {"", ""},
      {" \n", ""},
      {"plain text line", ""},
      {"\f{\"msg\":\"ok\"}", ""},
      {"{\"msg\":\"ok\"}\v", ""},
      {R"({"msg":"ok"} x)", ""},
      {R"({"msg":"ok"}{})", ""},
      {R"({"msg":"ok"}})", ""},
      {R"({"msg":"ok"} 1)", ""},
      {R"({"msg":"ok"}])", ""},
      {R"({"msg":"ok"},)", ""},
      {R"({"msg":"ok")", ""},
      {R"({"msg":"ok)", ""},
      {R"({"msg":)", ""},
      {R"({"msg")", ""},
      {R"({)", ""},
      {R"({"msg":"ok",})", ""},
      {R"({,"msg":"ok"})", ""},
      {R"({"msg" "ok"})", ""},
      {R"({"msg":"ok" "a":1})", ""},
      {R"({"msg"::"ok"})", ""},
      {R"({'msg':'ok'})", ""},
      {R"({msg:"ok"})", ""},
      {R"({"msg":"ok","a":[1,]})", ""},
      {R"({"msg":"ok","a":[,1]})", ""},
      {R"({"msg":"ok","a":{"b":1,}})", ""},
      {R"({"msg":"ok","a":{1:2}})", ""},
      {R"({"msg":"ok","a":{"b"}})", ""},
      {R"({"msg":"ok","a":[}]})", ""},
      {R"({"msg":"ok","a":{]}})", ""},
      {R"({"msg":"ok","a":[1 2]})", ""},
      {R"({"msg":"ok","a":tru})", ""},
      {R"({"msg":"ok","a":truex})", ""},
      {R"({"msg":"ok","a":True})", ""},
      {R"({"msg":"ok","a":nul})", ""},
      // A string already read does not survive a later syntax error: the
      // text as a whole is not JSON, so nothing is decoded.
      {R"({"msg":"a", broken)", ""},
      {R"({"msg":"a","b":[1,2)", ""},
      {R"({"msg":"a","msg":"b\x"})", ""},
  });
}

// A decoder that calls itself for each level could run out of stack on a megabyte of open
// brackets, so these must simply come back empty, while 100000 properly closed levels still
// decode. The rows with deep - 1 closers are one short: the member that follows then sits inside
// an array, where a colon or a brace is an error.
TEST(ExtractMessage, DepthAndSize) {
  const size_t mb = 1 << 20;
  const size_t deep = 100000;
  // The unit is seven bytes of input, an x and a six-byte escape, hence the division by 7 for
  // about a megabyte. It decodes to four bytes.
  std::string bigText = repeat("x\\u4e2d", mb / 7);
  expectAll({
      {std::string(mb, '['), ""},
      {std::string(mb, '{'), ""},
      {repeat(R"({"a":)", mb / 5), ""},
      {R"({"msg":"ok","a":)" + std::string(mb, '['), ""},
      {R"({"a":)" + std::string(deep, '[') + std::string(deep, ']') + R"(,"msg":"deep"})", "deep"},
      {R"({"msg":"deep","a":)" + repeat(R"({"msg":[)", deep) + repeat("]}", deep) + "}", "deep"},
      {R"({"a":)" + std::string(deep, '[') + std::string(deep - 1, ']') + R"(,"msg":"x"})", ""},
      {R"({"a":)" + std::string(deep, '[') + std::string(deep - 1, ']') + "}" + R"(,"msg":"x"})", ""},
      {R"({"msg":")" + bigText + "\"}", repeat("x\xE4\xB8\xAD", mb / 7)},
  });
}

TEST(ExtractMessage, LongRunsStayLinear) {
  // A quadratic decoder would take minutes on these; each is a few MB.
  const size_t n = 1 << 20;
  // Half a million values for the same name, ten bytes a member, so about 5 MB. Each replaces the
  // one before, and the last must come out.
  std::string members = "{" + repeat(R"("msg":"a",)", n / 2) + R"("msg":"last"})";
  EXPECT_EQ(es::extractMessage(members), "last");
  // Escaped names that decode to the first two letters of msg and then stop, so each is a near
  // miss that has to be decoded to be ruled out.
  std::string names = "{" + repeat(R"("\u006d\u0053":1,)", n / 4) + R"("\u006d\u0053\u0067":"hit"})";
  EXPECT_EQ(es::extractMessage(names), "hit");
  // Each high surrogate is followed by another, so looking ahead for its partner fails every time;
  // going back over more than the next escape would make this slow.
  std::string surrogates = R"({"msg":")" + repeat(R"(\ud83d)", n / 2) + "\"}";
  EXPECT_EQ(es::extractMessage(surrogates), repeat(kFFFD, n / 2));
}

// Trailing zeros of the fraction are dropped, and the whole fraction when it is zero: 120000000
// nanoseconds print as .12. Second -1 with 500000000 nanoseconds is half a second before the
// epoch, 23:59:59.5.
TEST(MessageTimestamp, Text) {
  struct Row {
    // A POSIX zone string, whose sign is the reverse of the printed one: CST-8 lies east of UTC
    // and prints as +0800.
    const char* tz;
    int64_t secs, nanos;
    const char* want;
  } rows[] = {
      {"UTC0", 0, 0, "1970-01-01 00:00:00 +0000 UTC"},
      {"UTC0", 1700000000, 123456789, "2023-11-14 22:13:20.123456789 +0000 UTC"},
      {"UTC0", 1700000000, 120000000, "2023-11-14 22:13:20.12 +0000 UTC"},
      {"UTC0", 1700000000, 100000000, "2023-11-14 22:13:20.1 +0000 UTC"},
      {"UTC0", 1700000000, 1, "2023-11-14 22:13:20.000000001 +0000 UTC"},
      {"UTC0", -1, 500000000, "1969-12-31 23:59:59.5 +0000 UTC"},
      {"CST-8", 1700000000, 0, "2023-11-15 06:13:20 +0800 CST"},
      {"CST-8", 1704038400, 7000000, "2024-01-01 00:00:00.007 +0800 CST"},
      {"EST+5", 1700000000, 0, "2023-11-14 17:13:20 -0500 EST"},
      {"IST-5:30", 1700000000, 0, "2023-11-15 03:43:20 +0530 IST"},
      {"NST+3:30", 1700000000, 0, "2023-11-14 18:43:20 -0330 NST"},
      // Offsets with seconds show whole minutes, truncated toward zero.
      {"LMT-0:05:43", 0, 0, "1970-01-01 00:05:43 +0005 LMT"},
      {"XYZ+0:00:30", 30, 0, "1970-01-01 00:00:00 +0000 XYZ"},
  };
  for (const auto& r : rows) {
    ZoneScope zone(r.tz);
    // The false says that this is a real time. With true the instant is ignored, as the next test
    // shows.
    EXPECT_EQ(text::str(es::Timestamp{unixTime(r.secs, r.nanos), false}), r.want) << r.tz << " " << r.secs;
  }
}

// A default Timestamp and one flagged as zero print alike, even when the flagged one holds an
// instant. No zone offset is applied, or the year 1 would shift by some hours.
TEST(MessageTimestamp, ZeroTimeIgnoresTheZone) {
  for (const char* tz : {"UTC0", "CST-8", "EST+5"}) {
    ZoneScope zone(tz);
    EXPECT_EQ(text::str(es::Timestamp{}), "0001-01-01 00:00:00 +0000 UTC") << tz;
    EXPECT_EQ(text::str(es::Timestamp{unixTime(1700000000), true}), "0001-01-01 00:00:00 +0000 UTC") << tz;
  }
}

// A negative stamp means no time and gives the zero time, while 0 is the epoch itself. The clock
// counts nanoseconds in 64 bits, so 9223372036854 milliseconds still fit and one more would
// overflow; from there on the last instant is used.
TEST(MessageTimestamp, FromMillis) {
  ZoneScope zone("UTC0");
  struct Row {
    int64_t millis;
    const char* want;
  } rows[] = {
      {-1, "0001-01-01 00:00:00 +0000 UTC"},
      {INT64_MIN, "0001-01-01 00:00:00 +0000 UTC"},
      {0, "1970-01-01 00:00:00 +0000 UTC"},
      {1700000000123, "2023-11-14 22:13:20.123 +0000 UTC"},
      {9223372036854, "2262-04-11 23:47:16.854 +0000 UTC"},
      // Beyond what the clock holds: its last instant.
      {9223372036855, "2262-04-11 23:47:16.854775807 +0000 UTC"},
      {INT64_MAX, "2262-04-11 23:47:16.854775807 +0000 UTC"},
  };
  for (const auto& r : rows) EXPECT_EQ(text::str(es::timestampFromMillis(r.millis)), r.want) << r.millis;
}

// The general formatter must print a Timestamp through its own text form, zone included, when it
// stands among plain strings.
TEST(MessageTimestamp, FormatFindsTheOverload) {
  ZoneScope zone("CST-8");
  EXPECT_EQ(text::format("Message claimed: value = %s, timestamp = %v, topic = %s", std::string("{\"msg\":1}"),
                         es::timestampFromMillis(1700000000500), std::string("logs")),
            "Message claimed: value = {\"msg\":1}, timestamp = 2023-11-15 06:13:20.5 +0800 CST, topic = logs");
  EXPECT_EQ(text::format("timestamp = %v", es::Timestamp{}), "timestamp = 0001-01-01 00:00:00 +0000 UTC");
}
