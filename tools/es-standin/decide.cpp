/*
 * Maps one request and the current settings to a Decision, without touching stored documents.
 * decide checks credentials first, then routes the target and hands it to a helper for that
 * endpoint. The write helpers run their checks in a fixed order and the first failure becomes the
 * answer, so moving a check changes which error a client sees when several apply. A default
 * Decision means noHandler, which is why unmatched methods and paths return {}.
 */
#include "tools/es-standin/decide.h"

#include <nlohmann/json.hpp>

#include "tools/es-standin/auth.h"
#include "tools/es-standin/index_name.h"
#include "tools/es-standin/route.h"

namespace tools {

namespace {

// The 401 for a request whose credentials, if any, were not accepted.
Decision denied(const RequestView& r) {
  // An API key is looked for first, so a request carrying one gets wrongApiKey and basic
  // credentials are not examined.
  if (apiKeyOf(r.authorization)) return {Answer::wrongApiKey, {}, {}};
  std::optional<Credentials> sent = basicCredentials(r.authorization);
  if (!sent) return {Answer::missingCredentials, {}, {}};
  return {Answer::wrongCredentials, {}, std::move(sent->user)};
}

// The answer to a write when the switch fails it as a whole.
std::optional<Decision> failedWrite(const RequestView& r, const Settings& s) {
  // Runs before the write helpers look at the path or body, so a switched-on failure hides any
  // other error. With unauthorized even correct credentials are refused; what was sent only
  // selects which 401. The last four values change at most the success reply, so the write goes
  // on.
  switch (s.post) {
    case PostAnswer::unauthorized:
      return denied(r);
    case PostAnswer::rejected:
      return Decision{Answer::rejected, {}, {}};
    case PostAnswer::blocked:
      return Decision{Answer::blocked, {}, {}};
    case PostAnswer::created:
    case PostAnswer::notJson:
    case PostAnswer::huge:
    case PostAnswer::emptyObject:
      break;
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media types a bulk body may be sent as; parameters are ignored.
bool bulkMediaType(std::string_view contentType, EsVersion version) {
  // "Application/JSON; charset=utf-8" is cut to "Application/JSON" and accepted, since letter case
  // is ignored.
  std::string_view type = trimmed(contentType.substr(0, contentType.find(';')));
  if (equalsIgnoreCase(type, "application/x-ndjson") || equalsIgnoreCase(type, "application/json")) return true;
  // Takes the whole header, because the version stands in a parameter that type no longer has. A
  // vendor type without a usable compatible-with gives 0 and is refused.
  int compatible = compatibleWith(contentType);
  return compatible == 7 || (compatible == 8 && version == EsVersion::v8);
}

// A compatible media type that this version does not serve: 8.x takes
// compatible-with 7 and 8, 7.x only 7.
bool unservedCompatibility(const RequestView& r, EsVersion version) {
  // A request without a Content-Type passes.
  return r.contentType && version == EsVersion::v7 && compatibleWith(*r.contentType) == 8;
}

// The faults a single-document write meets before it is stored, in the
// order a node meets them: the pipeline, the index name, the data stream's
// op_type, the body, the data stream's @timestamp.
std::optional<Decision> refusedWrite(const RequestView& r, const Settings& s, Decision& d, bool create) {
  // d.index must already be decoded. The first fault wins: an empty body sent without create to a
  // data stream gives createOnly, not noBody.
  if (auto missing = missingPipeline(r.target, s)) return Decision{Answer::pipelineMissing, d.index, *missing};
  d.detail = indexNameProblem(d.index);
  if (!d.detail.empty()) return Decision{Answer::invalidIndex, d.index, d.detail};
  const bool stream = s.dataStreams.contains(d.index);
  if (stream && !create) return Decision{Answer::createOnly, d.index, {}};
  if (r.body.empty()) return Decision{Answer::noBody, d.index, {}};
  // Must come before the timestamp check, which also returns false for a body that is not JSON and
  // would report the wrong fault.
  if (!isJsonObject(r.body)) return Decision{Answer::notJson, d.index, {}};
  if (stream && !hasTimestamp(r.body)) return Decision{Answer::noTimestamp, d.index, {}};
  return std::nullopt;
}

// Looks only at the index in the path, the media type and whether there is a body; the items
// themselves are not read here. A missing Content-Type is accepted.
Decision bulkRequest(const RequestView& r, const Settings& s, std::string_view rawIndex) {
  if (auto failed = failedWrite(r, s)) return *failed;
  Decision d;
  // The name could not be decoded, so the raw text goes into detail and index stays empty.
  if (!percentDecode(rawIndex, d.index)) return {Answer::badEscape, {}, std::string(rawIndex)};
  replaceInvalidUtf8(d.index);
  if (r.contentType && !bulkMediaType(*r.contentType, s.version)) {
    d.answer = Answer::unsupportedType;
    d.detail = *r.contentType;
  } else if (r.body.empty()) {
    d.answer = Answer::noBody;
  } else {
    d.answer = Answer::bulk;
  }
  return d;
}

Decision indexDocument(const RequestView& r, const Settings& s, std::string_view rawIndex) {
  if (auto failed = failedWrite(r, s)) return *failed;
  Decision d;
  if (!percentDecode(rawIndex, d.index)) {
    d.answer = Answer::badEscape;
    d.detail = rawIndex;
    return d;
  }
  replaceInvalidUtf8(d.index);
  if (unservedCompatibility(r, s.version)) return {Answer::unsupportedType, d.index, std::string(*r.contentType)};
  // Passes create as true because a document posted without an id is acceptable to a data stream.
  // d.create itself stays false.
  if (auto refused = refusedWrite(r, s, d, true)) return *refused;
  // All four answers store the document; the switch changes only the body of the 201.
  d.answer = s.post == PostAnswer::notJson       ? Answer::createdNotJson
             : s.post == PostAnswer::huge        ? Answer::createdHuge
             : s.post == PostAnswer::emptyObject ? Answer::createdEmptyObject
                                                 : Answer::created;
  return d;
}

// Decodes index before id, so when both hold a bad escape the index is the one reported.
Decision writeWithId(const RequestView& r, const Settings& s, const Route& route, bool create) {
  if (auto failed = failedWrite(r, s)) return *failed;
  Decision d;
  if (!percentDecode(route.index, d.index)) return {Answer::badEscape, {}, std::string(route.index)};
  replaceInvalidUtf8(d.index);
  if (!percentDecode(route.id, d.id)) return {Answer::badEscape, {}, std::string(route.id)};
  replaceInvalidUtf8(d.id);
  if (unservedCompatibility(r, s.version)) return {Answer::unsupportedType, d.index, std::string(*r.contentType)};
  // op_type=create in the query turns a plain write into a create, but no op_type value undoes a
  // create asked for by the endpoint. The comparison is exact, letter case included.
  d.create = create || queryParameter(r.target, "op_type") == "create";
  if (auto refused = refusedWrite(r, s, d, d.create)) return *refused;
  d.answer = Answer::writeWithId;
  d.detail.clear();
  return d;
}

// PUT /{index}: the name is checked before the node looks for it.
Decision createIndex(const RequestView& r, const Settings& s, std::string_view rawIndex) {
  // failedWrite is not consulted, so the switch that fails document writes leaves index creation
  // alone.
  Decision d;
  if (!percentDecode(rawIndex, d.index)) return {Answer::badEscape, {}, std::string(rawIndex)};
  replaceInvalidUtf8(d.index);
  if (unservedCompatibility(r, s.version)) return {Answer::unsupportedType, d.index, std::string(*r.contentType)};
  d.detail = indexNameProblem(d.index);
  d.answer = d.detail.empty() ? Answer::createIndex : Answer::invalidIndex;
  return d;
}

// Shared by the index endpoints that only need a decoded name; the caller picks the answer, and
// the name is not checked against the naming rules.
Decision readIndex(Answer answer, std::string_view rawIndex) {
  Decision d;
  if (!percentDecode(rawIndex, d.index)) return {Answer::badEscape, {}, std::string(rawIndex)};
  replaceInvalidUtf8(d.index);
  d.answer = answer;
  return d;
}

}  // namespace

std::optional<std::string> missingPipeline(std::string_view target, const Settings& s) {
  // Without a configured set any pipeline name is accepted; with an empty set every name but
  // "_none" is missing.
  if (!s.pipelines) return std::nullopt;
  std::optional<std::string_view> raw = queryParameter(target, "pipeline");
  if (!raw || raw->empty()) return std::nullopt;
  std::string name;
  // A name with a bad escape is looked up, and reported, as it was sent.
  if (!percentDecode(*raw, name)) name = *raw;
  // "_none" runs no pipeline at all.
  if (name == "_none" || s.pipelines->contains(name)) return std::nullopt;
  return name;
}

bool hasTimestamp(std::string_view source) {
  // With exceptions turned off a parse error gives a discarded value, which is not an object, so
  // bad JSON returns false. Only the key's presence at the top level counts: {"@timestamp":null}
  // passes, {"a":{"@timestamp":1}} does not.
  nlohmann::json doc = nlohmann::json::parse(source, nullptr, false);
  return doc.is_object() && doc.contains("@timestamp");
}

int compatibleWith(std::string_view mediaType) {
  std::string_view type = trimmed(mediaType.substr(0, mediaType.find(';')));
  if (!equalsIgnoreCase(type, "application/vnd.elasticsearch+json") &&
      !equalsIgnoreCase(type, "application/vnd.elasticsearch+x-ndjson")) {
    return 0;
  }
  // Walks the parameters from one semicolon to the next. For "application/vnd.elasticsearch+json;
  // charset=utf-8; compatible-with=8" the first pass sees "charset=utf-8" and moves on, the second
  // returns 8.
  for (size_t at = mediaType.find(';'); at != std::string_view::npos;) {
    size_t next = mediaType.find(';', at + 1);
    std::string_view param = trimmed(mediaType.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && equalsIgnoreCase(trimmed(param.substr(0, eq)), "compatible-with")) {
      // The first compatible-with decides: a value other than 7 or 8, quoted ones included, gives
      // 0 and later parameters are not read.
      std::string_view v = trimmed(param.substr(eq + 1));
      if (v == "7") return 7;
      if (v == "8") return 8;
      return 0;
    }
    at = next;
  }
  return 0;
}

bool isJsonObject(std::string_view body) {
  // Skips JSON's own whitespace, so an array or a bare number is turned away without a parse.
  // accept then checks the whole text: {"a":1} passes, {"a":1} x fails on what follows the object.
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') return false;
  return nlohmann::json::accept(body);
}

Decision decide(const RequestView& r, const Settings& s) {
  // With neither credentials nor an API key configured, the Authorization header is not looked at.
  // Otherwise one match is enough, and a kind that is not configured cannot match. As this
  // precedes routing, an unknown path without valid credentials gets a 401, not noHandler.
  if (s.credentials || s.apiKey) {
    std::optional<Credentials> sent = basicCredentials(r.authorization);
    std::optional<std::string_view> key = apiKeyOf(r.authorization);
    bool basicOk = s.credentials && sent && sent->user == s.credentials->user &&
                   sent->password == s.credentials->password;
    bool keyOk = s.apiKey && key && *key == *s.apiKey;
    if (!basicOk && !keyOk) return denied(r);
  }
  Route route = routeOf(r.target);
  // Count, search and refresh take GET and POST alike.
  bool reads = r.method == Method::get || r.method == Method::post;
  switch (route.endpoint) {
    case Endpoint::root:
      if (r.method == Method::get) return {Answer::nodeInfo, {}, {}};
      if (r.method != Method::head) return {};
      switch (s.head) {
        case HeadAnswer::ok: return {Answer::nodeUp, {}, {}};
        case HeadAnswer::unavailable: return {Answer::nodeUnavailable, {}, {}};
      }
      return {};
    case Endpoint::indexDoc:
      if (r.method != Method::post) return {};
      return indexDocument(r, s, route.index);
    case Endpoint::bulk:
      if (r.method != Method::post && r.method != Method::put) return {};
      return bulkRequest(r, s, route.index);
    case Endpoint::count:
      return reads ? readIndex(Answer::count, route.index) : Decision{};
    case Endpoint::search:
      return reads ? readIndex(Answer::search, route.index) : Decision{};
    case Endpoint::index:
      if (r.method == Method::put) return createIndex(r, s, route.index);
      return r.method == Method::head ? readIndex(Answer::indexExists, route.index) : Decision{};
    case Endpoint::refresh:
      return reads ? readIndex(Answer::refresh, route.index) : Decision{};
    case Endpoint::clusterHealth:
      return r.method == Method::get ? Decision{Answer::clusterHealth, {}, {}} : Decision{};
    case Endpoint::docWithId:
    case Endpoint::createWithId:
      if (r.method != Method::put && r.method != Method::post) return {};
      // Both endpoints share one helper; the flag alone tells it that an existing id must fail the
      // write.
      return writeWithId(r, s, route, route.endpoint == Endpoint::createWithId);
    case Endpoint::unknown:
      return {};
  }
  return {};
}

}  // namespace tools
