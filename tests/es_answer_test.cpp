#include "pkgs/es/answer.h"

#include <gtest/gtest.h>

#include <random>

#include "tools/oracles/answer.h"

using es::IndexResult;

TEST(IndexAnswer, DecodesAsTheWholeDocumentWould) {
  const std::string bodies[] = {
      R"({"_index":"web","_type":"_doc","_id":"a1","_version":1,"result":"created",)"
      R"("_shards":{"total":2,"successful":1,"failed":0},"_seq_no":0,"_primary_term":1})",
      R"({"_index":"web","_id":"x"})",                     // no _type
      R"({"_id":7,"_index":null,"_type":{"_id":"deep"}})",  // not strings
      R"({"_shards":{"_index":"nested","_id":"n"},"_id":["_id","a"]})",
      R"({"_id":"first","_id":"second"})",
      R"({"_id":"str","_id":1})",
      R"({"_id":"str","_id":{}})",
      R"({"_id":5,"_id":"str"})",
      R"({"_id":"str","_id":null})",
      R"({"_id":"a","x":"\u00e9","_id":null})",
      R"({"_index":true,"_type":[],"_id":5})",
      "{\"_id\":\"a\x7f\"}",
      R"({"_index":"str","_index":[{"_index":"in"}]})",
      R"({"_id":"\u4e2d\ud83d\ude00\"q"})",
      R"(["_index","web"])",
      R"("_id")",
      "[]",
      "null",
      "{}",
      "  {\"_id\" : \"spaced\" }\n",
      "",
      "not json",
      R"({"_id":"a")",
      R"({"_id":"a"} trailing)",
      R"({"_id":1e999})",
      "<html>bad gateway</html>",
  };
  for (const std::string& body : bodies) {
    IndexResult want = oracles::indexAnswer(body);
    IndexResult got;
    got.id = "stale";
    got.err = es::decodeIndexAnswer(body, got);
    EXPECT_EQ(got.err.msg, want.err.msg) << body;
    EXPECT_EQ(got.index, want.index) << body;
    EXPECT_EQ(got.type, want.type) << body;
    EXPECT_EQ(got.id, want.id) << body;
  }
}

TEST(IndexAnswer, KnownMembersAndError) {
  IndexResult r;
  EXPECT_FALSE(es::decodeIndexAnswer(R"({"_index":"web","_type":"_doc","_id":"z9"})", r));
  EXPECT_EQ(r.index, "web");
  EXPECT_EQ(r.type, "_doc");
  EXPECT_EQ(r.id, "z9");
  Error err = es::decodeIndexAnswer("oops", r);
  EXPECT_EQ(err.msg,
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
            "invalid literal; last read: 'o'");
}

TEST(IndexAnswer, DocumentedRules) {
  // Written out, so that the oracle is checked too and not the only judge.
  const std::string notString = "[json.exception.type_error.302] type must be string, but is ";
  const std::string notObject = "[json.exception.type_error.302] type must be object, but is ";
  struct Row {
    std::string body, index, type, id, err;
  };
  const Row rows[] = {
      {R"({"_index":"web","_id":"a1"})", "web", "", "a1", ""},  // 8.x: no _type
      {R"({"_id":"first","_id":"second"})", "", "", "second", ""},
      {R"({"_id":5,"_id":"x"})", "", "", "x", ""},  // only the last value is decoded
      {R"({"_index":null,"_id":"a"})", "", "", "a", ""},
      {R"({"_id":"a","_id":null})", "", "", "", ""},
      {R"({"_id":"a","x":"\u00e9","_id":null})", "", "", "", ""},  // beyond the quick reading
      {R"({"_shards":{"_id":"nested"},"x":[{"_id":"in"}]})", "", "", "", ""},
      {R"({"_id":5})", "", "", "", notString + "number"},
      {R"({"_id":"x","_id":5})", "", "", "", notString + "number"},
      {R"({"_index":"web","_type":true})", "", "", "", notString + "boolean"},
      {R"({"_index":["web"]})", "", "", "", notString + "array"},
      {R"({"_id":{"_id":"deep"}})", "", "", "", notString + "object"},
      {R"({"_id":7,"_index":{}})", "", "", "", notString + "object"},  // _index is decoded first
      {"[]", "", "", "", notObject + "array"},
      {R"(["_index","web"])", "", "", "", notObject + "array"},
      {R"("_id")", "", "", "", notObject + "string"},
      {"null", "", "", "", notObject + "null"},
      {"42", "", "", "", notObject + "number"},
      {R"({"_id":1e999})", "", "", "", "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
  };
  for (const Row& row : rows) {
    IndexResult got;
    got.id = "stale";
    got.err = es::decodeIndexAnswer(row.body, got);
    const IndexResult oracle = oracles::indexAnswer(row.body);
    for (const IndexResult& r : {got, oracle}) {
      EXPECT_EQ(r.err.msg, row.err) << row.body;
      EXPECT_EQ(r.index + "|" + r.type + "|" + r.id, row.index + "|" + row.type + "|" + row.id) << row.body;
    }
  }
}

TEST(IndexAnswer, AgreesWithTheWholeDocumentOnRandomTokenStrings) {
  // Mostly near-valid texts from answer-like tokens, so that both valid
  // answers and every kind of small fault come up.
  const std::vector<std::string> tokens = {
      "{", "}", "[", "]", ",", ":", " ", "\n", R"("_id")", R"("_index")", R"("_type")", R"("x")", R"("")",
      R"("a\"b")", "\"\xc3\xa9\"", "\"\x01\"", "0", "-1", "01", "1.5", "1.", "2e3", "123456789012345678901",
      "true", "false", "null", "nul", "-", "\"", "{}", "[ ]", R"([1,"_id",{}])", R"({"_id":"nested"})",
  };
  std::mt19937 rng(11);
  auto pick = [&] { return tokens[rng() % tokens.size()]; };
  for (int i = 0; i < 60000; ++i) {
    std::string body;
    if (rng() % 2) {
      // An object of members with random values, then maybe a fault.
      body = "{";
      for (unsigned m = 0, n = rng() % 4; m < n; ++m) {
        if (m) body += ",";
        body += pick() + ":" + pick();
        if (rng() % 3 == 0) body += pick();
      }
      body += "}";
      if (rng() % 4 == 0) body.insert(rng() % (body.size() + 1), pick());
    } else {
      for (unsigned t = 0, n = 1 + rng() % 8; t < n; ++t) body += pick();
    }
    IndexResult want = oracles::indexAnswer(body);
    IndexResult got;
    got.err = es::decodeIndexAnswer(body, got);
    ASSERT_EQ(got.err.msg, want.err.msg) << body;
    ASSERT_EQ(got.index + "|" + got.type + "|" + got.id, want.index + "|" + want.type + "|" + want.id) << body;
  }
}
