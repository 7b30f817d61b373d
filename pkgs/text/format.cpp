#include "pkgs/text/format.h"

namespace text::detail {

void formatInto(std::string& out, std::string_view fmt, std::initializer_list<Arg> args) {
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next == args.end()) {
      // Same marker as Go's fmt, so a wrong call shows in the log.
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
    } else {
      next->append(out, next->value);
      ++next;
    }
  }
  for (; next != args.end(); ++next) {
    out.append("%!(EXTRA ");
    next->append(out, next->value);
    out.push_back(')');
  }
}

}  // namespace text::detail
