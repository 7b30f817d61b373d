// The pure pieces of bulk delivery: the body, the answer reader and the
// outcome of each item.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "pkgs/es/bulk_answer.h"
#include "pkgs/es/bulk_quick.h"
#include "pkgs/es/document.h"
#include "pkgs/es/outcome.h"
#include "tests/support/zone.h"
#include "tools/es-standin/bodies.h"

using es::Action;
using es::BulkItem;
using es::LogData;

// The cases go into one string and are read back two lines at a time. That works only if a
// document puts no raw newline into its source line: the newline inside "<\n>" has to be escaped,
// or the line count is off.
TEST(BulkBody, ActionThenTheSingleRequestBodyPerDocument) {
  ZoneScope zone("UTC0");
  struct Case {
    LogData doc;
    // Not always the id as given: the byte 0xFF is not valid UTF-8 and has to come back as U+FFFD,
    // or the action line would not parse.
    std::string id;  // as the action line decodes
  } cases[] = {
      {{"web", "x", 0, unixTime(1700000000), "", "k", "", "0-5-1700000000000", {}}, "0-5-1700000000000"},
      {{"a\"b", "<\n>", 1, unixTime(1700000000), "", "", "m", "1-\xff", {}}, "1-\ufffd"},
  };
  std::string body;
  for (const auto& c : cases) es::appendBulkItem(body, c.doc);

  std::istringstream lines(body);
  std::string action, source;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, action) && std::getline(lines, source));
    EXPECT_EQ(nlohmann::json::parse(action), (nlohmann::json{{"create", {{"_index", c.doc.Topic}, {"_id", c.id}}}}));
    EXPECT_EQ(source, es::toJSON(c.doc)) << "the source line is byte for byte the single request's body";
  }
  EXPECT_FALSE(std::getline(lines, action));
  // getline takes an unended last line as readily as an ended one, so the loop above cannot tell.
  EXPECT_EQ(body.back(), '\n') << "the last line is ended too";
}

namespace {

// The third item has a caused_by with its own type, reason and a status of 999, none of which may
// replace those of the item or its error. The fourth puts status first and reason before type, and
// has an escaped character in the reason.
const char* kMixed =
    R"({"took":3,"errors":true,"items":[)"
    R"({"create":{"_index":"web","_type":"_doc","_id":"a","_version":1,"result":"created",)"
    R"("_shards":{"total":2,"successful":1,"failed":0},"_seq_no":7,"_primary_term":1,"status":201}},)"
    R"({"create":{"_index":"web","_id":"b","status":409,"error":{"type":"version_conflict_engine_exception",)"
    R"("reason":"[b]: version conflict","index_uuid":"X","shard":"0","index":"web"}}},)"
    R"({"create":{"_index":"web","_id":"c","status":400,"error":{"type":"mapper_parsing_exception",)"
    R"("reason":"failed to parse field [level]","caused_by":{"type":"illegal_argument_exception",)"
    R"("reason":"For input string: \"warn\"","status":999}}}},)"
    R"({"create":{"status":429,"_index":"web","error":{"reason":"rejected \u00e9","type":"es_rejected_execution_exception"}}})"
    R"(]})";

}  // namespace

TEST(BulkAnswer, ReadsEachItemInOrder) {
  std::vector<BulkItem> items;
  // The count is the number of documents sent. The checks on error and size are ASSERTs, since the
  // loop below indexes four items.
  ASSERT_FALSE(es::readBulkAnswer(kMixed, 4, items));
  ASSERT_EQ(items.size(), 4u);
  struct Want {
    long status;
    const char *type, *errorType, *errorReason;
  } want[] = {
      {201, "_doc", "", ""},
      {409, "", "version_conflict_engine_exception", "[b]: version conflict"},
      {400, "", "mapper_parsing_exception", "failed to parse field [level]"},
      {429, "", "es_rejected_execution_exception", "rejected \u00e9"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i].status, want[i].status) << i;
    EXPECT_EQ(items[i].type, want[i].type) << i;
    EXPECT_EQ(items[i].errorType, want[i].errorType) << i << ": the cause's type must not override the error's";
    EXPECT_EQ(items[i].errorReason, want[i].errorReason) << i;
  }
}

// Each body goes through all three readers. Two have to return an error, while readWrittenAnswer
// has to return false, which says only that it did not decide and leaves the verdict to the full
// reading.
TEST(BulkAnswer, WhatCannotBeTrustedIsAnError) {
  // Two items arrays of one item each fail with 1 and with 2, so a repeated member is refused and
  // not added up. A missing items fails even for 0 documents, where an empty array would do. A
  // status has to be written as an integer: 201e0 equals 201 but is refused like 201.5. The _id
  // with a tab leaves the raw literal briefly, since inside it \t would stay a valid JSON escape.
  struct Case {
    const char* body;
    size_t expected;
  } cases[] = {
      {kMixed, 3},  // more items than documents
      {kMixed, 5},  // fewer
      {"", 0},
      {"<html><body>502 Bad Gateway</body></html>", 1},
      {R"({"took":1,"errors":false,"items":[{"create":{"status":201}}])", 1},   // cut short
      {R"({"took":1,"errors":false,"items":[{"create":{"status":201}}]} x)", 1},  // trailing bytes
      {R"([{"create":{"status":201}}])", 1},
      {R"({"took":1,"errors":false})", 0},                                 // no items at all
      {R"({"items":{"create":{"status":201}}})", 1},                      // items not an array
      {R"({"items":[{"create":{"_id":"a"}}]})", 1},                       // no status
      {R"({"items":[{"create":{"status":"201"}}]})", 1},                  // status not a number
      {R"({"items":[{"create":{"status":201.5}}]})", 1},
      {R"({"items":[{"create":{"status":null}}]})", 1},
      {R"({"items":[201]})", 1},                                          // item not an object
      {R"({"items":[{"create":201}]})", 1},                               // action not an object
      {R"({"items":[{"create":{"status":201}}],"items":[{"create":{"status":201}}]})", 1},
      // The everyday form, "errors":false, which the quick reading takes on.
      {R"({"errors":false,"items":[{"create":{"status":201}},{"create":{"status":201}}]})", 1},
      {R"({"errors":false,"items":[{"create":{"status":201}},{"create":{"status":201}}]})", 3},
      {R"({"errors":false,"items":[]})", 1},
      {R"({"errors":false,"items":[{"create":{"status":201}}],"items":[{"create":{"status":201}}]})", 1},
      {R"({"errors":false,"items":[{"create":{"status":201}}],"items":[{"create":{"status":201}}]})", 2},
      {R"({"took":tru,"errors":false,"items":[{"create":{"status":201}}]})", 1},
      {R"({"errors":false,"items":[{"create":{"status":201,"_shards":{"total":2,}}}]})", 1},
      {R"({"errors":false,"items":[{"create":{"status":201}},]})", 1},
      {R"({"errors":false,"items":[{"create":{"status":201}}]}})", 1},
      {R"({"errors":false,"items":[{"create":{"status":0201}}]})", 1},
      {R"({"errors":false,"items":[{"create":{"status":201e0}}]})", 1},
      {R"({"errors":false,"items":[{"create":{"status":201,"_id":"a)" "\t" R"(b"}}]})", 1},
      {R"({"errors":false,"items":[{"create":{"status":201,"_id":"\x"}}]})", 1},
      {R"({"errors":false,"items":[{"create":{"_id":"a"}}]})", 1},
      {R"({"errors":false,"items":[{"create":[{"status":201}]}]})", 1},
      {R"({"errors":false,"items":[[{"create":{"status":201}}]]})", 1},
      {R"({"errors":false,"items":[{"create":{"status":"201"}}]})", 1},
      {" \n", 0},
  };
  for (const auto& c : cases) {
    std::vector<BulkItem> items;
    EXPECT_TRUE(es::readBulkAnswer(c.body, c.expected, items)) << c.body << " / " << c.expected;
    EXPECT_FALSE(es::readWrittenAnswer(c.body, c.expected, items)) << c.body << " / " << c.expected;
    EXPECT_TRUE(es::readBulkAnswerFully(c.body, c.expected, items)) << c.body << " / " << c.expected;
  }
}

// The quick reading decides the everyday answers of both versions, leaves
// every other to the full reading, and where it decides, the two agree.
TEST(BulkAnswer, QuickAndFullReadingsAgree) {
  // Builds a whole answer from statuses. 409 makes a failed item and any other number a written
  // one, with 200 told from 201 by a single flag, so these three are the statuses to pass. The
  // errors value is the caller's own and is not derived from the statuses.
  auto answer = [](tools::EsVersion v, bool errors, const std::vector<int>& statuses) {
    std::string body = std::string(R"({"took":30,"errors":)") + (errors ? "true" : "false") + R"(,"items":[)";
    // ordered_json keeps type before reason; a plain nlohmann::json would sort the keys and put
    // reason first.
    const nlohmann::ordered_json conflict = {{"type", "version_conflict_engine_exception"},
                                             {"reason", "[3-9-1]: version conflict, document already exists"}};
    for (size_t i = 0; i < statuses.size(); ++i) {
      if (i > 0) body.push_back(',');
      const std::string id = "3-" + std::to_string(i) + "-1734339600123";
      if (statuses[i] == 409) tools::appendFailedItem(body, v, "create", "web", id, 409, conflict);
      else tools::appendWrittenItem(body, v, {"create", "web", id, 1, statuses[i] == 200, uint64_t(i)});
    }
    return body + "]}";
  };
  using tools::EsVersion;
  // A false quick is no failure: the full reading must still accept the body. The rows show where
  // the quick reading stops: it needs "errors":false, on either side of items, and leaves alone an
  // item with a 409 or an error, with two actions, or with an escape or a non-ASCII byte in a
  // string.
  struct Case {
    const char* name;
    std::string body;
    size_t expected;
    bool quick;  // whether the quick reading decides it
  } cases[] = {
      {"7.x created", answer(EsVersion::v7, false, {201, 201, 201}), 3, true},
      {"8.x created", answer(EsVersion::v8, false, {201, 200, 201}), 3, true},
      {"7.x with a conflict", answer(EsVersion::v7, true, {201, 409, 201}), 3, false},
      {"8.x with a conflict", answer(EsVersion::v8, true, {409, 201}), 2, false},
      {"none", R"({"took":0,"errors":false,"items":[]})", 0, true},
      {"spaces everywhere", " {\n \"errors\" : false ,\t\"items\" : [ { \"index\" : { \"status\" : 200 } } ] }\r\n", 1, true},
      {"errors said false of a conflict", R"({"errors":false,"items":[{"create":{"status":409}}]})", 1, false},
      {"errors said false of an error", R"({"errors":false,"items":[{"create":{"status":201,"error":{"type":"x"}}}]})", 1, false},
      {"errors after items", R"({"items":[{"create":{"status":201}}],"errors":false})", 1, true},
      {"no errors member", R"({"items":[{"create":{"status":201}}]})", 1, false},
      {"escaped id", R"({"errors":false,"items":[{"create":{"_id":"a\"b","status":201}}]})", 1, false},
      {"non-ASCII type", "{\"errors\":false,\"items\":[{\"create\":{\"_type\":\"d\xc3\xa9\",\"status\":201}}]}", 1, false},
      {"two actions in an item", R"({"errors":false,"items":[{"create":{"status":201},"index":{"status":201}}]})", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BulkItem> quick, full, either;
    EXPECT_EQ(es::readWrittenAnswer(c.body, c.expected, quick), c.quick);
    ASSERT_FALSE(es::readBulkAnswerFully(c.body, c.expected, full));
    ASSERT_FALSE(es::readBulkAnswer(c.body, c.expected, either));
    ASSERT_EQ(either.size(), full.size());
    for (size_t i = 0; i < full.size(); ++i) {
      EXPECT_EQ(either[i].status, full[i].status) << i;
      EXPECT_EQ(either[i].type, full[i].type) << i;
      EXPECT_EQ(either[i].errorType, full[i].errorType) << i;
      EXPECT_EQ(either[i].errorReason, full[i].errorReason) << i;
    }
  }
}

TEST(BulkAnswer, UnknownMembersAnywhereAreSteppedOver) {
  // Decoys surround the real status: 500 in get before it, 1 in x after it, 3 in took, and an
  // inner items array that must not add to the count. Only a status directly in the action object
  // counts, so the one item reads 201.
  const char* body =
      R"({"items":[{"create":{"get":{"status":500,"items":[1]},"status":201,"x":[{"status":1}]}}],)"
      R"("took":{"status":3},"errors":false})";
  std::vector<BulkItem> items;
  ASSERT_FALSE(es::readBulkAnswer(body, 1, items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].status, 201);
}

// Action and error are independent: 401 and 503 are both retried, but only 401 is flagged. The 4xx
// range has no single fate either: 409 is done, 404 and 429 are retried, 400 is a dead letter. 0
// and 302 are retried, so neither gives up a document.
TEST(BulkOutcome, ItemStatuses) {
  struct Case {
    long status;
    Action action;
    bool error;
  } cases[] = {
      {201, Action::Done, false},       {200, Action::Done, false},       {409, Action::Done, false},
      {429, Action::Retry, false},      {500, Action::Retry, false},      {503, Action::Retry, false},
      {401, Action::Retry, true},       {403, Action::Retry, true},       {404, Action::Retry, true},
      {400, Action::DeadLetter, false}, {413, Action::DeadLetter, false}, {422, Action::DeadLetter, false},
      {0, Action::Retry, false},        {302, Action::Retry, false},
  };
  for (const auto& c : cases) {
    es::Decision d = es::decideItem(c.status);
    EXPECT_EQ(d.action, c.action) << c.status;
    EXPECT_EQ(d.error, c.error) << c.status;
  }
}

// Here the status judges the request, not a document: 400 makes a dead letter of an item but a
// retry of a request, even one with a single document. 200 is in the list because a request can
// also fail on an answer that cannot be read. 413 is absent, as its outcome depends on docs.
TEST(BulkOutcome, AFailedRequestRetriesEverything) {
  for (size_t docs : {1u, 2u, 1000u}) {
    for (long status : {0L, 400L, 401L, 403L, 404L, 429L, 500L, 502L, 503L, 504L, 200L}) {
      es::Decision d = es::decideRequest(status, docs);
      EXPECT_EQ(d.action, Action::Retry) << status << " / " << docs;
      EXPECT_EQ(d.error, status == 401 || status == 403 || status == 404) << status;
    }
  }
}

// The limit lies between 2 and 1: two documents can still go in smaller requests, one cannot, and
// sending it again unchanged would only meet the same limit. Neither outcome sets error.
TEST(BulkOutcome, ATooLargeRequestIsSplitDownToOneDocumentThenADeadLetter) {
  struct Case {
    size_t docs;
    Action action;
  } cases[] = {{1000, Action::Split}, {3, Action::Split}, {2, Action::Split}, {1, Action::DeadLetter}};
  for (const auto& c : cases) {
    es::Decision d = es::decideRequest(413, c.docs);
    EXPECT_EQ(d.action, c.action) << c.docs;
    EXPECT_FALSE(d.error);
  }
}

// Type and reason come from the answer when its error is an object that holds them. An empty body,
// HTML or an error that is a plain string falls back to the fixed type and a reason that starts
// with the size. In the last row the size follows the answer's own reason in brackets.
TEST(BulkOutcome, ATooLargeDocumentSaysWhyAndHowLarge) {
  struct Case {
    const char* answer;
    const char* type;
    const char* reasonStart;
  } cases[] = {
      {"", "request_entity_too_large", "a request of 123456 bytes"},
      {"<html>413</html>", "request_entity_too_large", "a request of 123456 bytes"},
      {R"({"error":"too big"})", "request_entity_too_large", "a request of 123456 bytes"},
      {R"({"error":{"type":"content_too_long_exception","reason":"over 100mb"},"status":413})",
       "content_too_long_exception", "over 100mb (a request of 123456 bytes)"},
  };
  for (const auto& c : cases) {
    const es::TooLarge t = es::tooLarge(c.answer, 123456);
    EXPECT_EQ(t.type, c.type) << c.answer;
    // rfind from position 0 can match only at the start, so this is a prefix check; what follows
    // the prefix is left open.
    EXPECT_EQ(t.reason.rfind(c.reasonStart, 0), 0u) << t.reason;
  }
}
