/*
 * Serializes an HTTP/1.1 answer into a buffer the caller owns: status line, the headers chosen by
 * AnswerHead, a blank line, then the body. The text goes on the end of the buffer, so earlier
 * content stays in front of it.
 */
#include "tools/es-standin/answer.h"

#include <charconv>

namespace tools {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// The views in head and body must not point into out, since an earlier append can reallocate it
// and leave them dangling.
void appendAnswer(std::string& out, const AnswerHead& head, std::string_view body) {
  // 24 characters hold the 20 digits of the largest 64-bit size, so to_chars can't run out of room
  // and its error code is not looked at.
  char digits[24];
  out.append("HTTP/1.1 ");
  out.append(digits, std::to_chars(digits, digits + sizeof digits, head.status).ptr);
  out.push_back(' ');
  out.append(reasonPhrase(head.status));
  out.append("\r\n");
  // Elasticsearch leaves its product header off authentication failures.
  if (head.status != 401) out.append("X-elastic-product: Elasticsearch\r\n");
  if (head.challenge) out.append("WWW-Authenticate: Basic realm=\"security\" charset=\"UTF-8\"\r\n");
  if (!head.contentType.empty()) out.append("Content-Type: ").append(head.contentType).append("\r\n");
  out.append("Content-Length: ");
  out.append(digits, std::to_chars(digits, digits + sizeof digits, body.size()).ptr);
  out.append("\r\n");
  switch (head.connection) {
    case ConnectionHeader::none: break;
    case ConnectionHeader::close: out.append("Connection: close\r\n"); break;
    case ConnectionHeader::keepAlive: out.append("Connection: keep-alive\r\n"); break;
  }
  // The empty line ends the headers; it is needed even when body is empty.
  out.append("\r\n");
  out.append(body);
}

}  // namespace tools
