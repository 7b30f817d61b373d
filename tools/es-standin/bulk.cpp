/*
 * Answers a _bulk request in three passes over the parsed items. The first gives an item an id if
 * it has none and settles its fate, the second hands the items that passed to the journal in one
 * call, and the third writes the JSON answer in request order. The passes share vectors indexed
 * like the items, while the journal's results are indexed by write, so the last pass keeps a
 * cursor of its own. A body that is refused in parsing is answered 400 before an id is generated
 * or the journal is touched.
 */
#include "tools/es-standin/bulk.h"

#include <chrono>
#include <vector>

#include "tools/es-standin/bodies.h"
#include "tools/es-standin/bulk_parse.h"
#include "tools/es-standin/decide.h"
#include "tools/es-standin/faults.h"
#include "tools/es-standin/index_name.h"
#include "tools/es-standin/route.h"

namespace tools {

namespace {

using ojson = nlohmann::ordered_json;

// What happens to one item, in the order Elasticsearch meets the faults:
// the index name at the coordinating node, then the shard's write queue,
// then the document's mapping.
enum class Fate {
  // fateOf returns the first of these that applies. Anything but write keeps the item out of the
  // journal and is worded by itemError.
  write, pipelineMissing, aliasMissing, invalidIndex, createOnly, emptyId, rejected, unavailable, unmappable,
  emptySource, notJson, noTimestamp
};

// The pipeline an item goes through (an action's own wins over the
// request's) when the node does not have it; "_none" runs none.
std::optional<std::string> missingItemPipeline(const BulkItem& item, const std::optional<std::string>& requests,
                                               const Settings& s) {
  // requests holds the name already found missing for the whole request, or none, so an item
  // without a pipeline of its own takes over that verdict.
  if (!item.pipeline) return requests;
  if (!s.pipelines || item.pipeline->empty() || *item.pipeline == "_none" || s.pipelines->contains(*item.pipeline)) {
    return std::nullopt;
  }
  return item.pipeline;
}

// The ingest pipeline runs before the index is resolved: an unknown one
// fails the item. An item that requires an alias is never created as an
// index, and there are no aliases here. An empty id fails where the item
// is routed to its shard, after the index is resolved.
Fate fateOf(const BulkItem& item, const Settings& s, bool struck, bool pipelineMissing, bool requireAlias,
            std::string& problem) {
  // The order of the tests decides which error an item with several problems reports: one with a
  // missing pipeline and a bad index name gets pipelineMissing.
  if (pipelineMissing) return Fate::pipelineMissing;
  if (requireAlias) return Fate::aliasMissing;
  problem = indexNameProblem(item.index);
  if (!problem.empty()) return Fate::invalidIndex;
  const bool stream = s.dataStreams.contains(item.index);
  if (stream && item.op != BulkOp::create) return Fate::createOnly;
  if (item.id && item.id->empty()) return Fate::emptyId;
  // struck implies that itemFault is set, because answerBulk computes it behind that test. A
  // caller that breaks this would dereference an empty optional.
  if (struck) return s.itemFault->status == FaultStatus::tooManyRequests ? Fate::rejected : Fate::unavailable;
  // An empty pattern is found in any string, so without the first test every item that gets this
  // far would be unmappable.
  if (!s.rejectPattern.empty() && item.source.find(s.rejectPattern) != std::string_view::npos) {
    return Fate::unmappable;
  }
  // Only the first byte is looked at: sources are stored, not decoded.
  size_t first = item.source.find_first_not_of(" \t");
  // Has to come before the indexing below, since npos is not a position in the source.
  if (first == std::string_view::npos) return Fate::emptySource;
  if (item.source[first] != '{') return Fate::notJson;
  if (stream && !hasTimestamp(item.source)) return Fate::noTimestamp;
  return Fate::write;
}

// ordered_json keeps insertion order, so type comes before reason in the answer.
ojson failure(std::string_view type, std::string reason) { return {{"type", type}, {"reason", std::move(reason)}}; }

ojson mappingError(std::string reason, std::string_view causeType, std::string_view causeReason) {
  ojson e = failure("mapper_parsing_exception", std::move(reason));
  e["caused_by"] = failure(causeType, std::string(causeReason));
  return e;
}

// The status and error of an item that failed before it was written.
std::pair<int, ojson> itemError(Fate fate, const BulkItem& item, const std::string& problem, const Settings& s,
                                std::string_view pipeline) {
  std::string_view pattern = s.rejectPattern;
  switch (fate) {
    case Fate::pipelineMissing:
      return {400, failure("illegal_argument_exception", pipelineMissingReason(pipeline))};
    case Fate::aliasMissing: {
      ojson e = failure("index_not_found_exception", "no such index [" + item.index +
                                                         "] and [require_alias] request flag is [true] and [" +
                                                         item.index + "] is not an alias");
      e["resource.type"] = "index_expression";
      e["resource.id"] = item.index;
      e["index_uuid"] = "_na_";
      e["index"] = item.index;
      return {404, e};
    }
    case Fate::createOnly:
      return {400, createOnlyError()};
    case Fate::emptyId:
      return {400, failure("illegal_argument_exception", "if _id is specified it must not be empty")};
    case Fate::noTimestamp:
      return {400, noTimestampError(s.version, item.source)};
    case Fate::invalidIndex: {
      ojson e = failure("invalid_index_name_exception", invalidIndexReason(item.index, problem));
      e["index_uuid"] = "_na_";
      e["index"] = item.index;
      return {400, e};
    }
    case Fate::rejected:
      return {429, failure("es_rejected_execution_exception",
                           "rejected execution of primary operation on EsThreadPoolExecutor[name = "
                           "es-standin/write, queue capacity = 10000, active threads = 2, queued tasks = 10000]")};
    case Fate::unavailable:
      return {503, failure("unavailable_shards_exception",
                           "[" + item.index + "][0] primary shard is not active Timeout: [1m]")};
    case Fate::unmappable: {
      // The id is set even if the request gave none, as answerBulk fills it in before it settles
      // the fate.
      MappingFailure m = mappingFailure(pattern, *item.id);
      return {400, mappingError(m.reason, "illegal_argument_exception", m.causeReason)};
    }
    case Fate::emptySource:
      return {400, failure("mapper_parsing_exception", "failed to parse, document is empty")};
    case Fate::notJson:
      return {400, mappingError("failed to parse", "not_x_content_exception", kNotXContentReason)};
    // answerBulk calls this for failed items only, so the return after the switch is just there to
    // end the function.
    case Fate::write:
      break;
  }
  return {500, {}};
}

}  // namespace

int answerBulk(std::string_view requestBody, std::string_view defaultIndex, std::string_view target,
               const Settings& s, Controls& controls, Journal& journal, IdGenerator& ids, std::string& body) {
  const auto start = std::chrono::steady_clock::now();
  BulkRequest request = parseBulk(requestBody, defaultIndex, s.version);
  if (request.error) {
    body = errorBody(400, request.error->type, request.error->reason);
    return 400;
  }
  std::vector<BulkItem>& items = request.items;
  const std::optional<std::string> requestMissing = missingPipeline(target, s);
  // ?require_alias, bare or "true", for the items that do not say.
  const std::optional<std::string_view> aliasParameter = queryParameter(target, "require_alias");
  const bool requestRequiresAlias = aliasParameter && (aliasParameter->empty() || *aliasParameter == "true");
  std::vector<std::optional<std::string>> missing(items.size());
  std::vector<Fate> fates(items.size());
  std::vector<std::string> problems(items.size());
  // Reserves one draw per item in a single step. With firstDraw 40 and three items, they use draws
  // 40, 41 and 42, whatever else may be wrong with them.
  const std::uint64_t firstDraw = s.itemFault ? controls.drawItems(items.size()) : 0;
  std::vector<Write> writes;
  writes.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    BulkItem& item = items[i];
    // Done before the fate is known, because failed items are reported with an id as well. An id
    // that is present but empty is left alone and ends as emptyId.
    if (!item.id) {
      char id[IdGenerator::kLength];
      ids.next(id);
      // The buffer has no terminating zero, hence the explicit length.
      item.id = std::string(id, sizeof id);
    }
    bool struck = s.itemFault && strikes(s.itemFault->share, s.faultSeed, DrawStream::items, firstDraw + i);
    missing[i] = missingItemPipeline(item, requestMissing, s);
    fates[i] = fateOf(item, s, struck, missing[i].has_value(), item.requireAlias.value_or(requestRequiresAlias),
                      problems[i]);
    // item.source is still a view into requestBody, which must stay alive through the journal call
    // below.
    if (fates[i] == Fate::write) {
      writes.push_back(
          {item.index, *item.id, item.source, item.op == BulkOp::create, item.ifSeqNo, item.ifPrimaryTerm});
    }
  }
  std::vector<Written> written;
  journal.write(writes, s.record, written);

  // Fewer writes than items means that some item failed before the journal; the loop adds the
  // conflicts found while writing.
  bool errors = writes.size() < items.size();
  for (const Written& w : written) {
    errors = errors || w.result == Written::Result::exists || w.result == Written::Result::seqNoConflict;
  }
  // Taken after the journal call and before the answer is built, so took leaves out the
  // formatting.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  body.clear();
  body.reserve(items.size() * 200 + 64);
  body.append("{\"took\":").append(std::to_string(took.count()));
  body.append(errors ? ",\"errors\":true,\"items\":[" : ",\"errors\":false,\"items\":[");
  // Moves on for written items only. With the fates write, invalidIndex, write, item 0 reads
  // written[0] and item 2 reads written[1].
  size_t next = 0;  // into written
  for (size_t i = 0; i < items.size(); ++i) {
    const BulkItem& item = items[i];
    if (i > 0) body.push_back(',');
    if (fates[i] != Fate::write) {
      // value_or makes a temporary string that lives until the call returns, long enough for the
      // view itemError takes.
      auto [status, error] = itemError(fates[i], item, problems[i], s, missing[i].value_or(""));
      appendFailedItem(body, s.version, item.opName, item.index, *item.id, status, error);
      continue;
    }
    const Written& w = written[next++];
    if (w.result == Written::Result::exists || w.result == Written::Result::seqNoConflict) {
      std::string why = "document already exists (current version [" + std::to_string(w.version) + "])";
      // Both values can be dereferenced for a compare-and-set item, because validate refuses a
      // request in which an item has one without the other.
      if (w.result == Written::Result::seqNoConflict) {
        why = "required seqNo [" + std::to_string(*item.ifSeqNo) + "], primary term [" +
              std::to_string(*item.ifPrimaryTerm) + "]. " +
              (w.found ? "current document has seqNo [" + std::to_string(w.seqNo) + "] and primary term [" +
                             std::to_string(kPrimaryTerm) + "]"
                       : std::string("but no document was found"));
      }
      ojson error = failure("version_conflict_engine_exception", "[" + *item.id + "]: version conflict, " + why);
      error["index_uuid"] = indexUuid(item.index);
      error["shard"] = "0";
      error["index"] = item.index;
      appendFailedItem(body, s.version, item.opName, item.index, *item.id, 409, error);
      continue;
    }
    appendWrittenItem(body, s.version,
                      {item.opName, item.index, *item.id, w.version, w.result == Written::Result::updated, w.seqNo});
  }
  body.append("]}");
  // Failed items do not change the HTTP status; they show in errors and in their own entries.
  return 200;
}

}  // namespace tools
