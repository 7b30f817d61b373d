#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace error {

// An operation's outcome: empty on success, otherwise the text the service
// reports after "%v". Never dropped unread: a caller that has no use for a
// failure discards it with (void) and says why.
struct [[nodiscard]] Error {
  std::string msg;

  Error() = default;
  explicit Error(std::string text) : msg(std::move(text)) {}

  explicit operator bool() const { return !msg.empty(); }
  const std::string& text() const { return msg; }
};

// The system's text for an errno value, in the lower-case form operators
// know from tools ("no such file or directory").
inline std::string errnoText(int errnum) {
  std::string s = std::strerror(errnum);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// "op path: reason", the form of a failed system call on a path.
inline Error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string s;
  s.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
  return Error(std::move(s));
}

}  // namespace error
