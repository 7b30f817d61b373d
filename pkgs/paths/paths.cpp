/*
 * Works on path text alone: clean splits a path into elements, resolves them on a stack and joins
 * what is left, and join builds on it.
 */
#include "pkgs/paths/paths.h"

#include <vector>

namespace paths {

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view e = path.substr(i, end - i);
    i = end + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A kept ".." is not popped by the next one: "a/../../b" drops a, keeps the second ".." and
      // gives "../b", while "/../b" gives "/b".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  // clean would turn the empty text into ".".
  if (a.empty() && b.empty()) return "";
  std::string joined(a);
  // A slash before b when a is empty would make a relative b rooted.
  if (!a.empty() && !b.empty()) joined.push_back('/');
  joined.append(b);
  return clean(joined);
}

// The result is a view into path, so it must not outlive the text behind it.
std::string_view dirWithSlash(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

}  // namespace paths
