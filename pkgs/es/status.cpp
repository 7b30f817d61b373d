/*
 * Builds the one-line error text for an answer from Elasticsearch out of the HTTP status and
 * whatever the body tells. The body is read leniently: anything that is not the expected JSON
 * falls back to the bare status and its phrase. Nothing here keeps state, and the phrases are
 * views of string literals, so they stay valid for good.
 */
#include "pkgs/es/status.h"

#include <nlohmann/json.hpp>

#include "pkgs/text/format.h"

namespace es {

std::string_view reasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

error::Error statusError(long httpStatus, std::string_view body) {
  long status = httpStatus;
  std::string reason, type;
  // With exceptions off, a body that is empty or not JSON gives a discarded value, for which
  // is_object() is false, so it ends in the short form.
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    // A non-zero integer in the body wins over the HTTP status. The types are tested before each
    // get, which would throw on a mismatch.
    if (auto s = doc.find("status"); s != doc.end() && s->is_number_integer() && s->get<long>() != 0)
      status = s->get<long>();
    if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
      if (auto r = e->find("reason"); r != e->end() && r->is_string()) reason = r->get<std::string>();
      if (auto t = e->find("type"); t != e->end() && t->is_string()) type = t->get<std::string>();
    }
  }
  // A type without a reason is dropped. A status with no known phrase shows empty parentheses, as
  // in "Error 599 ()".
  if (reason.empty()) return error::Error(text::format("elasticsearch: Error %d (%s)", status, reasonPhrase(status)));
  return error::Error(
      text::format("elasticsearch: Error %d (%s): %s [type=%s]", status, reasonPhrase(status), reason, type));
}

}  // namespace es
