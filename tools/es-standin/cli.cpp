#include "tools/es-standin/cli.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

namespace tools {

const std::string_view kUsage =
    "usage: es-standin [flags]\n"
    "Answers as one Elasticsearch node on 127.0.0.1; prints its port as the first line.\n"
    "  --port N                  listen on N (default: a free port)\n"
    "  --es-version 7|8          answer as 7.x (with _type) or 8.x (default 7)\n"
    "  --user NAME               require basic authentication as NAME\n"
    "  --password TEXT           ... with this password (default empty)\n"
    "  --post-answer WHAT        created|401|429|503|not-json|huge (default created)\n"
    "  --head-answer WHAT        ok|503 (default ok)\n"
    "  --refuse                  close every new connection at once\n"
    "  --reset                   reset connections after the request head\n"
    "  --reset-method METHOD     ... only for requests of METHOD (implies --reset)\n"
    "  --delay-ms N              wait N ms before every answer\n"
    "  --hold METHOD             never answer requests of METHOD\n"
    "  --hold-ms N               ... answer them after N ms instead\n"
    "  --no-record               keep counts only (for long runs)\n";

namespace {

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Method> method(std::string_view s) {
  Method m = methodOf(s);
  if (m == Method::other) return std::nullopt;
  return m;
}

std::optional<PostAnswer> postAnswer(std::string_view s) {
  if (s == "created") return PostAnswer::created;
  if (s == "401") return PostAnswer::unauthorized;
  if (s == "429") return PostAnswer::rejected;
  if (s == "503") return PostAnswer::blocked;
  if (s == "not-json") return PostAnswer::notJson;
  if (s == "huge") return PostAnswer::huge;
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  ParsedCommandLine out;
  CommandLine& c = out.value;
  std::optional<Method> holdMethod;
  std::optional<std::chrono::milliseconds> holdLimit;
  std::optional<std::string> user, password;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inlineValue;
    if (size_t eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    auto bad = [&](std::string_view why) {
      out.error = std::string(flag) + ": " + std::string(why);
      return out;
    };
    // Switches without a value.
    if (flag == "--help" || flag == "-h" || flag == "--refuse" || flag == "--reset" || flag == "--no-record") {
      if (inlineValue) return bad("takes no value");
      if (flag == "--refuse") c.settings.refuse = true;
      if (flag == "--reset") c.settings.reset = true;
      if (flag == "--no-record") c.settings.record = false;
      if (flag == "--help" || flag == "-h") c.help = true;
      continue;
    }
    constexpr std::string_view kValueFlags[] = {"--port",        "--es-version", "--user",     "--password",
                                                "--post-answer", "--head-answer", "--reset-method", "--delay-ms",
                                                "--hold",        "--hold-ms"};
    if (std::find(std::begin(kValueFlags), std::end(kValueFlags), flag) == std::end(kValueFlags)) {
      return bad("unknown flag");
    }
    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return bad("needs a value");
    }
    if (flag == "--port") {
      auto n = number<std::uint16_t>(value);
      if (!n) return bad("not a port number: " + std::string(value));
      c.port = *n;
    } else if (flag == "--es-version") {
      if (value == "7") {
        c.settings.version = EsVersion::v7;
      } else if (value == "8") {
        c.settings.version = EsVersion::v8;
      } else {
        return bad("must be 7 or 8");
      }
    } else if (flag == "--user") {
      user = std::string(value);
    } else if (flag == "--password") {
      password = std::string(value);
    } else if (flag == "--post-answer") {
      auto a = postAnswer(value);
      if (!a) return bad("must be created, 401, 429, 503, not-json or huge");
      c.settings.post = *a;
    } else if (flag == "--head-answer") {
      if (value == "ok") {
        c.settings.head = HeadAnswer::ok;
      } else if (value == "503") {
        c.settings.head = HeadAnswer::unavailable;
      } else {
        return bad("must be ok or 503");
      }
    } else if (flag == "--reset-method") {
      auto m = method(value);
      if (!m) return bad("not a method: " + std::string(value));
      c.settings.reset = true;
      c.settings.resetOnly = m;
    } else if (flag == "--delay-ms") {
      auto n = number<std::uint32_t>(value);
      if (!n) return bad("not a number of milliseconds: " + std::string(value));
      c.settings.delay = std::chrono::milliseconds(*n);
    } else if (flag == "--hold") {
      holdMethod = method(value);
      if (!holdMethod) return bad("not a method: " + std::string(value));
    } else if (flag == "--hold-ms") {
      auto n = number<std::uint32_t>(value);
      if (!n) return bad("not a number of milliseconds: " + std::string(value));
      holdLimit = std::chrono::milliseconds(*n);
    }
  }
  if (password && !user) {
    out.error = "--password: needs --user";
    return out;
  }
  if (user) c.settings.credentials = Credentials{*user, password.value_or("")};
  if (holdLimit && !holdMethod) {
    out.error = "--hold-ms: needs --hold";
    return out;
  }
  if (holdMethod) c.settings.hold = Hold{*holdMethod, holdLimit, 0};
  return out;
}

}  // namespace tools
