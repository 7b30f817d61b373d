#include "pkgs/ini/ini.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <string>

#include "tests/support/tempdir.h"

using namespace std::string_literals;

namespace {

ini::File parsed(const std::string& bytes) {
  ini::File f;
  error::Error e = ini::parse(bytes, f);
  EXPECT_FALSE(e) << e.msg;
  return f;
}

// The stored value of key, or "<none>".
std::string stored(const ini::File& f, const std::string& section, const std::string& key) {
  auto s = f.sections.find(section);
  if (s == f.sections.end()) return "<none>";
  auto k = s->second.keys.find(key);
  return k == s->second.keys.end() ? "<none>" : k->second;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(IniValue, Rules) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // value of "k" in the default section
  } cases[] = {
      {"first delimiter is =", "k = 127.0.0.1:9092", "127.0.0.1:9092"},
      {"first delimiter is :", "k: 127.0.0.1:9092", "127.0.0.1:9092"},
      {"later = belongs to the value", "k:a=b", "a=b"},
      {"no blanks needed", "k=v", "v"},
      {"semicolon starts a comment", "k = app;web", "app"},
      {"hash starts a comment", "k = app#1", "app"},
      {"comment after blanks", "k = debug ; verbose", "debug"},
      {"only a comment", "k = # nothing", ""},
      {"empty", "k =", ""},
      {"empty before CRLF", "k =\r\n", ""},
      {"double quotes keep inner blanks", "k = \"  a b  \"", "  a b  "},
      {"single quotes keep inner blanks", "k = '  a b  '", "  a b  "},
      {"comment dropped before quote removal", "k = \"a b\" # note", "a b"},
      {"quotes do not protect a semicolon", "k = \"app;web\"", "\"app"},
      {"quotes do not protect a hash", "k = 'a#b'", "'a"},
      {"third quote keeps them all", "k = \"a\"b\"", "\"a\"b\""},
      {"mismatched quotes stay", "k = 'a\"", "'a\""},
      {"a lone quote stays", "k = \"", "\""},
      {"empty quotes", "k = ''", ""},
      {"backquotes protect comment chars", "k = `a;b#c` ; tail", "a;b#c"},
      {"backquoted up to the last backquote, untrimmed", "k = ` a`b ` rest", " a`b "},
      {"triple quotes", "k = \"\"\"x # y\"\"\" z", "x # y"},
      {"multi-line backquotes", "k = `one\n  two\nthree` tail\nk2 = v", "one\n  two\nthree"},
      {"multi-line keeps CRLF inside", "k = `one\r\ntwo`\r\n", "one\r\ntwo"},
      {"multi-line takes headers and comments", "k = \"\"\"a\n[log]\n# c\n\"\"\"", "a\n[log]\n# c\n"},
      {"continuation trims the next lines", "k = a \\\n   b\\\n c  \n", "a bc"},
      {"continuation keeps comments and quotes", "k = 'x' # c \\\ny", "'x' # c y"},
      {"continuation takes a header", "k = a\\\n[log]\nk2 = v", "a[log]"},
      {"blank line ends a continuation", "k = a\\\n\nk2 = b", "a"},
      {"continuation at the end of the file", "k = a\\", "a"},
      {"continued last line", "k = a\\\nb\\", "ab"},
      {"only a backslash", "k = \\", ""},
      {"backslash inside stands for itself", "k = C:\\dir\\x", "C:\\dir\\x"},
      {"no escape sequences", "k = a\\tb\\\"", "a\\tb\\\""},
      {"unicode white space is trimmed",
       "\xC2\xA0k\xE3\x80\x80=\xE2\x80\x80 v\xE2\x80\xAF\xC2\x85\xE1\x9A\x80\n", "v"},
      {"invalid UTF-8 is not white space", "k = \xC2\xFF\xC2", "\xC2\xFF\xC2"},
      {"NUL bytes are kept", "k = a\0b"s, "a\0b"s},
      {"a repeated key keeps its last value", "k = 1\nk = 2", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored(parsed(c.text), ini::kDefaultSection, "k"), c.want) << c.what;
  }
}

TEST(IniKey, Names) {
  struct Case {
    std::string text;
    std::string key;
  } cases[] = {
      {"  spaced key\t = v", "spaced key"},
      {"Key = v", "Key"},
      {"\"a b\" = v", "a b"},
      {"\" a=b \" : v", "a=b"},
      {"`x:y` = v", "x:y"},
      {"\"\"\"q\"k\"\"\" = v", "q\"k"},
      {"\"k\" ignored = v", "k"},
      {"\xFE\0k = v"s, "\xFE\0k"s},
  };
  for (const auto& c : cases) {
    ini::File f = parsed(c.text);
    EXPECT_EQ(f.sections.at(ini::kDefaultSection).keys,
              (std::unordered_map<std::string, std::string>{{c.key, "v"}}))
        << c.text;
  }
}

TEST(IniSection, HeadersAreExactAndRepeatsMerge) {
  ini::File f = parsed(
      "top = 1\n"
      "[kafka]\n"
      "a = 1\n"
      "[ kafka ]\n"
      "b = 2\n"
      "[Kafka]\n"
      "c = 3\n"
      "[kafka] anything after the bracket\n"
      "d = 4\n"
      "[DEFAULT]\n"
      "e = 5\n"
      "[x]]y]\n"
      "f = 6\n"
      "[] x ]\n"
      "h = 9\n"
      "[kafka]\n"
      "a = 7\n"
      "[\0\xFF]\n"s
      "g = 8\n");
  ini::File want;
  want.sections = {
      {"DEFAULT", {{{"top", "1"}, {"e", "5"}}}},
      {"kafka", {{{"a", "7"}, {"d", "4"}}}},
      {" kafka ", {{{"b", "2"}}}},
      {"Kafka", {{{"c", "3"}}}},
      {"x]]y", {{{"f", "6"}}}},
      {"] x ", {{{"h", "9"}}}},
      {"\0\xFF"s, {{{"g", "8"}}}},
  };
  EXPECT_EQ(f, want);
}

TEST(IniParse, Errors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[es]\nnums\n", "key-value delimiter not found: nums\n"},
      {"  \tnums\r\n", "key-value delimiter not found: nums\r\n"},
      {"nums", "key-value delimiter not found: nums"},
      {"\\", "key-value delimiter not found: \\"},
      {"`a` b\n", "key-value delimiter not found: `a` b\n"},
      {"[kafka\n", "unclosed section: [kafka\n"},
      {"  [kafka", "unclosed section: [kafka"},
      {"[\nnums\n", "unclosed section: [\n"},
      {"[]\n", "error creating new section: empty section name"},
      {"[]junk\r\n", "error creating new section: empty section name"},
      {"= v\n", "error creating new key: empty key name"},
      {" \xC2\xA0 : v\n", "error creating new key: empty key name"},
      {"\" \" = v\n", "error creating new key: empty key name"},
      {"\"abc = 1\n", "missing closing key quote: \"abc = 1\n"},
      {"`abc = 1", "missing closing key quote: `abc = 1"},
      {"\"\"\"abc\" = 1\n", "missing closing key quote: \"\"\"abc\" = 1\n"},
      {"k = `abc\nxyz", "missing closing key quote from '`abc\n' to 'xyz'"},
      {"k =   `abc\nxyz\n", "missing closing key quote from '`abc\n' to ''"},
      {"k = \"\"\"abc", "missing closing key quote from '\"\"\"abc' to ''"},
      {"ok = 1\n[s]\nk = `a\r\nb\r\n", "missing closing key quote from '`a\r\n' to ''"},
  };
  for (const auto& c : cases) {
    ini::File f;
    EXPECT_EQ(ini::parse(c.text, f).msg, c.want) << c.text;
  }
}

// A line whose key names a secret, or that holds an address with user
// information, shows its key and "xxxxx" for the rest; the texts otherwise
// stay those above.
TEST(IniParse, ErrorsMaskSecrets) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[kafka]\nsasl_password KafkaS3cretPw42\n", "key-value delimiter not found: sasl_password xxxxx\n"},
      {"  Sasl_PASSWORD\t\tS3cret x\r\n", "key-value delimiter not found: Sasl_PASSWORD\t\txxxxx\r\n"},
      {"es_secret\xC2\xA0S3cret", "key-value delimiter not found: es_secret\xC2\xA0xxxxx"},
      {"api_keyS3cret\n", "key-value delimiter not found: api_keyxxxxx\n"},
      {"password\n", "key-value delimiter not found: password\n"},
      {"address elastic S3cret@es\n", "key-value delimiter not found: address xxxxx\n"},
      {"S3cretToken@es\n", "key-value delimiter not found: xxxxx\n"},
      {"\"sasl_password = S3cret\n", "missing closing key quote: \"sasl_password = xxxxx\n"},
      {"`address = http://S3cret@es", "missing closing key quote: `address = xxxxx"},
      {"[es password = S3cret\n", "unclosed section: [es password = xxxxx\n"},
      {"sasl_password = `S3cret\nS3cret\n", "missing closing key quote from 'sasl_password = `xxxxx\n' to ''"},
      {"API_KEY: \"\"\"S3cret\nS3cret", "missing closing key quote from 'API_KEY: \"\"\"xxxxx\n' to 'xxxxx'"},
      {"address = `http://u:S3cret@es\nS3cret", "missing closing key quote from 'address = `xxxxx\n' to 'xxxxx'"},
      {"address = `http://u:S3cret\n@es\n", "missing closing key quote from 'address = `xxxxx\n' to ''"},
      // The value runs to the end of the file: its last line may be a secret's.
      {"k = `abc\npassword = S3cret", "missing closing key quote from '`abc\n' to 'password = xxxxx'"},
  };
  for (const auto& c : cases) {
    ini::File f;
    const std::string got = ini::parse(c.text, f).msg;
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(got.find("S3cret"), std::string::npos) << got;
  }
}

// Where headers and keys stand, for the configuration check; asking for
// the places changes neither the content nor an error's text.
TEST(IniPlaces, HeadersKeysAndCuts) {
  const std::string text =
      "\xEF\xBB\xBFtop = 1\n"       // 1
      "\n"                         // 2
      "[kafka]\n"                  // 3
      "  address = a:1\r\n"         // 4
      "address = b:2 ; later wins\n"  // 5
      "[es]\n"                     // 6
      "address = `http://x\n"      // 7: a quoted value over two lines
      "y`\n"                       // 8
      "password = pa#ss\n"         // 9
      "nums = 4\\\n"                // 10: continued, comments and all
      "0 ; c\n"                    // 11
      "[kafka]\n"                  // 12: a repeat keeps the first header
      "group = g;h\n"              // 13
      "[DEFAULT]\n"                // 14
      "k = v\n";                   // 15
  ini::File f;
  ini::Places at;
  ASSERT_FALSE(ini::parse(text, f, &at));
  EXPECT_EQ(f, parsed(text));
  EXPECT_EQ(at.sections, (std::unordered_map<std::string, size_t>{{"kafka", 3}, {"es", 6}, {"DEFAULT", 14}}));
  auto place = [&](const std::string& s, const std::string& k) {
    const ini::KeyPlace p = at.keys.at(s).at(k);
    return std::to_string(p.line) + (p.cutAt ? std::string(1, p.cutAt) : "") + (p.glued ? "g" : "");
  };
  EXPECT_EQ(place("DEFAULT", "top"), "1");
  EXPECT_EQ(place("kafka", "address"), "5;");
  EXPECT_EQ(place("es", "address"), "7");
  EXPECT_EQ(place("es", "password"), "9#g");
  EXPECT_EQ(place("es", "nums"), "10");
  EXPECT_EQ(place("kafka", "group"), "13;g");
  EXPECT_EQ(place("DEFAULT", "k"), "15");
  EXPECT_EQ(at.errorLine, 0u);

  // A second parse starts afresh.
  ASSERT_FALSE(ini::parse("[log]\n", f, &at));
  EXPECT_EQ(at.sections.size(), 1u);
  EXPECT_TRUE(at.keys.empty());
}

TEST(IniPlaces, ErrorLines) {
  struct Case {
    std::string text;
    size_t line;
  } cases[] = {
      {"[es]\nnums\n", 2},
      {"a = 1\n\n\n[kafka\n", 4},
      {"[]\n", 1},
      {"# c\n= v\n", 2},
      {"\"abc = 1\n", 1},
      // An unclosed quoted value: where it opens, not where the file ends.
      {"ok = 1\n[s]\nk = `a\r\nb\r\n", 3},
      {"k = a\\\nb\n[\n", 3},
  };
  for (const auto& c : cases) {
    ini::File f, plain;
    ini::Places at;
    const std::string msg = ini::parse(c.text, f, &at).msg;
    EXPECT_FALSE(msg.empty()) << c.text;
    EXPECT_EQ(msg, ini::parse(c.text, plain).msg) << c.text;
    EXPECT_EQ(f, plain) << c.text;
    EXPECT_EQ(at.errorLine, c.line) << c.text;
  }
}

TEST(IniParse, ByteOrderMarksAndCRLFReadTheSame) {
  const std::string plain = "top = 1\n[kafka]\naddress = h:1\n[es]\nnums = 3 ; c\n\n# end\n";
  std::string crlf;
  for (char c : plain) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  const ini::File want = parsed(plain);
  for (const std::string& text : {crlf, "\xEF\xBB\xBF" + plain, "\xFE\xFF" + plain,
                                  "\xFF\xFE" + plain, "\xEF\xBB\xBF" + crlf}) {
    EXPECT_EQ(parsed(text), want) << text;
  }
  // Only a whole mark, and only at the very start.
  EXPECT_EQ(stored(parsed("\xEF\xBBk = v"), ini::kDefaultSection, "\xEF\xBBk"), "v");
  EXPECT_EQ(stored(parsed("a = 1\n\xEF\xBB\xBFk = v"), ini::kDefaultSection, "\xEF\xBB\xBFk"), "v");
}

TEST(IniExpand, References) {
  const ini::File f = parsed(
      "base = /var/app\n"
      "a = A\n"
      "self = S\n"
      "b = %(c)s\n"
      "c = C\n"
      "ping = %(pong)s\n"
      "pong = %(ping)s\n"
      "grow = g%(grow)s\n"
      "[log]\n"
      "filePath = %(base)s/logs\n"
      "a = own\n"
      "own = %(a)s\n"
      "twice = %(a)s-%(a)s\n"
      "missing = %(nowhere)s/x\n"
      "stops = %(nowhere)s %(base)s\n"
      "self = x%(self)s\n"
      "lonely = x%(lonely)s\n"
      "chain = %(b)s\n"
      "malformed = %(base) %()s %(base)x 50%(base)s\n"
      "loop = %(ping)s\n"
      "plain = 100%\n");
  struct Case {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"log", "filePath", "/var/app/logs"},
      {"log", "own", "own"},
      {"log", "twice", "own-own"},
      {"log", "missing", "%(nowhere)s/x"},
      {"log", "stops", "%(nowhere)s %(base)s"},
      {"log", "self", "xS"},
      {"log", "lonely", "x%(lonely)s"},
      {"log", "chain", "C"},
      {"log", "malformed", "%(base) %()s %(base)x 50/var/app"},
      {"log", "plain", "100%"},
      // 99 replacements, then the reference stays.
      {"log", "loop", "%(pong)s"},
      {"DEFAULT", "grow", "gggggggggggggggggggggggggggggggggggggggggggggggggg"
                          "gggggggggggggggggggggggggggggggggggggggggggggggggg%(grow)s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini::expanded(f, c.section, c.key), std::optional<std::string>(c.want))
        << c.section << "." << c.key;
  }
  EXPECT_EQ(ini::expanded(f, "log", "absent"), std::nullopt);
  EXPECT_EQ(ini::expanded(f, "absent", "a"), std::nullopt);
}

TEST(IniExpand, SelfDoublingStopsPastLimit) {
  const ini::File f = parsed("a = %(a)s%(a)s\n[log]\nfilePath = %(a)s\n");
  std::string v = ini::expanded(f, "log", "filePath").value();
  EXPECT_GT(v.size(), ini::kExpandLimit);
  EXPECT_LE(v.size(), 2 * ini::kExpandLimit);
  EXPECT_EQ(v, repeat("%(a)s", v.size() / 5));
}

TEST(IniExpand, LongReplacementStopsWithinThePass) {
  // Each replacement adds 600 KiB: the second one passes the limit and the
  // remaining references stay as they are.
  const std::string big(600 * 1024, 'x');
  const ini::File f = parsed("big = " + big + "\n[s]\nk = " + repeat("%(big)s", 10) + "\n");
  EXPECT_EQ(ini::expanded(f, "s", "k").value(), big + big + repeat("%(big)s", 8));
}

TEST(IniExpand, ValueAlreadyPastLimitIsKept) {
  const std::string v = "%(a)s" + std::string(ini::kExpandLimit, 'y');
  const ini::File f = parsed("a = A\n[s]\nk = " + v + "\n");
  EXPECT_EQ(ini::expanded(f, "s", "k").value(), v);
}

// Inputs that a naive reader would crash or stall on; they must stay linear.
TEST(IniRobust, HugeAndOddInputs) {
  const std::string tenMB(10 << 20, 'x');
  EXPECT_EQ(stored(parsed("k = " + tenMB), ini::kDefaultSection, "k"), tenMB);
  EXPECT_EQ(stored(parsed("[s]\nk = " + repeat(" \xC2\xA0", 2 << 20) + "v" +
                          repeat("\xE3\x80\x80", 2 << 20) + "\n"),
                   "s", "k"),
            "v");

  ini::File f;
  EXPECT_EQ(ini::parse(tenMB + "\n", f).msg, "key-value delimiter not found: " + tenMB + "\n");
  EXPECT_EQ(ini::parse("[" + tenMB, f).msg, "unclosed section: [" + tenMB);

  const size_t lines = 1'000'000;
  EXPECT_EQ(stored(parsed("k = \\\n" + repeat("x\\\n", lines)), ini::kDefaultSection, "k"),
            std::string(lines, 'x'));
  EXPECT_EQ(stored(parsed("k = `" + repeat("x\n", lines) + "`"), ini::kDefaultSection, "k"),
            repeat("x\n", lines));
}

TEST(IniRobust, ManySections) {
  std::string text;
  const int n = 100'000;
  for (int i = 0; i < n; ++i) text += "[s" + std::to_string(i) + "]\nk = " + std::to_string(i) + "\n";
  text += "[s0]\nk2 = again\n";
  ini::File f = parsed(text);
  EXPECT_EQ(f.sections.size(), size_t(n) + 1);  // and the default section
  EXPECT_EQ(stored(f, "s99999", "k"), "99999");
  EXPECT_EQ(stored(f, "s0", "k2"), "again");
}

TEST(IniRobust, ReferenceScanIsLinear) {
  // Many "%(" that never close, or close without the "s": no match, quickly.
  for (const std::string& v : {repeat("%(", 400'000), repeat("%(a)", 200'000) + "%(b"}) {
    const ini::File f = parsed("a = A\n[s]\nk = " + v + "\n");
    EXPECT_EQ(ini::expanded(f, "s", "k").value(), v);
  }
}

TEST(IniRead, File) {
  TempDir dir;
  // Whatever the bytes, readFile hands back exactly them.
  const std::string bytes = "\xEF\xBB\xBF" "a = 1\0\n"s + std::string(200'000, 'z');
  writeFile(dir / "c.ini", bytes);
  std::string got;
  EXPECT_FALSE(ini::readFile(dir / "c.ini", got));
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(ini::readFile(dir / "none.ini", got).msg,
            "open " + dir.path() + "/none.ini: no such file or directory");
  EXPECT_EQ(ini::readFile(dir.path(), got).msg, "BOM: read " + dir.path() + ": is a directory");
}

// Only a regular file is read, and only up to the limit: a FIFO would hang
// the start.
TEST(IniRead, OnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  std::string got;
  ASSERT_EQ(mkfifo((dir / "fifo.ini").c_str(), 0600), 0) << strerror(errno);
  auto read = std::async(std::launch::async, [&] { return ini::readFile(dir / "fifo.ini", got).msg; });
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the read of a FIFO hangs";
    close(open((dir / "fifo.ini").c_str(), O_WRONLY | O_NONBLOCK));  // lets it end
  }
  EXPECT_EQ(read.get(), "open " + dir / "fifo.ini" + ": not a regular file");
  EXPECT_TRUE(got.empty());
  // /dev/zero, which a reader without these checks would read for ever,
  // is tried on the service itself, where the run can be stopped.

  // Sparse: the size alone decides.
  for (size_t size : {ini::kMaxFileBytes, ini::kMaxFileBytes + 1}) {
    { std::ofstream(dir / "big.ini"); }
    ASSERT_EQ(truncate((dir / "big.ini").c_str(), off_t(size)), 0) << strerror(errno);
    error::Error e = ini::readFile(dir / "big.ini", got);
    if (size == ini::kMaxFileBytes) {
      EXPECT_FALSE(e) << e.msg;
      EXPECT_EQ(got.size(), size);
    } else {
      EXPECT_EQ(e.msg, "read " + dir / "big.ini" + ": larger than 16 MiB, the limit of a configuration file");
    }
  }
}
