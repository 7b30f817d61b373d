/*
 * Builds log documents from Kafka messages and checks the exact JSON text that would go to
 * Elasticsearch. Some tests fill a LogData by hand and pass it to toJSON; others start from a
 * Message, run it through makeDocument, and then compare both the plain body and the create action
 * with body that appendBulkItem adds. Since create_time follows the local zone, each test that
 * serialises a document first sets the zone. The last test guards the names of the built-in
 * members.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkgs/es/document.h"
#include "tests/support/zone.h"

using es::LogData;

TEST(LogDocument, ExactForm) {
  ZoneScope zone("UTC0");
  struct Case {
    // LogData is filled by position: after the time come ai_tips, msg_id and msg. These neighbours
    // are all strings, so reordering the fields would still compile and put values under the wrong
    // keys. The nanoseconds lose trailing zeros: 500000000 gives .5, 123000 gives .000123, and 0
    // gives no fraction.
    LogData doc;
    std::string want;
  } cases[] = {
      {{"web", "", 0, unixTime(1700000000), "", "", "", "", {}},
       R"({"topic":"web","data":"","is_analysis":0,"create_time":"2023-11-14T22:13:20Z","ai_tips":"","msg_id":"","msg":""})"},
      {{"app", "<a>&\b\f\x7f", 0, unixTime(1700000000, 500000000), "", "k\xff", "m\n", "", {}},
       R"({"topic":"app","data":"\u003ca\u003e\u0026\u0008\u000c)"
       "\x7f"
       R"(","is_analysis":0,"create_time":"2023-11-14T22:13:20.5Z","ai_tips":"","msg_id":"k\ufffd","msg":"m\n"})"},
      {{"t", "\u4e2d", -12, unixTime(1700000000, 123000), "tip", "", "", "", {}},
       "{\"topic\":\"t\",\"data\":\"\u4e2d\",\"is_analysis\":-12,\"create_time\":\"2023-11-14T22:13:20.000123Z\","
       "\"ai_tips\":\"tip\",\"msg_id\":\"\",\"msg\":\"\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(es::toJSON(c.doc), c.want);
}

TEST(LogDocument, ZoneEastOfUtcKeepsLocalTime) {
  // POSIX zone strings count hours west of UTC as positive, so CST-8 lies eight hours east:
  // 22:13:20 on the 14th becomes 06:13:20 on the 15th, written with +08:00.
  ZoneScope zone("CST-8");
  LogData d{"web", "x", 0, unixTime(1700000000, 120000000), "", "", "", "", {}};
  auto parsed = nlohmann::json::parse(es::toJSON(d));
  EXPECT_EQ(parsed["create_time"], "2023-11-15T06:13:20.12+08:00");
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  // The parsed object sorts its keys, so this can check how many there are but not their order,
  // which ExactForm covers.
  EXPECT_EQ(keys.size(), 7u);
}

// A message's bytes through to both wire forms: the single-document body,
// and the create action and body of its _bulk lines. The consume time is
// set apart from every message's own time stamp.
TEST(LogDocument, FromMessageToBothWireForms) {
  ZoneScope zone("UTC0");
  // Several rows carry 1700000000000 ms, the same second without the fraction. A create_time taken
  // from the message would end in :20Z there instead of :20.25Z.
  const timefmt::Time consumed = unixTime(1700000000, 250000000);
  // A message lists topic, partition, offset, time stamp, key and value. The key becomes msg_id,
  // while the numbers appear only in the action's _id.
  struct Row {
    es::Message m;
    std::string body, action;
  } rows[] = {
      {{"web", 3, 1042, 1734339600123, "req-1", R"({"msg":"hello","level":"info"})"},
       R"({"topic":"web","data":"{\"msg\":\"hello\",\"level\":\"info\"}","is_analysis":0,)"
       R"("create_time":"2023-11-14T22:13:20.25Z","ai_tips":"","msg_id":"req-1","msg":"hello"})",
       R"({"create":{"_index":"web","_id":"3-1042-1734339600123"}})"},
      {{"web", 0, 7, 1734339600124, "", R"({"MSG":"upper"})"},
       R"({"topic":"web","data":"{\"MSG\":\"upper\"}","is_analysis":0,)"
       R"("create_time":"2023-11-14T22:13:20.25Z","ai_tips":"","msg_id":"","msg":"upper"})",
       R"({"create":{"_index":"web","_id":"0-7-1734339600124"}})"},
      // The last "msg" member in any case gives the text.
      {{"app", 1, 8, 1700000000000, "k", R"({"msg":"first","Msg":"second","level":3})"},
       R"({"topic":"app","data":"{\"msg\":\"first\",\"Msg\":\"second\",\"level\":3}","is_analysis":0,)"
       R"("create_time":"2023-11-14T22:13:20.25Z","ai_tips":"","msg_id":"k","msg":"second"})",
       R"({"create":{"_index":"app","_id":"1-8-1700000000000"}})"},
      {{"app", 1, 9, 1700000000001, "k", R"({"level":"info","message":"not it"})"},
       R"({"topic":"app","data":"{\"level\":\"info\",\"message\":\"not it\"}","is_analysis":0,)"
       R"("create_time":"2023-11-14T22:13:20.25Z","ai_tips":"","msg_id":"k","msg":""})",
       R"({"create":{"_index":"app","_id":"1-9-1700000000001"}})"},
      {{"app", 2, 0, 0, "", "plain text <line> & more"},
       R"({"topic":"app","data":"plain text \u003cline\u003e \u0026 more","is_analysis":0,)"
       R"("create_time":"2023-11-14T22:13:20.25Z","ai_tips":"","msg_id":"","msg":""})",
       R"({"create":{"_index":"app","_id":"2-0-0"}})"},
      // Invalid UTF-8: the decoded text holds U+FFFD itself, the raw value
      // its escape.
      {{"app", 2, 1, 5, "", "{\"msg\":\"caf\xe9 ok\"}"},
       R"({"topic":"app","data":"{\"msg\":\"caf\ufffd ok\"}","is_analysis":0,)"
       R"("create_time":"2023-11-14T22:13:20.25Z","ai_tips":"","msg_id":"","msg":"caf)"
       "\xEF\xBF\xBD"
       R"( ok"})",
       R"({"create":{"_index":"app","_id":"2-1-5"}})"},
      // Escapes resolved in "msg", kept as text in "data".
      {{"app", 4, 10, 6, "", R"({"msg":"a\"b\\c\n\t\u0001\u00e9\u2028 <i>"})"},
       R"({"topic":"app","data":"{\"msg\":\"a\\\"b\\\\c\\n\\t\\u0001\\u00e9\\u2028 \u003ci\u003e\"}","is_analysis":0,)"
       R"("create_time":"2023-11-14T22:13:20.25Z","ai_tips":"","msg_id":"","msg":"a\"b\\c\n\t\u0001)"
       "\xC3\xA9"
       R"(\u2028 \u003ci\u003e"})",
       R"({"create":{"_index":"app","_id":"4-10-6"}})"},
      // A raw control byte inside a string is not JSON: no "msg".
      {{"app", 4, 11, 7, "", "{\"msg\":\"x\x01\b\f\x7f\"}"},
       R"({"topic":"app","data":"{\"msg\":\"x\u0001\u0008\u000c)"
       "\x7f"
       R"(\"}","is_analysis":0,"create_time":"2023-11-14T22:13:20.25Z","ai_tips":"","msg_id":"","msg":""})",
       R"({"create":{"_index":"app","_id":"4-11-7"}})"},
      {{"web", 0, 1, 1700000000000, "", ""},
       R"({"topic":"web","data":"","is_analysis":0,)"
       R"("create_time":"2023-11-14T22:13:20.25Z","ai_tips":"","msg_id":"","msg":""})",
       R"({"create":{"_index":"web","_id":"0-1-1700000000000"}})"},
      {{"web", 0, 2, 1700000000000, R"(say "hi"\now)", R"({"msg":"k"})"},
       R"({"topic":"web","data":"{\"msg\":\"k\"}","is_analysis":0,)"
       R"("create_time":"2023-11-14T22:13:20.25Z","ai_tips":"","msg_id":"say \"hi\"\\now","msg":"k"})",
       R"({"create":{"_index":"web","_id":"0-2-1700000000000"}})"},
      // No time stamp: 0 in the id; the document still has the consume time.
      {{"web", 5, 77, -1, "", R"({"msg":"late"})"},
       R"({"topic":"web","data":"{\"msg\":\"late\"}","is_analysis":0,)"
       R"("create_time":"2023-11-14T22:13:20.25Z","ai_tips":"","msg_id":"","msg":"late"})",
       R"({"create":{"_index":"web","_id":"5-77-0"}})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.m.value));
    const LogData plain = es::makeDocument(r.m, consumed, false);
    EXPECT_EQ(plain.Id, "") << "only at-least-once delivery gives an id";
    EXPECT_EQ(es::toJSON(plain), r.body);

    // The same message again, now with an id. The bulk body is compared with the same r.body, so
    // the id may show up in the action line and nowhere in the document.
    const LogData withId = es::makeDocument(r.m, consumed, true);
    std::string bulk;
    es::appendBulkItem(bulk, withId);
    // The bulk format is newline-delimited, and the last line needs its newline as well, so items
    // can be appended one after another.
    EXPECT_EQ(bulk, r.action + "\n" + r.body + "\n");
  }
}

// With a time-stamp field every document ends in that member: the
// message's Kafka time stamp in UTC with milliseconds whatever the local
// zone, or the consume time when the message has none; the name is escaped
// as any key. The id and the other members are as without it.
TEST(LogDocument, TimestampFieldEndsBothWireForms) {
  ZoneScope zone("CST-8");
  // Chosen to tell cutting from rounding: 250999999 ns cut to milliseconds is .250, rounded it
  // would be .251. create_time still prints all nine digits.
  const timefmt::Time consumed = unixTime(1700000000, 250999999);
  // Left without its closing brace, which each row's tail supplies after the optional member.
  const std::string head = R"({"topic":"web","data":"{\"msg\":\"hi\"}","is_analysis":0,)"
                           R"("create_time":"2023-11-15T06:13:20.250999999+08:00","ai_tips":"","msg_id":"k","msg":"hi")";
  // Unlike create_time, this member always has three decimals: .000 stays and 7 ms is padded to
  // .007. With -1 the two fallbacks differ: the id takes 0, the member the consume time. An empty
  // field name adds no member, so the tail is just the brace.
  struct Row {
    std::string field;
    int64_t timestampMs;
    std::string tail, id;
  } rows[] = {
      {"@timestamp", 1734339600123, R"(,"@timestamp":"2024-12-16T09:00:00.123Z"})", "3-9-1734339600123"},
      {"@timestamp", 1734339600000, R"(,"@timestamp":"2024-12-16T09:00:00.000Z"})", "3-9-1734339600000"},
      {"@timestamp", 7, R"(,"@timestamp":"1970-01-01T00:00:00.007Z"})", "3-9-7"},
      // None: the consume time, cut to the millisecond.
      {"@timestamp", -1, R"(,"@timestamp":"2023-11-14T22:13:20.250Z"})", "3-9-0"},
      {"event \"time\"\\<x>", 1734339600123, R"(,"event \"time\"\\\u003cx\u003e":"2024-12-16T09:00:00.123Z"})",
       "3-9-1734339600123"},
      {"", 1734339600123, "}", "3-9-1734339600123"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field + " " + std::to_string(r.timestampMs));
    const es::Message m{"web", 3, 9, r.timestampMs, "k", R"({"msg":"hi"})"};
    const LogData plain = es::makeDocument(m, consumed, false, r.field);
    EXPECT_EQ(es::toJSON(plain), head + r.tail);
    EXPECT_TRUE(nlohmann::json::accept(es::toJSON(plain)));

    const LogData withId = es::makeDocument(m, consumed, true, r.field);
    std::string bulk;
    es::appendBulkItem(bulk, withId);
    EXPECT_EQ(bulk, R"({"create":{"_index":"web","_id":")" + r.id + "\"}}\n" + head + r.tail + "\n");
    const LogData without = es::makeDocument(m, consumed, true);
    std::string bulkWithout;
    es::appendBulkItem(bulkWithout, without);
    // Only the difference between the estimates has to be exact, not each estimate. For
    // "@timestamp" it is 40 bytes: comma, 12 for the quoted name, colon, 26 for the quoted time. A
    // name that needs escaping counts at its escaped length, and an empty one adds 0.
    EXPECT_EQ(es::estimateBulkItem(withId) - es::estimateBulkItem(without), bulk.size() - bulkWithout.size())
        << "a batch's size counts the member";
  }
}

// A time-stamp field with one of these names would put the same key into the object twice.
TEST(LogDocument, TimestampFieldCannotBeAMemberTheDocumentHas) {
  for (const char* m : {"topic", "data", "is_analysis", "create_time", "ai_tips", "msg_id", "msg"})
    EXPECT_TRUE(es::isDocumentMember(m)) << m;
  // The match is exact in case and spacing: "Msg" is free as a field name, although makeDocument
  // accepts any case when it looks for "msg" inside a message.
  for (const char* m : {"@timestamp", "", "Msg", "timestamp", "msg "}) EXPECT_FALSE(es::isDocumentMember(m)) << m;
}
