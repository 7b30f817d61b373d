#pragma once

// The bytes of an answer: status line, headers and body in one buffer, so
// that each answer leaves in one write.

#include <string>
#include <string_view>

namespace tools {

inline constexpr std::string_view kJsonType = "application/json; charset=UTF-8";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

enum class ConnectionHeader { none, close, keepAlive };

struct AnswerHead {
  int status = 200;
  std::string_view contentType;  // no Content-Type header when empty
  bool challenge = false;        // WWW-Authenticate for Basic
  ConnectionHeader connection = ConnectionHeader::none;
};

std::string_view reasonPhrase(int status);

// Appends the answer; Content-Length is the size of body.
void appendAnswer(std::string& out, const AnswerHead& head, std::string_view body);

}  // namespace tools
