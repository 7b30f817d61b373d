/*
 * Runs es::decodeIndexAnswer on the text of index answers and checks the IndexResult it fills
 * together with the error it returns. Two judges are used: oracles::indexAnswer, given the same
 * body, and results written out by hand. Fixed bodies cover duplicates, wrong types and broken
 * JSON, and a seeded generator adds 60000 more. Error messages are compared as whole strings, so a
 * change in the order of the decoder's checks shows even where both sides refuse the body.
 */
#include "pkgs/es/answer.h"

#include <gtest/gtest.h>

#include <random>

#include "tools/oracles/answer.h"

using es::IndexResult;

TEST(IndexAnswer, DecodesAsTheWholeDocumentWould) {
  const std::string bodies[] = {
      R"({"_index":"web","_type":"_doc","_id":"a1","_version":1,"result":"created",)"
      R"("_shards":{"total":2,"successful":1,"failed":0},"_seq_no":0,"_primary_term":1})",
      R"({"_index":"web","_id":"x","result":"created"})",  // no _type
      R"({"_index":"web","_id":"x"})",                     // no result
      R"({"result":"updated","_id":"first","_id":"second"})",
      R"({"_id":"a","result":"created","result":null})",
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
    // A leftover value that no body contains: the decoder has to clear or replace it, on failure
    // too, or the id comparison below shows it. For "{}" the expected id is empty, not "stale".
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
  EXPECT_FALSE(es::decodeIndexAnswer(R"({"_index":"web","_type":"_doc","_id":"z9","result":"created"})", r));
  EXPECT_EQ(r.index, "web");
  EXPECT_EQ(r.type, "_doc");
  EXPECT_EQ(r.id, "z9");
  // The whole parser message is pinned, position included: "oops" fails at its first byte, hence
  // column 1 and last read 'o'. Only the error is looked at after this call.
  error::Error err = es::decodeIndexAnswer("oops", r);
  EXPECT_EQ(err.msg,
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
            "invalid literal; last read: 'o'");
}

TEST(IndexAnswer, DocumentedRules) {
  // Written out, so that the oracle is checked too and not the only judge.
  const std::string notString = "[json.exception.type_error.302] type must be string, but is ";
  const std::string notObject = "[json.exception.type_error.302] type must be object, but is ";
  const std::string notFound = "[json.exception.out_of_range.403] key ";
  // An empty err means that the body decodes. Rows with an error have the other three fields empty
  // too: {"_index":"web","_type":true} must not leave "web" behind.
  struct Row {
    std::string body, index, type, id, err;
  };
  // The rows also fix the order of the checks: {"_index":"web","_type":true} complains of the
  // boolean and not of the missing _id, {"_id":5} of the number and not of the missing result, and
  // {} of _id before result. A null counts as empty for _index and _type but is an error for _id
  // and result.
  const Row rows[] = {
      {R"({"_index":"web","_id":"a1","result":"created"})", "web", "", "a1", ""},  // 8.x: no _type
      {R"({"_id":"first","_id":"second","result":"created"})", "", "", "second", ""},
      {R"({"_id":5,"_id":"x","result":"created"})", "", "", "x", ""},  // only the last value is decoded
      {R"({"_index":null,"_id":"a","result":"created"})", "", "", "a", ""},
      {R"({"_index":"w","_index":null,"_id":"a","result":"updated"})", "", "", "a", ""},
      {R"({"_type":"t","x":"\u00e9","_type":null,"_id":"a","result":"created"})", "", "", "a", ""},  // beyond the quick reading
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
      // Not an index answer: the document is not known to be written.
      {"{}", "", "", "", notFound + "'_id' not found"},
      {R"({"acknowledged":true})", "", "", "", notFound + "'_id' not found"},
      {R"({"_shards":{"_id":"nested","result":"created"},"x":[{"_id":"in"}]})", "", "", "", notFound + "'_id' not found"},
      {R"({"_index":"web","_type":"_doc","_id":"a1"})", "", "", "", notFound + "'result' not found"},
      {R"({"_index":"web","result":"created"})", "", "", "", notFound + "'_id' not found"},
      {R"({"_id":null,"result":"created"})", "", "", "", notString + "null"},
      {R"({"_id":"a","_id":null,"result":"created"})", "", "", "", notString + "null"},
      {R"({"_id":"a","result":null})", "", "", "", notString + "null"},
      {R"({"_id":"a","result":1})", "", "", "", notString + "number"},
      {R"({"_id":"a","result":{"result":"created"}})", "", "", "", notString + "object"},
  };
  for (const Row& row : rows) {
    IndexResult got;
    got.id = "stale";
    got.err = es::decodeIndexAnswer(row.body, got);
    const IndexResult oracle = oracles::indexAnswer(row.body);
    // Decoder and oracle are both held to the row: if only one of them strays, the other still
    // passes, which tells whose rule differs.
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
      R"("result")", R"("created")",
  };
  // A fixed seed, so that a run of the same build meets the same bodies and a failure can be
  // repeated.
  std::mt19937 rng(11);
  auto pick = [&] { return tokens[rng() % tokens.size()]; };
  int decoded = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string body;
    if (rng() % 2) {
      // An object of members with random values, most with the two an
      // answer must have somewhere among them, then maybe a fault.
      std::vector<std::string> members;
      // Zero to three members. Key and value can be any token, so a key may be a number or a lone
      // quote, and _id may appear more than once.
      for (unsigned m = 0, n = rng() % 4; m < n; ++m) {
        members.push_back(pick() + ":" + pick());
        if (rng() % 3 == 0) members.back() += pick();
      }
      // Each of the two goes in with a chance of three in four, so both are inserted in about 9 of
      // 16 objects. The position runs from 0 to size inclusive: an empty list works, and the
      // member can land before or after a duplicate of its own key.
      for (const char* must : {R"("_id":"r")", R"("result":"created")"})
        if (rng() % 4) members.insert(members.begin() + ptrdiff_t(rng() % (members.size() + 1)), must);
      body = "{";
      for (size_t m = 0; m < members.size(); ++m) body += (m ? "," : "") + members[m];
      body += "}";
      // One such body in four gets a token at any byte, the middle of a string or of a word
      // included.
      if (rng() % 4 == 0) body.insert(rng() % (body.size() + 1), pick());
    } else {
      for (unsigned t = 0, n = 1 + rng() % 8; t < n; ++t) body += pick();
    }
    IndexResult want = oracles::indexAnswer(body);
    IndexResult got;
    got.err = es::decodeIndexAnswer(body, got);
    ASSERT_EQ(got.err.msg, want.err.msg) << body;
    ASSERT_EQ(got.index + "|" + got.type + "|" + got.id, want.index + "|" + want.type + "|" + want.id) << body;
    decoded += got.err ? 0 : 1;
  }
  // Agreement on errors alone would pass every check above, so more than one body in twenty has to
  // decode.
  EXPECT_GT(decoded, 3000) << "answers that decode come up too";
}
