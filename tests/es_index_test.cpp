// [es] index: the pattern's expansion and refusals, the names a claim
// makes from it, and the index-name rules those names are checked by.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkgs/es/document.h"
#include "pkgs/es/index_name.h"
#include "pkgs/es/index_pattern.h"
#include "pkgs/es/status.h"
#include "tools/es-standin/bodies.h"

namespace {

using ::testing::HasSubstr;

// Both helpers count milliseconds from the Unix epoch. This one makes the consume time that
// makeDocument and stampTime take; stamp() below makes the message time an index name is built
// from.
timefmt::Time at(int64_t ms) { return timefmt::Time(std::chrono::milliseconds(ms)); }
timefmt::Millis stamp(int64_t ms) { return timefmt::Millis(std::chrono::milliseconds(ms)); }

// EXPECT and not ASSERT, because a GoogleTest ASSERT returns from a void function and this one
// must give back a pattern. A pattern that is refused fails the test, yet the caller still goes on
// with whatever p holds.
es::IndexPattern compiled(const std::string& text) {
  es::IndexPattern p;
  EXPECT_FALSE(es::compileIndexPattern(text, p)) << text;
  return p;
}

// The name is appended to an empty string, so what comes back is the expansion alone. The pattern
// is compiled again on each call, which keeps the rows below independent of one another.
std::string expanded(const std::string& text, std::string_view topic, int64_t ms) {
  std::string out;
  es::appendIndexName(out, compiled(text), topic, stamp(ms));
  return out;
}

// Rows sit on both sides of a boundary, where a slip in rounding or zone would show: 1772755199999
// still belongs to 5 March and one millisecond more to 6 March, and 13 hours past that midnight
// gives 13 until the last millisecond before 14. %% yields one % sign, and {topic} may appear
// twice or not at all.
TEST(IndexPattern, ExpandsTopicAndUtcDate) {
  struct Row {
    std::string pattern, topic;
    int64_t ms;
    std::string want;
  } rows[] = {
      {"logs-{topic}-%Y.%m.%d", "app", 1772755199999, "logs-app-2026.03.05"},  // 2026-03-05T23:59:59.999Z
      {"logs-{topic}-%Y.%m.%d", "app", 1772755200000, "logs-app-2026.03.06"},  // a millisecond later
      {"%Y%m%d%H", "app", 1772755200000 + 13 * 3600000, "2026030613"},
      {"%Y%m%d%H", "app", 1772755200000 + 13 * 3600000 + 1, "2026030613"},  // within the hour: rounded down
      {"%Y%m%d%H", "app", 1772755200000 + 14 * 3600000 - 1, "2026030613"},
      {"%Y%m%d-%H", "app", 1772755199999, "20260305-23"},  // the day's last millisecond
      {"{topic}-%H", "web", 1709164800000 + 23 * 3600000, "web-23"},  // 2024-02-29, a leap day
      {"{topic}-%Y.%m.%d", "web", 1709164800000, "web-2024.02.29"},
      {"{topic}-%Y", "app", 0, "app-1970"},
      {"{topic}", "app", 0, "app"},
      {"a%%b-{topic}{topic}", "app", 0, "a%b-appapp"},
      {"fixed", "app", 1772755200000, "fixed"},
      {"%%%Y%%", "app", 1772755200000, "%2026%"},
  };
  for (const Row& r : rows) EXPECT_EQ(expanded(r.pattern, r.topic, r.ms), r.want) << r.pattern << " " << r.ms;
}

// A pattern is refused before a topic is known if no topic could make its names valid, so the
// literal pieces and the least possible length decide. %Y counts four bytes and %m two: 250
// letters, a dash, the year, a dot and the month make 250 + 1 + 4 + 1 + 2 = 258, over the limit of
// 255.
TEST(IndexPattern, RefusesWhatCanNeverNameAnIndex) {
  struct Row {
    // The reason is matched as a part of the message, so a row may give just the words that tell
    // its case from the others.
    std::string pattern, why;
  } rows[] = {
      {"logs-%y", "unknown %y: the known are %Y, %m, %d, %H and %%"},
      {"logs-%M-{topic}", "unknown %M"},
      {"logs-{topic}-%", "a % ends it; write %% for a % sign"},
      {"logs-{Topic}", "unknown {Topic}: the known is {topic}"},
      {"logs-{}", "unknown {}"},
      {"logs-{topic", "a { is not closed"},
      {"Logs-{topic}", "no index name with \"Logs-\" is valid: must be lowercase"},
      {"logs-{topic}-X", "no index name with \"-X\" is valid: must be lowercase"},
      {"logs/{topic}", "no index name with \"logs/\" is valid: must not contain the following characters"},
      {"logs {topic}", "must not contain the following characters"},
      {"logs#{topic}", "no index name with \"logs#\" is valid: must not contain '#'"},
      {"logs:{topic}", "must not contain ':'"},
      {"-{topic}", "no index name with \"-\" is valid: must not start with '_', '-', or '+'"},
      {"_%Y", "must not start with '_', '-', or '+'"},
      {"..", "\"..\" is no valid index name: must not be '.' or '..'"},
      {std::string(250, 'a') + "-%Y.%m", "its names have at least 258 bytes, over the 255 an index name may have"},
      {std::string(256, 'a'), "index name is too long, (256 > 255)"},
      {std::string(253, 'a') + "%Y", "its names have at least 257 bytes"},
  };
  for (const Row& r : rows) {
    es::IndexPattern p;
    error::Error err = es::compileIndexPattern(r.pattern, p);
    EXPECT_THAT(err.msg, HasSubstr(r.why)) << r.pattern;
  }
  // What looks odd but can make a valid name.
  for (const std::string& ok : std::vector<std::string>{"", "{topic}", "a_{topic}-+%H", ".logs-{topic}", "%Y-{topic}",
                                                        "{topic}}", std::string(254, 'a') + "{topic}", std::string(255, 'a'),
                                                        std::string(251, 'a') + "%Y"}) {
    // These reach the edge without crossing it: 254 letters leave one byte for a topic, and 251
    // plus a four-digit year make exactly 255. The signs _, - and + are refused at the start of a
    // name only, a lone } is literal text, and the empty pattern compiles too, meaning that no
    // pattern is set.
    es::IndexPattern p;
    EXPECT_FALSE(es::compileIndexPattern(ok, p)) << ok;
  }
}

// A claim's names: one per hour of message time, shared by its documents;
// the topic alone decides whether a name breaks the rules.
TEST(IndexNames, OneNamePerHourCheckedOnce) {
  // The names object is given a pointer to the pattern, so the pattern is declared first and
  // outlives it.
  const es::IndexPattern p = compiled("logs-{topic}-%Y.%m.%d.%H");
  es::IndexNames names(&p);
  constexpr int64_t kDay = 1772668800000;  // 2026-03-05T00:00:00Z
  // The result is a pointer shared by the documents of one hour. The comparisons with first and
  // later below are therefore about identity: equal text in a second object would fail them.
  const auto first = names.of("app", stamp(kDay + 5));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "logs-app-2026.03.05.00");
  EXPECT_EQ(first->problem, "");
  EXPECT_EQ(names.of("app", stamp(kDay + 3599999)), first) << "the same hour: the same name, not made again";
  const auto later = names.of("app", stamp(kDay + 3600000));
  EXPECT_EQ(later->name, "logs-app-2026.03.05.01") << "a new hour of the same day";
  // Going back to the first hour after the second was used shows that more than the latest name is
  // remembered.
  EXPECT_EQ(names.of("app", stamp(kDay + 7)), first) << "an hour seen before is kept";
  EXPECT_EQ(names.of("app", stamp(kDay + 3600000 + 9)), later);
  // One millisecond before midnight falls in hour 23 of the day before; 86400000 milliseconds
  // after it is the same hour of the next day.
  EXPECT_EQ(names.of("app", stamp(kDay - 1))->name, "logs-app-2026.03.04.23");
  EXPECT_EQ(names.of("app", stamp(kDay + 86400000))->name, "logs-app-2026.03.06.00");

  // The pattern's own text is lowercase and compiled without error, so the fault can come from the
  // topic alone. The name is still made in full, with the reason kept beside it for the caller to
  // act on.
  const auto bad = names.of("App", stamp(kDay));
  EXPECT_EQ(bad->name, "logs-App-2026.03.05.00");
  EXPECT_EQ(bad->problem, "must be lowercase");

  // A null result tells the caller to use the topic itself as the index. A null pattern and an
  // empty one give the same answer, even for a topic such as App that a pattern's name would be
  // refused for.
  es::IndexNames none(nullptr);
  EXPECT_EQ(none.of("app", stamp(kDay)), nullptr) << "no pattern: the topic, unchecked";
  const es::IndexPattern empty = compiled("");
  EXPECT_EQ(es::IndexNames(&empty).of("App", stamp(kDay)), nullptr);
}

// Every time stamp Kafka can carry names its index and fills the
// time-stamp member with the same instant, to the last year an int64 of
// milliseconds reaches; one without a time stamp (negative) takes the
// consume time in both.
TEST(IndexNames, NameAndTimeStampMemberAgreeOverTheWholeRange) {
  const es::IndexPattern p = compiled("logs-{topic}-%Y.%m.%d.%H");
  // A consume time far from 1970 makes the fallback rows differ from the row with stamp 0, which
  // is a real time and must not be taken for a missing one.
  const timefmt::Time consumed = at(1772755199999);  // 2026-03-05T23:59:59.999Z
  struct Row {
    int64_t ms;
    std::string index, member;
  } rows[] = {
      {-5, "logs-app-2026.03.05.23", "2026-03-05T23:59:59.999Z"},
      {-1, "logs-app-2026.03.05.23", "2026-03-05T23:59:59.999Z"},
      {INT64_MIN, "logs-app-2026.03.05.23", "2026-03-05T23:59:59.999Z"},
      {0, "logs-app-1970.01.01.00", "1970-01-01T00:00:00.000Z"},
      {1, "logs-app-1970.01.01.00", "1970-01-01T00:00:00.001Z"},
      {9223372036854, "logs-app-2262.04.11.23", "2262-04-11T23:47:16.854Z"},  // the clock's last millisecond
      {9223372036855, "logs-app-2262.04.11.23", "2262-04-11T23:47:16.855Z"},
      {253402214400000, "logs-app-9999.12.31.00", "9999-12-31T00:00:00.000Z"},
      {253402300799999, "logs-app-9999.12.31.23", "9999-12-31T23:59:59.999Z"},
      {253402300800000, "logs-app-10000.01.01.00", "+10000-01-01T00:00:00.000Z"},
      {INT64_MAX, "logs-app-292278994.08.17.07", "+292278994-08-17T07:12:55.807Z"},
  };
  // Names are made anew for each row; otherwise stamps 0 and 1, which share an hour, would be
  // served by one remembered name.
  for (const Row& r : rows) {
    es::IndexNames names(&p);
    const es::Message m{"app", 0, 1, r.ms, "k", "{}"};
    es::LogData d = es::makeDocument(m, consumed, true, "@timestamp");
    // makeDocument gets the raw stamp together with the consume time, while the name needs the
    // choice between them already made. stampTime makes it by the same rule, so for -1 both show
    // 23:59:59.999 on 5 March.
    d.Index = names.of(m.topic, es::stampTime(m.timestampMs, consumed));
    EXPECT_EQ(es::indexOf(d), r.index) << r.ms;
    // The member is stored as ready JSON text with its leading comma, to follow other members.
    // Years above 9999 carry a plus sign here but not in the index name.
    EXPECT_EQ(d.Stamp, R"(,"@timestamp":")" + r.member + "\"") << r.ms;
    EXPECT_EQ(d.Index->problem, "") << r.ms;
  }
}

// A document's index names its _bulk action; the estimate follows it, and
// without a pattern both are as they were.
TEST(IndexNames, DocumentGoesToItsIndex) {
  const es::IndexPattern p = compiled("logs-{topic}-%Y.%m.%d");
  es::IndexNames names(&p);
  const es::Message m{"app", 0, 4, 1772755199999, "k", R"({"msg":"hi"})"};
  // Both documents come from the same message, so any difference further down is due to the index.
  // The consume time is 0 on purpose: had it been used by mistake, the dated name would say 1970.
  es::LogData plain = es::makeDocument(m, at(0), true);
  es::LogData dated = es::makeDocument(m, at(0), true);
  dated.Index = names.of(m.topic, es::stampTime(m.timestampMs, at(0)));
  EXPECT_EQ(es::indexOf(plain), "app");
  EXPECT_EQ(es::indexOf(dated), "logs-app-2026.03.05");
  std::string a, b;
  es::appendBulkItem(a, plain);
  es::appendBulkItem(b, dated);
  EXPECT_THAT(a, ::testing::StartsWith(R"({"create":{"_index":"app","_id":"0-4-1772755199999"}})"
                                       "\n"));
  EXPECT_THAT(b, ::testing::StartsWith(R"({"create":{"_index":"logs-app-2026.03.05","_id":"0-4-1772755199999"}})"
                                       "\n"));
  EXPECT_EQ(a.substr(a.find('\n')), b.substr(b.find('\n'))) << "the body is the same";
  // The estimate must grow by just what the longer name adds to the request: logs-app-2026.03.05
  // has 19 bytes and app has 3, so 16.
  EXPECT_EQ(es::estimateBulkItem(dated) - es::estimateBulkItem(plain), b.size() - a.size());
  EXPECT_EQ(es::heldBytes(dated), es::heldBytes(plain)) << "the name is the claim's, shared";
}

// A part is judged without knowing the rest of the name, so it is refused only for what no
// neighbour could mend. A single dot passes here, though a whole name of one dot does not.
TEST(IndexName, PartsThatBreakEveryName) {
  struct Row {
    std::string part;
    // Whether the part opens the name. The leading-sign rule applies only then, which is why -logs
    // passes in one row and fails in the next.
    bool first;
    std::string want;
  } rows[] = {
      {"logs-", true, ""},
      {"-logs", false, ""},
      {"-logs", true, "must not start with '_', '-', or '+'"},
      {"+", true, "must not start with '_', '-', or '+'"},
      {"Logs", false, "must be lowercase"},
      {"a*b", false, "must not contain the following characters [ , \", *, \\, <, |, ,, >, /, ?]"},
      {"a#b", false, "must not contain '#'"},
      {"a:b", false, "must not contain ':'"},
      {".", true, ""},  // ".logs" is a name
      {"", true, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(es::indexNamePartProblem(r.part, r.first), r.want) << r.part;
}

// The limit counts bytes and a name may have exactly 255 of them.
TEST(IndexName, AtMost255Bytes) {
  // The accented letter takes two bytes in UTF-8, so 253 + 2 fits exactly and 254 + 2 = 256 is
  // refused although it has only 255 characters.
  struct Row {
    std::string name, want;
  } rows[] = {
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "index name is too long, (256 > 255)"},
      {std::string(253, 'a') + "\xc3\xa9", ""},  // 255 bytes, 254 characters
      {std::string(254, 'a') + "\xc3\xa9", "index name is too long, (256 > 255)"},
  };
  for (const Row& r : rows) EXPECT_EQ(es::indexNameProblem(r.name), r.want) << r.name.size();
}

// The refusal made here is the one a node gives, so the warning logged for
// it is the one a real 400 would give.
TEST(IndexName, RefusalIsTheNodesAnswer) {
  for (const std::string& name : std::vector<std::string>{"Web", "a#b", std::string(256, 'a'), "-x"}) {
    const std::string problem = es::indexNameProblem(name);
    // ASSERT, since building a refusal for a name without a problem would make the comparisons
    // below meaningless.
    ASSERT_NE(problem, "") << name;
    const std::string ours = es::invalidIndexAnswer(name, problem);
    const std::string node =
        tools::errorBody(400, "invalid_index_name_exception", es::invalidIndexReason(name, problem),
                         {{"index_uuid", "_na_"}, {"index", name}});
    // Both bodies are parsed before they are compared, so the order of members and the spacing do
    // not matter, only names and values.
    EXPECT_EQ(nlohmann::json::parse(ours), nlohmann::json::parse(node)) << ours;
    // The body made here also goes through the reader of error answers, which must find the reason
    // and the type in it as it would in a response.
    EXPECT_EQ(es::statusError(400, ours).msg, "elasticsearch: Error 400 (Bad Request): Invalid index name [" + name +
                                                  "], " + problem + " [type=invalid_index_name_exception]");
  }
}

}  // namespace
