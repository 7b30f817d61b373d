/*
 * Turns command line arguments and control lines into Settings. Both go through takeFlag to pair a
 * flag with its value and through applySwitch for the flags that may change at run time, so these
 * mean the same in both places. parseCommandLine handles the start-only flags itself and checks
 * combinations once all arguments are read. applyControlLine works on a copy of the settings and
 * puts it in place only when the whole line was accepted.
 */
#include "tools/es-standin/cli.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <set>

namespace tools {

const std::string_view kUsage =
    "usage: es-standin [flags]\n"
    "Answers as one Elasticsearch node on 127.0.0.1; prints its port as the first line.\n"
    "  --port N                  listen on N (default: a free port)\n"
    "  --es-version 7|8          answer as 7.x (with _type) or 8.x (default 7)\n"
    "  --user NAME               require basic authentication as NAME\n"
    "  --password TEXT           ... with this password (default empty)\n"
    "  --api-key ENCODED         require \"Authorization: ApiKey ENCODED\" (with --user,\n"
    "                            either is accepted)\n"
    "  --post-answer WHAT        created|401|429|503|not-json|huge|empty-object\n"
    "                            (default created)\n"
    "  --head-answer WHAT        ok|503 (default ok)\n"
    "  --refuse                  close every new connection at once\n"
    "  --reset                   reset connections after the request head\n"
    "  --reset-method METHOD     ... only for requests of METHOD (implies --reset)\n"
    "  --delay-ms N              wait N ms before every answer\n"
    "  --hold METHOD             never answer requests of METHOD\n"
    "  --hold-ms N               ... answer them after N ms instead\n"
    "  --no-record               keep counts only (for long runs)\n"
    "  --refuse-ms N             close every new connection for N ms, then accept again\n"
    "  --bulk-fail FAULT         answer whole _bulk requests with FAULT (default off)\n"
    "  --item-fail FAULT         answer single _bulk items with FAULT (default off)\n"
    "                            FAULT: off, 429 or 503, with :P for a probability P\n"
    "                            or :1/N for every n-th (429:0.1, 503:1/3; alone: all)\n"
    "  --reject-pattern TEXT     answer _bulk items whose source contains TEXT with\n"
    "                            400 mapper_parsing_exception (\"\" = off)\n"
    "  --fault-seed N            seed of the probability draws (default 0)\n"
    "  --pipelines A,B           the ingest pipelines that exist; others named by\n"
    "                            ?pipeline= get 400 (default \"\": none exists)\n"
    "  --data-streams A,B        names that are data streams: create only, with\n"
    "                            @timestamp (default none)\n"
    "Standard input takes control lines of the flags --es-version, --post-answer,\n"
    "--head-answer, --delay-ms, --refuse-ms, --bulk-fail, --item-fail, --reject-pattern,\n"
    "--fault-seed, --pipelines and --data-streams, separated by blanks (\"--bulk-fail 429:0.2 --delay-ms 50\"); each\n"
    "is applied at once, all or nothing, and answered \"ok: LINE\" or \"error: WHY\".\n";

namespace {

// Accepts the text only if all of it is a number that fits T: as std::uint16_t, "65535" passes
// while "65536", "-1", "80x" and "" give none.
template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Method> method(std::string_view s) {
  Method m = methodOf(s);
  // Method::other stands for text that names none of the known methods, which is an error in a
  // flag.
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
  if (s == "empty-object") return PostAnswer::emptyObject;
  return std::nullopt;
}

// "off" (no fault), or "429" / "503" with an optional ":P" (a probability)
// or ":1/N" (every n-th); none when value is none of these.
std::optional<std::optional<Fault>> faultOf(std::string_view value) {
  // The outer optional says whether the text was valid, the inner one whether there is a fault.
  // "off" is valid without a fault, so it must not return a plain nullopt.
  if (value == "off") return std::optional<Fault>();
  Fault f;
  // Without a colon find gives npos and status is the whole value, which the size comparison below
  // relies on.
  std::string_view status = value.substr(0, value.find(':'));
  if (status == "429") {
    f.status = FaultStatus::tooManyRequests;
  } else if (status == "503") {
    f.status = FaultStatus::unavailable;
  } else {
    return std::nullopt;
  }
  if (status.size() == value.size()) return std::optional<Fault>(f);
  std::string_view share = value.substr(status.size() + 1);
  // For "503:1/3" status is "503", share is "1/3" and every becomes 3. A count of zero is refused.
  if (share.starts_with("1/")) {
    auto n = number<std::uint64_t>(share.substr(2));
    if (!n || *n == 0) return std::nullopt;
    f.share.every = *n;
  } else {
    auto p = number<double>(share);
    // Written as a negated range test so that "nan", which from_chars can read, is refused too:
    // its comparisons are false.
    if (!p || !(*p >= 0.0 && *p <= 1.0)) return std::nullopt;
    f.share.probability = *p;
  }
  return std::optional<Fault>(f);
}

// The names of a comma-separated list, empty ones left out.
std::set<std::string, std::less<>> namesOf(std::string_view list) {
  std::set<std::string, std::less<>> names;
  while (!list.empty()) {
    std::string_view name = list.substr(0, list.find(','));
    if (!name.empty()) names.emplace(name);
    // Drops the name and its comma. After the last name there is no comma, and min keeps the cut
    // within the list.
    list.remove_prefix(std::min(list.size(), name.size() + 1));
  }
  return names;
}

// The flags that may also change a running stand-in.
constexpr std::string_view kSwitchFlags[] = {"--es-version", "--post-answer", "--head-answer", "--delay-ms",
                                             "--refuse-ms",  "--bulk-fail",   "--item-fail",   "--reject-pattern",
                                             "--fault-seed", "--pipelines",   "--data-streams"};

// A flag and its value from args at i (after "=" or as the next
// argument); i moves past what was used.
struct FlagValue {
  std::string_view flag;
  std::optional<std::string_view> value;  // none: "=" absent and no argument left
  // Tells "--flag=value" from "--flag value", so that switches without a value can refuse the
  // first form.
  bool inlineValue = false;
};
// Leaves i on the last argument used, so the caller's ++i reaches the next flag. For "--port 9200"
// at index 0, i becomes 1.
FlagValue takeFlag(const std::vector<std::string_view>& args, size_t& i, bool wantsValue) {
  FlagValue f{args[i], std::nullopt, false};
  if (size_t eq = f.flag.find('='); f.flag.starts_with("--") && eq != std::string_view::npos) {
    f.value = f.flag.substr(eq + 1);
    f.flag = f.flag.substr(0, eq);
    f.inlineValue = true;
  } else if (wantsValue && i + 1 < args.size()) {
    // Taken as it stands, even if it starts with "--".
    f.value = args[++i];
  }
  return f;
}

// Without "=" find gives npos, and the whole argument is the name.
std::string_view nameOf(std::string_view arg) { return arg.substr(0, arg.find('=')); }

bool isSwitchFlag(std::string_view flag) {
  return std::find(std::begin(kSwitchFlags), std::end(kSwitchFlags), flag) != std::end(kSwitchFlags);
}

}  // namespace

// Returns an empty string on success, else a message that starts with the flag. A value is checked
// before it is assigned, so a refused one leaves s unchanged.
std::string applySwitch(std::string_view flag, std::string_view value, Settings& s,
                        std::chrono::steady_clock::time_point now) {
  auto bad = [&](std::string_view why) { return std::string(flag) + ": " + std::string(why); };
  if (flag == "--es-version") {
    if (value == "7") {
      s.version = EsVersion::v7;
    } else if (value == "8") {
      s.version = EsVersion::v8;
    } else {
      return bad("must be 7 or 8");
    }
  } else if (flag == "--post-answer") {
    auto a = postAnswer(value);
    if (!a) return bad("must be created, 401, 429, 503, not-json, huge or empty-object");
    s.post = *a;
  } else if (flag == "--head-answer") {
    if (value == "ok") {
      s.head = HeadAnswer::ok;
    } else if (value == "503") {
      s.head = HeadAnswer::unavailable;
    } else {
      return bad("must be ok or 503");
    }
  } else if (flag == "--delay-ms" || flag == "--refuse-ms") {
    // Unsigned 32 bits, so a negative count or one above 4294967295 is refused.
    auto n = number<std::uint32_t>(value);
    if (!n) return bad("not a number of milliseconds: " + std::string(value));
    if (flag == "--delay-ms") {
      s.delay = std::chrono::milliseconds(*n);
    } else {
      // Counted from the caller's now, the moment the flag is applied. Zero ends such a period at
      // once and also takes back a standing --refuse.
      s.refuseUntil = now + std::chrono::milliseconds(*n);
      if (*n == 0) s.refuse = false;
    }
  } else if (flag == "--bulk-fail" || flag == "--item-fail") {
    // The inner optional is assigned as it is, so "off" clears a fault set earlier.
    std::optional<std::optional<Fault>> f = faultOf(value);
    if (!f) return bad("must be off, or 429 or 503 with an optional :P or :1/N, not " + std::string(value));
    (flag == "--bulk-fail" ? s.bulkFault : s.itemFault) = *f;
  } else if (flag == "--reject-pattern") {
    // An empty text turns the rejection off, as fateOf tests for it.
    s.rejectPattern = std::string(value);
  } else if (flag == "--fault-seed") {
    auto n = number<std::uint64_t>(value);
    if (!n) return bad("not a number: " + std::string(value));
    s.faultSeed = *n;
  } else if (flag == "--pipelines") {
    // Replaces the whole set: "a,b" followed later by "c" leaves c alone. The same goes for the
    // data streams.
    s.pipelines = namesOf(value);
  } else if (flag == "--data-streams") {
    s.dataStreams = namesOf(value);
  } else {
    return bad("unknown flag");
  }
  return {};
}

// Returns an empty string when the line was applied, else the reason, with settings untouched.
std::string applyControlLine(std::string_view line, Settings& settings, std::chrono::steady_clock::time_point now) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < line.size();) {
    // Splitting at blanks means that a value in a control line cannot contain one; there is no
    // quoting.
    size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r", start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  if (words.empty()) return "no flags";
  // Flags are applied to this copy in order, so a later one wins over an earlier one, and an error
  // halfway discards them all.
  Settings changed = settings;
  for (size_t i = 0; i < words.size(); ++i) {
    // Checked before a value is taken, so a start-only flag such as --port is reported as not a
    // switch even when its value is absent.
    if (!isSwitchFlag(nameOf(words[i]))) return std::string(nameOf(words[i])) + ": not a switch";
    FlagValue f = takeFlag(words, i, true);
    if (!f.value) return std::string(f.flag) + ": needs a value";
    if (std::string error = applySwitch(f.flag, *f.value, changed, now); !error.empty()) return error;
  }
  settings = std::move(changed);
  return {};
}

// Stops at the first error and returns it in out.error. The value beside it may then be half
// filled and is not to be used.
ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& args,
                                   std::chrono::steady_clock::time_point now) {
  ParsedCommandLine out;
  CommandLine& c = out.value;
  // Collected during the loop and combined after it, because a flag and the one it depends on may
  // come in either order.
  std::optional<Method> holdMethod;
  std::optional<std::chrono::milliseconds> holdLimit;
  std::optional<std::string> user, password;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view name = nameOf(args[i]);
    auto bad = [&](std::string_view why) {
      out.error = std::string(name) + ": " + std::string(why);
      return out;
    };
    // Switches without a value.
    if (name == "--help" || name == "-h" || name == "--refuse" || name == "--reset" || name == "--no-record") {
      // Asks for no value, so the next argument is left for the loop and just an inline "=value"
      // is noticed.
      if (takeFlag(args, i, false).inlineValue) return bad("takes no value");
      if (name == "--refuse") c.settings.refuse = true;
      if (name == "--reset") c.settings.reset = true;
      if (name == "--no-record") c.settings.record = false;
      // Does not end the loop: a bad flag after --help is still reported as an error.
      if (name == "--help" || name == "-h") c.help = true;
      continue;
    }
    constexpr std::string_view kStartFlags[] = {"--port",         "--user", "--password", "--api-key",
                                                "--reset-method", "--hold", "--hold-ms"};
    bool startFlag = std::find(std::begin(kStartFlags), std::end(kStartFlags), name) != std::end(kStartFlags);
    if (!startFlag && !isSwitchFlag(name)) return bad("unknown flag");
    FlagValue f = takeFlag(args, i, true);
    if (!f.value) return bad("needs a value");
    std::string_view flag = f.flag, value = *f.value;
    if (!startFlag) {
      // The message already begins with the flag, so it does not go through bad, which would add
      // the name again.
      out.error = applySwitch(flag, value, c.settings, now);
      if (!out.error.empty()) return out;
    } else if (flag == "--port") {
      // The 16-bit type does the range check, so 65536 is refused.
      auto n = number<std::uint16_t>(value);
      if (!n) return bad("not a port number: " + std::string(value));
      c.port = *n;
    } else if (flag == "--user") {
      user = std::string(value);
    } else if (flag == "--password") {
      password = std::string(value);
    } else if (flag == "--api-key") {
      if (value.empty()) return bad("needs a key");
      c.settings.apiKey = std::string(value);
    } else if (flag == "--reset-method") {
      auto m = method(value);
      if (!m) return bad("not a method: " + std::string(value));
      // Makes --reset unnecessary beside this flag, and resetOnly narrows the resets to the one
      // method.
      c.settings.reset = true;
      c.settings.resetOnly = m;
    } else if (flag == "--hold") {
      holdMethod = method(value);
      if (!holdMethod) return bad("not a method: " + std::string(value));
    } else if (flag == "--hold-ms") {
      auto n = number<std::uint32_t>(value);
      if (!n) return bad("not a number of milliseconds: " + std::string(value));
      holdLimit = std::chrono::milliseconds(*n);
    }
  }
  // Can be decided only now, since --user may have followed --password.
  if (password && !user) {
    out.error = "--password: needs --user";
    return out;
  }
  // A user without a password gets an empty one, so credentials are required as soon as --user is
  // given.
  if (user) c.settings.credentials = Credentials{*user, password.value_or("")};
  if (holdLimit && !holdMethod) {
    out.error = "--hold-ms: needs --hold";
    return out;
  }
  // Without --hold-ms holdLimit is none, which means that the held requests are not answered at
  // all.
  if (holdMethod) c.settings.hold = Hold{*holdMethod, holdLimit, 0};
  return out;
}

}  // namespace tools
