#include "pkgs/metrics/request_head.h"

namespace metrics {

RequestHead readRequestHead(std::string_view in) {
  RequestHead h;
  // A bare line feed ends a line too, as lenient servers take it.
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) end = in.find("\n\n");
  const size_t lineEnd = in.find('\n');
  if (end == std::string_view::npos) {
    // A first line already in that cannot be a request line need not wait.
    if (lineEnd != std::string_view::npos && in.substr(0, lineEnd).find(" HTTP/1.") == std::string_view::npos)
      h.state = RequestHead::State::Malformed;
    return h;
  }
  std::string_view line = in.substr(0, lineEnd);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  h.state = RequestHead::State::Malformed;
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return h;
  const std::string_view version = line.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') return h;
  h.method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  h.path = target.substr(0, target.find_first_of("?#"));
  h.state = RequestHead::State::Complete;
  return h;
}

}  // namespace metrics
