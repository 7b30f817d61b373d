#pragma once

// Formats with "%v" (a value's default text) and "%s" (a text unchanged),
// written in the code as the service's messages quote them. "%d" prints an
// integer and "%%" a percent sign.

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkgs/error/error.h"

namespace text {

inline void appendValue(std::string& out, std::string_view s) { out.append(s); }
inline void appendValue(std::string& out, const std::string& s) { out.append(s); }
inline void appendValue(std::string& out, const char* s) { out.append(s ? s : ""); }
inline void appendValue(std::string& out, const error::Error& e) { out.append(e.msg); }
inline void appendValue(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void appendValue(std::string& out, T n) {
  out.append(std::to_string(n));
}

namespace detail {
using Appender = void (*)(std::string&, const void*);

struct Arg {
  const void* value;
  Appender append;
};

template <typename T>
Arg makeArg(const T& v) {
  return {&v, [](std::string& out, const void* p) { appendValue(out, *static_cast<const T*>(p)); }};
}

void formatInto(std::string& out, std::string_view fmt, std::initializer_list<Arg> args);
}  // namespace detail

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 32 * sizeof...(args));
  detail::formatInto(out, fmt, {detail::makeArg(args)...});
  return out;
}

// The default text of one value, as a plain entry prints it.
template <typename T>
std::string str(const T& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

}  // namespace text
