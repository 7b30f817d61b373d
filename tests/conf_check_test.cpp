#include "cmd/veldrin/conf/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// A sound configuration; its lines are numbered for the table below.
const std::string kSound =
    "[kafka]\n"                          // 1
    "address = 127.0.0.1:9092\n"         // 2
    "topic = app,web\n"                  // 3
    "group = veldrin\n"                  // 4
    "[es]\n"                             // 5
    "address = http://127.0.0.1:9200\n"  // 6
    "max_chan_size = 10000\n"            // 7
    "nums = 4\n"                         // 8
    "[log]\n"                            // 9
    "filePath = $DIR/logs\n"             // 10
    "filename = veldrin.log\n"           // 11
    "loglevel = info\n"                  // 12
    "max_age = 7\n"                      // 13
    "[delivery]\n"                       // 14
    "mode = at-least-once\n"             // 15
    "bulk_docs = 1000\n"                 // 16
    "[metrics]\n"                        // 17
    "listen = 127.0.0.1:9464\n";         // 18

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from + " in the fixture");
  return text.replace(at, from.size(), to);
}

std::string shown(const std::vector<conf::Finding>& findings) {
  std::string out;
  for (const conf::Finding& f : findings)
    out += conf::describe("config.ini", f) + (f.startsAnyway ? " (starts)" : "") + "\n";
  return out;
}

// The findings for text, written to config.ini in dir with $DIR standing
// for dir. The start's own check, which reads no other file, must find
// exactly those the service starts anyway with.
std::vector<conf::Finding> checked(const TempDir& dir, std::string text) {
  for (size_t at; (at = text.find("$DIR")) != std::string::npos;) text.replace(at, 4, dir.path());
  writeFile(dir / "config.ini", text);
  auto passing = [](std::vector<conf::Finding> v) {
    std::erase_if(v, [](const conf::Finding& f) { return !f.startsAnyway; });
    return v;
  };
  std::vector<conf::Finding> all = conf::check(dir / "config.ini");
  EXPECT_EQ(shown(passing(conf::check(dir / "config.ini", conf::Scope::StartsAnyway))), shown(passing(all))) << text;
  return all;
}

}  // namespace

// The mistakes operators make, one fixture each: the sound file with a line
// or two changed. Each names where it stands and says what to write.
TEST(ConfCheck, CommonMistakes) {
  struct Want {
    size_t line;
    std::string says;  // a distinctive part of the text
    bool startsAnyway;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;  // first occurrence of each, replaced
    std::vector<Want> want;                                  // in line order
  } cases[] = {
      {"misspelled section", {{"[delivery]", "[delivry]"}},
       {{14, "unknown section [delivry]: did you mean [delivery]?", true}}},
      {"section in capitals", {{"[delivery]", "[Delivery]"}},
       {{14, "unknown section [Delivery]: did you mean [delivery]?", true}}},
      {"section with blanks", {{"[metrics]", "[ metrics ]"}},
       {{17, "unknown section [ metrics ]: did you mean [metrics]?", true}}},
      {"section in capitals, its keys missing", {{"[kafka]", "[Kafka]"}},
       {{0, "[kafka] address is missing", false},
        {0, "[kafka] topic is missing", false},
        {0, "[kafka] group is missing", false},
        {1, "unknown section [Kafka]: did you mean [kafka]?", true}}},
      {"section nothing resembles", {{"listen = 127.0.0.1:9464\n", "listen = 127.0.0.1:9464\n[tuning]\nx = 1\n"}},
       {{19, "unknown section [tuning], ignored: the sections are [kafka], [es], [log], [delivery] and [metrics]",
         true}}},
      {"misspelled key", {{"mode = at-least-once", "mdoe = at-least-once"}},
       {{15, "unknown key mdoe = at-least-once in [delivery]: did you mean mode?", true}}},
      {"key in the wrong case", {{"filePath = $DIR/logs", "filepath = $DIR/logs"}},
       {{10, "/logs in [log]: did you mean filePath?", true}}},
      {"key in the wrong section", {{"max_chan_size = 10000", "dead_letter_topic = dead"}},
       {{7, "unknown key dead_letter_topic = dead in [es]: it belongs in [delivery]", true}}},
      {"a multi-line value shown up to its line break", {{"max_age = 7", "max_age = `7\n`"}},
       {{13, "max_age = 7... in [log] is not a number", true}}},
      {"key nothing resembles", {{"max_age = 7", "colour = yes"}},
       {{13,
         "unknown key colour = yes in [log], ignored: the keys of [log] are filePath, filename, loglevel and max_age",
         true}}},
      {"secret under a misspelled key", {{"group = veldrin", "group = veldrin\nsasl_pasword = S3cretPw"}},
       {{5, "unknown key sasl_pasword = xxxxx in [kafka]: did you mean sasl_password?", true}}},
      {"a word for a number", {{"nums = 4", "nums = four"}},
       {{8, "nums = four in [es] is not a number and reads as 0: write a whole number", true}}},
      {"a unit after a number", {{"max_chan_size = 10000", "max_chan_size = 10k"}},
       {{7, "reads as 0: write a whole number in digits, such as max_chan_size = 10000", true}}},
      {"a fraction", {{"max_age = 7", "max_age = 1.5"}}, {{13, "max_age = 1.5 in [log] is not a number", true}}},
      {"leading zero reads as octal", {{"nums = 4", "nums = 010"}},
       {{8, "nums = 010 in [es] reads as 8, since a leading 0 means octal: write nums = 10 for 10, or nums = 8 "
            "(or 0o10) to keep 8",
         true}}},
      {"leading zeros and a sign, kept in the octal hint",
       {{"nums = 4", "nums = 0010"}, {"max_age = 7", "max_age = -010"}},
       {{8, "nums = 0010 in [es] reads as 8, since a leading 0 means octal: write nums = 10 for 10, or nums = 8 "
            "(or 0o10) to keep 8",
         true},
        {13, "max_age = -010 in [log] reads as -8, since a leading 0 means octal: write max_age = -10 for -10, or "
             "max_age = -8 (or -0o10) to keep -8",
         true}}},
      {"leading zero with a digit octal lacks", {{"bulk_docs = 1000", "bulk_docs = 09"}},
       {{16, "no 8 or 9) and reads as 0: write bulk_docs = 9", true}}},
      {"the last of a repeated key counts", {{"nums = 4", "nums = 4\nnums = four"}},
       {{9, "nums = four in [es] is not a number", true}}},
      {"log level in capitals", {{"loglevel = info", "loglevel = Debug"}},
       {{12, "loglevel = Debug in [log] is no log level and reads as info: did you mean debug?", true}}},
      {"log level nothing resembles", {{"loglevel = info", "loglevel = verbose"}},
       {{12, "reads as info: write one of panic, fatal, error, warning, info, debug and trace", true}}},
      {"too many index workers", {{"nums = 4", "nums = 2000"}},
       {{8, "invalid es setting nums 2000: must be at most 1024", false}}},
      {"a time-stamp field every document has", {{"nums = 4", "nums = 4\ntimestamp_field = msg"}},
       {{9, "invalid es setting timestamp_field \"msg\": every document already has that member", false}}},
      {"an index pattern with a fixed part no name can have", {{"nums = 4", "nums = 4\nindex = logs/{topic}"}},
       {{9, "invalid es setting index \"logs/{topic}\": no index name with \"logs/\" is valid: must not contain", false}}},
      {"an index pattern naming another key", {{"nums = 4", "nums = 4\n\nindex = {pipeline}-%Y"}},
       {{10, "invalid es setting index \"{pipeline}-%Y\": unknown {pipeline}: the known is {topic}", false}}},
      {"no index worker", {{"nums = 4", "nums = 0"}},
       {{8, "nums = 0 in [es] stops the start: write 1 to 1024", false}}},
      {"no nums at all", {{"nums = 4\n", ""}}, {{5, "[es] nums is missing or empty", false}}},
      {"negative queue", {{"max_chan_size = 10000", "max_chan_size = -1"}},
       {{7, "max_chan_size = -1 in [es] stops the start: write 0 or more", false}}},
      {"unknown compression", {{"max_chan_size = 10000", "compression = br"}},
       {{7, "invalid es setting compression \"br\": must be none or gzip", false}}},
      {"unknown assignor", {{"group = veldrin", "group = veldrin\nassignor = sticky"}},
       {{5, "invalid kafka setting assignor \"sticky\": must be range or cooperative-sticky", false}}},
      {"unknown delivery mode", {{"mode = at-least-once", "mode = exactly-once"}},
       {{15, "invalid delivery setting mode \"exactly-once\": must be best-effort or at-least-once", false}}},
      {"both load errors, though the load stops at the first",
       {{"mode = at-least-once", "mode = exactly-once"}, {"max_chan_size = 10000", "tls_verify = maybe"}},
       {{7, "invalid es setting tls_verify \"maybe\": must be true or false", false},
        {15, "invalid delivery setting mode", false}}},
      {"es address the URL parser refuses", {{"http://127.0.0.1:9200", "http://127.0.0.1:92000"}},
       {{6, "address in [es] does not parse (parse \"http://127.0.0.1:xxxxx\": Port number was not a decimal", false}}},
      {"password cut by a comment", {{"http://127.0.0.1:9200", "http://elastic:pa#55w0rd@127.0.0.1:9200"}},
       {{6, "does not parse (parse \"http://elastic:xxxxx\"", false},
        {6, "the value of address in [es] ends at its \"#\", which starts a comment anywhere in a value: write the "
            "address between backquotes, each \"#\" of its user or password as %23",
         false}}},
      {"kafka secret cut by a comment", {{"group = veldrin", "group = veldrin\nsasl_password = pa;55w0rd"}},
       {{5, "the value of sasl_password in [kafka] ends at its \";\"", false}}},
      {"kafka port out of range", {{"127.0.0.1:9092", "127.0.0.1:90920"}},
       {{2, "\"127.0.0.1:90920\" has no port number (1 to 65535); write HOST:PORT", false}}},
      {"kafka address as a URL", {{"127.0.0.1:9092", "kafka-1:9092, http://kafka-2:9092"}},
       {{2, "\"http://kafka-2:9092\" names no Kafka protocol", false}}},
      {"metrics listen without a host", {{"listen = 127.0.0.1:9464", "listen = 9464"}},
       {{18, "listen = 9464 in [metrics] is no address:port", false}}},
      {"blank after a comma in the topics", {{"topic = app,web", "topic = app, web"}},
       {{3, "\" web\" is no Kafka topic name (letters, digits, \".\", \"_\" and \"-\"; blanks count); write the "
            "topics separated by commas alone, such as topic = app,web",
         false}}},
      {"topic in capitals", {{"topic = app,web", "topic = app,Web"}},
       {{3, "\"Web\" is no Elasticsearch index name", false}}},
      {"TLS file missing", {{"max_chan_size = 10000", "ca_file = $DIR/none.pem"}},
       {{7, "/none.pem in [es] cannot be read (no such file or directory)", false}}},
      {"TLS file a directory", {{"group = veldrin", "group = veldrin\nssl_ca_file = $DIR"}},
       {{5, "in [kafka] cannot be read (is a directory)", false}}},
      {"client certificate without its key", {{"max_chan_size = 10000", "cert_file = $DIR/cert.pem"}},
       {{7, "cert_file in [es] without key_file stops the start: give both or neither", false}}},
      {"log directory under a file", {{"filePath = $DIR/logs", "filePath = $DIR/cert.pem/logs"}},
       {{10, "/cert.pem is not a directory", false}}},
      {"a list of nodes is sound", {{"http://127.0.0.1:9200", "http://127.0.0.1:9200, 127.0.0.1:9201"}}, {}},
      {"a node of a list the URL parser refuses, each one told",
       {{"http://127.0.0.1:9200", "http://127.0.0.1:92000,127.0.0.1:9201,http://u:55w0rd@127.0.0.1:x"}},
       {{6, "address in [es] does not parse (parse \"http://127.0.0.1:xxxxx\"", false},
        {6, "address in [es] does not parse (parse \"http://u:xxxxx@127.0.0.1:x\"", false}}},
      {"an empty node in a list", {{"http://127.0.0.1:9200", "http://127.0.0.1:9200,,127.0.0.1:9201"}},
       {{6, "invalid es setting address \"http://127.0.0.1:9200,,http://127.0.0.1:9201\": node 2 of 3 is empty",
         false}}},
      {"parse error: nothing else is judged", {{"[es]", "[es"}, {"nums = 4", "nums = four"}},
       {{5, "unclosed section: [es\n", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir / "cert.pem", "-----BEGIN CERTIFICATE-----\n");
    std::string text = kSound;
    for (const auto& [from, to] : c.edits) text = replaced(text, from, to);
    const std::vector<conf::Finding> got = checked(dir, text);
    ASSERT_EQ(got.size(), c.want.size()) << shown(got);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].line, c.want[i].line) << shown(got);
      EXPECT_THAT(got[i].text, HasSubstr(c.want[i].says)) << shown(got);
      EXPECT_EQ(got[i].startsAnyway, c.want[i].startsAnyway) << shown(got);
      EXPECT_THAT(got[i].text, Not(HasSubstr("55w0rd")));
      EXPECT_THAT(got[i].text, Not(HasSubstr("S3cret")));
    }
  }
}

// No finding for a sound file: the fixture above, the packaged example
// (its log directory moved to where this test may write), and one that
// leans on the dialect: references to the default section, comments,
// backquotes, repeated keys.
TEST(ConfCheck, SoundFilesGiveNoFinding) {
  TempDir dir;
  EXPECT_EQ(shown(checked(dir, kSound)), "");

  std::string example = readFile(VELDRIN_SOURCE_DIR "/packaging/config.ini.example");
  ASSERT_THAT(example, HasSubstr("filePath = /var/log/veldrin\n"));
  example = replaced(example, "filePath = /var/log/veldrin\n", "filePath = $DIR/var/log/veldrin\n");
  EXPECT_EQ(shown(checked(dir, example)), "");

  EXPECT_EQ(shown(checked(dir,
                          "host = 127.0.0.1\n"
                          "[kafka]\n"
                          "address = %(host)s:9092 ; the broker\n"
                          "topic = app\n"
                          "group = g\n"
                          "sasl_password = `pa;55#w0rd`\n"
                          "[es]\n"
                          "address = `http://elastic:pa%2355;w0rd@%(host)s:9200`\n"
                          "nums = 1\n"
                          "nums = 0x10\n"
                          "max_chan_size = 0\n"
                          "max_chan_bytes = 1_000_000\n"
                          "[log]\n"
                          "filePath = $DIR\n"
                          "filename = svc.log\n"
                          "loglevel = trace\n"
                          "max_age = -1\n"
                          "[delivery]\n"
                          "mode = best-effort\n"
                          "linger_ms = 0o17\n"
                          "[metrics]\n"
                          "listen = [::1]:0\n")),
            "");
}

// What the check cannot get past: the file itself.
TEST(ConfCheck, UnreadableFileIsTheOnlyFinding) {
  TempDir dir;
  const std::vector<conf::Finding> got = conf::check(dir / "none.ini");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(conf::describe("none.ini", got[0]),
            "none.ini:0: open " + dir / "none.ini" + ": no such file or directory");
  EXPECT_FALSE(got[0].startsAnyway);
}

// The log directory must take files from the user who runs the check:
// an unprivileged user, where this test runs as root.
TEST(ConfCheck, LogDirectoryNotWritableByTheUser) {
  if (geteuid() != 0) {
    TempDir dir;
    fs::create_directory(dir / "ro");
    fs::permissions(dir / "ro", fs::perms(0555));
    const auto got = checked(dir, replaced(kSound, "filePath = $DIR/logs", "filePath = $DIR/ro/logs"));
    ASSERT_EQ(got.size(), 1u) << shown(got);
    EXPECT_THAT(got[0].text, HasSubstr("/ro is not writable by"));
    return;
  }
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  fs::create_directory(dir / "ro");
  fs::permissions(dir / "ro", fs::perms(0755));
  fs::create_directory(dir / "ro/existing");
  writeFile(dir / "config.ini", replaced(kSound, "filePath = $DIR/logs", "filePath = " + dir / "ro/logs"));
  writeFile(dir / "existing.ini", replaced(kSound, "filePath = $DIR/logs", "filePath = " + dir / "ro/existing"));
  fs::permissions(dir / "config.ini", fs::perms(0644));
  fs::permissions(dir / "existing.ini", fs::perms(0644));
  // The child says what it found through a pipe.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string out;
    for (const char* name : {"config.ini", "existing.ini"})
      for (const conf::Finding& f : conf::check(dir / name)) out += conf::describe(name, f) + "\n";
    const bool written = write(fds[1], out.data(), out.size()) == ssize_t(out.size());
    _exit(written ? 0 : 4);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, "config.ini:10: log directory " + dir / "ro/logs" + " cannot be made: " + dir / "ro" +
                     " is not writable by nobody (permission denied); create it for the service's user (install -d "
                     "-o veldrin -g veldrin -m 0750 " + dir / "ro/logs" + "), or point filePath elsewhere\n"
                     "existing.ini:10: log directory " + dir / "ro/existing" +
                     " is not writable by nobody (permission denied); create it for the service's user (install -d "
                     "-o veldrin -g veldrin -m 0750 " + dir / "ro/existing" + "), or point filePath elsewhere\n");
}
