/*
 * Turns a decision already made about a request into the bytes of an HTTP answer. Small helpers
 * build error bodies, and respond picks one case, reads or changes the journal where that case
 * needs it, and appends the answer to out. The journal call comes before the answer because its
 * result sets the status: a missing index gives 404, an existing document 409. Two local lambdas,
 * json and denied, leave the body out when the request was a HEAD.
 */
#include "tools/es-standin/respond.h"

#include "tools/es-standin/bodies.h"
#include "tools/es-standin/bulk.h"
#include "tools/es-standin/decide.h"
#include "tools/es-standin/faults.h"
#include "tools/es-standin/index_name.h"

namespace tools {

namespace {

using ojson = nlohmann::ordered_json;

// The challenge is put into the error body too, as a nested header object, beside what the
// answer's own head carries.
std::string securityBody(const std::string& reason) {
  ojson header = {{"header", {{"WWW-Authenticate", "Basic realm=\"security\" charset=\"UTF-8\""}}}};
  return errorBody(401, "security_exception", reason, header);
}

// Starts with a space because callers append it straight to a reason. The target goes in as
// received, query string included.
std::string restRequest(std::string_view target) {
  std::string s = " for REST request [";
  s.append(target).append("]");
  return s;
}

// The empty object fills the place of the extra error fields, so that caused_by lands in the
// argument after it.
std::string notJsonBody() {
  ojson cause = {{"type", "not_x_content_exception"}, {"reason", kNotXContentReason}};
  return errorBody(400, "mapper_parsing_exception", "failed to parse", ojson::object(),
                   {{"caused_by", cause}});
}

// The body size is the one figure that varies: a body of 512 bytes gives
// primary_operation_bytes=512. For a gzip request the session passes the inflated body, so the
// inflated size is shown.
std::string rejectedBody(size_t bodySize) {
  return errorBody(429, "es_rejected_execution_exception",
                   "rejected execution of primary operation [coordinating_and_primary_bytes=0, "
                   "replica_bytes=0, all_bytes=0, primary_operation_bytes=" +
                       std::to_string(bodySize) + ", max_coordinating_and_primary_bytes=0]");
}

std::string blockedBody() {
  return errorBody(503, "cluster_block_exception", "blocked by: [SERVICE_UNAVAILABLE/2/no master];");
}

// The index name appears three times, in the reason and in two fields, and all must be the same
// d.index the journal was asked for.
std::string indexNotFoundBody(const std::string& index) {
  ojson extra = {{"resource.type", "index_or_alias"},
                 {"resource.id", index},
                 {"index_uuid", "_na_"},
                 {"index", index}};
  return errorBody(404, "index_not_found_exception", "no such index [" + index + "]", extra);
}

}  // namespace

// Appends to out without clearing it, so the caller must empty it between requests. Each case
// returns by itself, and a new Answer value needs its own case here, or nothing is appended for
// it.
void respond(const Decision& d, const RequestView& r, const Settings& s, ConnectionHeader connection,
             Controls& controls, Journal& journal, IdGenerator& ids, std::string& scratch, std::string& out) {
  const bool head = r.method == Method::head;
  // A client that asks for a compatible version gets its answers marked so.
  std::string compatibleType;
  // Without an Accept header the version counts as 0, which means no compatible type. Version 8
  // gives "application/vnd.elasticsearch+json;compatible-with=8".
  if (int v = r.accept ? compatibleWith(*r.accept) : 0; v != 0) {
    compatibleType = "application/vnd.elasticsearch+json;compatible-with=" + std::to_string(v);
  }
  // A view into compatibleType, so that string must stay unchanged for as long as the lambda below
  // is used.
  const std::string_view jsonType = compatibleType.empty() ? kJsonType : std::string_view(compatibleType);
  auto json = [&](int status, std::string_view body) {
    appendAnswer(out, {status, jsonType, false, connection}, head ? std::string_view() : body);
  };
  // The third field is true here and false in the other answers of this function. For HEAD the
  // content type is dropped along with the body, whereas json keeps the type.
  auto denied = [&](const std::string& reason) {
    AnswerHead h{401, head ? std::string_view() : kJsonType, true, connection};
    appendAnswer(out, h, head ? std::string() : securityBody(reason));
  };
  switch (d.answer) {
    case Answer::nodeUp:
      json(200, {});
      return;
    case Answer::nodeInfo:
      json(200, nodeInfoBody(s.version));
      return;
    case Answer::nodeUnavailable:
      json(503, {});
      return;
    case Answer::missingCredentials:
      denied("missing authentication credentials" + restRequest(r.target));
      return;
    case Answer::wrongCredentials:
      denied("unable to authenticate user [" + d.detail + "]" + restRequest(r.target));
      return;
    case Answer::wrongApiKey:
      denied("unable to authenticate with provided credentials and anonymous access is not allowed for this request");
      return;
    case Answer::rejected:
      json(429, rejectedBody(r.body.size()));
      return;
    case Answer::blocked:
      json(503, blockedBody());
      return;
    case Answer::badEscape:
      json(400, errorBody(400, "illegal_argument_exception", "invalid escape sequence in [" + d.detail + "]"));
      return;
    case Answer::invalidIndex:
      json(400, errorBody(400, "invalid_index_name_exception", invalidIndexReason(d.index, d.detail),
                          {{"index_uuid", "_na_"}, {"index", d.index}}));
      return;
    case Answer::noBody:
      json(400, errorBody(400, "parse_exception", "request body is required"));
      return;
    case Answer::notJson:
      json(400, notJsonBody());
      return;
    case Answer::unsupportedType:
      // The error is a plain string here, not an object, so errorBody does not fit. The replace
      // handler matters because the detail repeats a client's header: with the default handler,
      // dump throws on invalid UTF-8.
      json(406, ojson{{"error", "Content-Type header [" + d.detail + "] is not supported"}, {"status", 406}}.dump(
                    -1, ' ', false, ojson::error_handler_t::replace));
      return;
    case Answer::bulk: {
      // The draw is taken only when a bulk fault is set, since the test stops at an empty
      // bulkFault. A struck request returns before answerBulk, so none of its documents reach the
      // journal.
      if (s.bulkFault && strikes(s.bulkFault->share, s.faultSeed, DrawStream::requests, controls.drawRequest())) {
        switch (s.bulkFault->status) {
          case FaultStatus::tooManyRequests: json(429, rejectedBody(r.body.size())); return;
          case FaultStatus::unavailable: json(503, blockedBody()); return;
        }
      }
      // Runs before the post switch is looked at, so the items are handled as usual even when the
      // client then gets an unusable body. Only a 200 is replaced; another status keeps the body
      // that answerBulk left in scratch.
      int status = answerBulk(r.body, d.index, r.target, s, controls, journal, ids, scratch);
      if (status == 200 && s.post == PostAnswer::notJson) {
        appendAnswer(out, {200, "text/html", false, connection}, kNotJsonBody);
      } else if (status == 200 && s.post == PostAnswer::huge) {
        // 16 << 20 is 16,777,216 bytes, built anew for each such answer.
        appendAnswer(out, {200, "text/plain", false, connection}, std::string(16 << 20, 'x'));
      } else if (status == 200 && s.post == PostAnswer::emptyObject) {
        json(200, "{}");
      } else {
        json(status, scratch);
      }
      return;
    }
    // The four kinds share the storing step and differ only in what the client is told, so a
    // client that retries after an unreadable 201 stores a second document under a new id.
    case Answer::created:
    case Answer::createdNotJson:
    case Answer::createdHuge:
    case Answer::createdEmptyObject: {
      char id[IdGenerator::kLength];
      ids.next(id);
      // The array has no terminator, so the view takes its length from sizeof.
      std::string_view idText(id, sizeof id);
      std::uint64_t seqNo = journal.documentIndexed(d.index, idText, r.body, s.record);
      if (d.answer == Answer::createdNotJson) {
        appendAnswer(out, {201, "text/html", false, connection}, kNotJsonBody);
        return;
      }
      if (d.answer == Answer::createdHuge) {
        appendAnswer(out, {201, "text/plain", false, connection}, std::string(16 << 20, 'x'));
        return;
      }
      if (d.answer == Answer::createdEmptyObject) {
        json(201, "{}");
        return;
      }
      // appendCreatedBody adds to what is there, so the previous answer's text must go first.
      scratch.clear();
      appendCreatedBody(scratch, s.version, d.index, idText, seqNo);
      json(201, scratch);
      return;
    }
    case Answer::count:
      // The test is whether a count exists, not whether it is above zero: an index with 0
      // documents still answers 200.
      if (auto n = journal.count(d.index)) {
        json(200, countBody(*n));
      } else {
        json(404, indexNotFoundBody(d.index));
      }
      return;
    case Answer::search: {
      auto n = journal.count(d.index);
      auto docs = journal.documents(d.index);
      // Two separate journal calls, so both results are checked before either is dereferenced.
      if (n && docs) {
        json(200, searchBody(s.version, d.index, *n, *docs));
      } else {
        json(404, indexNotFoundBody(d.index));
      }
      return;
    }
    case Answer::createIndex: {
      if (!journal.createIndex(d.index)) {
        // Kept in a variable so that the reason and the index_uuid field show the same value.
        std::string uuid = indexUuid(d.index);
        json(400, errorBody(400, "resource_already_exists_exception",
                            "index [" + d.index + "/" + uuid + "] already exists",
                            {{"index_uuid", uuid}, {"index", d.index}}));
        return;
      }
      json(200, ojson{{"acknowledged", true}, {"shards_acknowledged", true}, {"index", d.index}}.dump(
                    -1, ' ', false, ojson::error_handler_t::replace));
      return;
    }
    case Answer::indexExists:
      // Bypasses json because neither status has a body, whatever the method.
      appendAnswer(out, {journal.count(d.index) ? 200 : 404, jsonType, false, connection}, {});
      return;
    case Answer::refresh:
      if (journal.count(d.index)) {
        json(200, refreshBody());
      } else {
        json(404, indexNotFoundBody(d.index));
      }
      return;
    case Answer::clusterHealth:
      json(200, clusterHealthBody(journal.indexCount()));
      return;
    case Answer::writeWithId: {
      std::vector<Written> written;
      // A batch of one, so its result is the first element; at() throws instead of reading past
      // the end if no result was added.
      journal.write({Write{d.index, d.id, r.body, d.create}}, s.record, written);
      const Written& w = written.at(0);
      if (w.result == Written::Result::exists) {
        // With a stored version of 3 the reason ends in "(current version [3])".
        json(409, errorBody(409, "version_conflict_engine_exception",
                            "[" + d.id + "]: version conflict, document already exists (current version [" +
                                std::to_string(w.version) + "])",
                            {{"index_uuid", indexUuid(d.index)}, {"shard", "0"}, {"index", d.index}}));
        return;
      }
      scratch.clear();
      // An overwrite answers 200 and a new document 201; the same flag goes into the body so that
      // the two agree.
      bool updated = w.result == Written::Result::updated;
      appendWriteBody(scratch, s.version, d.index, d.id, w.version, updated, w.seqNo);
      json(updated ? 200 : 201, scratch);
      return;
    }
    case Answer::pipelineMissing:
      json(400, errorBody(400, "illegal_argument_exception", pipelineMissingReason(d.detail)));
      return;
    case Answer::createOnly: {
      ojson e = createOnlyError();
      json(400, errorBody(400, e["type"].get<std::string>(), e["reason"].get<std::string>()));
      return;
    }
    case Answer::noTimestamp: {
      ojson e = noTimestampError(s.version, r.body);
      // The error's type and reason are taken out and wrapped again by errorBody, with the cause
      // passed separately to stay nested.
      json(400, errorBody(400, e["type"].get<std::string>(), e["reason"].get<std::string>(), ojson::object(),
                          {{"caused_by", e["caused_by"]}}));
      return;
    }
    case Answer::noHandler: {
      std::string reason = "no handler found for uri [";
      // Uses the method's text as it was sent, so a method without a name of its own in Method can
      // still be quoted.
      reason.append(r.target).append("] and method [").append(r.methodText).append("]");
      json(400, errorBody(400, "illegal_argument_exception", reason));
      return;
    }
  }
}

}  // namespace tools
