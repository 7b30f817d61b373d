#include "tools/es-standin/decide.h"

#include <nlohmann/json.hpp>

#include "tools/es-standin/auth.h"
#include "tools/es-standin/index_name.h"
#include "tools/es-standin/route.h"

namespace tools {

namespace {

// The 401 for a request whose credentials, if any, were not accepted.
Decision denied(const RequestView& r) {
  if (apiKeyOf(r.authorization)) return {Answer::wrongApiKey, {}, {}};
  std::optional<Credentials> sent = basicCredentials(r.authorization);
  if (!sent) return {Answer::missingCredentials, {}, {}};
  return {Answer::wrongCredentials, {}, std::move(sent->user)};
}

// The answer to a write when the switch fails it as a whole.
std::optional<Decision> failedWrite(const RequestView& r, const Settings& s) {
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

// The media types a bulk body may be sent as; parameters are ignored.
bool bulkMediaType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return equalsIgnoreCase(type, "application/x-ndjson") || equalsIgnoreCase(type, "application/json");
}

Decision bulkRequest(const RequestView& r, const Settings& s, std::string_view rawIndex) {
  if (auto failed = failedWrite(r, s)) return *failed;
  Decision d;
  if (!percentDecode(rawIndex, d.index)) return {Answer::badEscape, {}, std::string(rawIndex)};
  replaceInvalidUtf8(d.index);
  if (r.contentType && !bulkMediaType(*r.contentType)) {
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
  d.detail = indexNameProblem(d.index);
  if (!d.detail.empty()) {
    d.answer = Answer::invalidIndex;
  } else if (r.body.empty()) {
    d.answer = Answer::noBody;
  } else if (!isJsonObject(r.body)) {
    d.answer = Answer::notJson;
  } else {
    d.answer = s.post == PostAnswer::notJson       ? Answer::createdNotJson
               : s.post == PostAnswer::huge        ? Answer::createdHuge
               : s.post == PostAnswer::emptyObject ? Answer::createdEmptyObject
                                                   : Answer::created;
  }
  return d;
}

Decision readIndex(Answer answer, std::string_view rawIndex) {
  Decision d;
  if (!percentDecode(rawIndex, d.index)) return {Answer::badEscape, {}, std::string(rawIndex)};
  replaceInvalidUtf8(d.index);
  d.answer = answer;
  return d;
}

}  // namespace

bool isJsonObject(std::string_view body) {
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') return false;
  return nlohmann::json::accept(body);
}

Decision decide(const RequestView& r, const Settings& s) {
  if (s.credentials || s.apiKey) {
    std::optional<Credentials> sent = basicCredentials(r.authorization);
    std::optional<std::string_view> key = apiKeyOf(r.authorization);
    bool basicOk = s.credentials && sent && sent->user == s.credentials->user &&
                   sent->password == s.credentials->password;
    bool keyOk = s.apiKey && key && *key == *s.apiKey;
    if (!basicOk && !keyOk) return denied(r);
  }
  Route route = routeOf(r.target);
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
    case Endpoint::unknown:
      return {};
  }
  return {};
}

}  // namespace tools
