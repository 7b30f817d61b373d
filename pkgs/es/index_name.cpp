#include "pkgs/es/index_name.h"

#include "pkgs/json/json.h"

namespace es {

namespace {

bool hasForbiddenFileChar(std::string_view s) { return s.find_first_of("\\/*?\"<>| ,") != std::string_view::npos; }
bool isEmpty(std::string_view s) { return s.empty(); }
bool hasHash(std::string_view s) { return s.find('#') != std::string_view::npos; }
bool hasColon(std::string_view s) { return s.find(':') != std::string_view::npos; }
bool startsBadly(std::string_view s) { return s[0] == '_' || s[0] == '-' || s[0] == '+'; }
bool isTooLong(std::string_view s) { return s.size() > kMaxIndexNameBytes; }
bool isDots(std::string_view s) { return s == "." || s == ".."; }
bool hasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

struct Rule {
  bool (*breaks)(std::string_view name);
  std::string_view problem;  // "{len}" stands for the name's length in bytes
  // Whether a part of a name that breaks it breaks the whole name: any
  // part (a character), the first part only (how it starts), or none.
  enum class Part { Any, First, None } part;
};

// Elasticsearch's checks and words, in its order; the empty check comes
// before any that looks at the first byte.
constexpr Rule kRules[] = {
    {hasForbiddenFileChar, "must not contain the following characters [ , \", *, \\, <, |, ,, >, /, ?]",
     Rule::Part::Any},
    {isEmpty, "must not be empty", Rule::Part::None},
    {hasHash, "must not contain '#'", Rule::Part::Any},
    {hasColon, "must not contain ':'", Rule::Part::Any},
    {startsBadly, "must not start with '_', '-', or '+'", Rule::Part::First},
    {isTooLong, "index name is too long, ({len} > 255)", Rule::Part::None},
    {isDots, "must not be '.' or '..'", Rule::Part::None},
    {hasUpper, "must be lowercase", Rule::Part::Any},
};

}  // namespace

std::string indexNameProblem(std::string_view name) {
  for (const Rule& r : kRules) {
    if (!r.breaks(name)) continue;
    std::string text(r.problem);
    if (size_t at = text.find("{len}"); at != std::string::npos) {
      text.replace(at, 5, std::to_string(name.size()));
    }
    return text;
  }
  return {};
}

std::string indexNamePartProblem(std::string_view part, bool first) {
  if (part.empty()) return {};
  for (const Rule& r : kRules)
    if ((r.part == Rule::Part::Any || (first && r.part == Rule::Part::First)) && r.breaks(part))
      return std::string(r.problem);
  return {};
}

std::string invalidIndexReason(std::string_view name, std::string_view problem) {
  std::string s = "Invalid index name [";
  s.append(name).append("], ").append(problem);
  return s;
}

std::string invalidIndexAnswer(std::string_view name, std::string_view problem) {
  std::string cause = R"({"type":"invalid_index_name_exception","reason":)";
  json::appendString(cause, invalidIndexReason(name, problem));
  cause.append(R"(,"index_uuid":"_na_","index":)");
  json::appendString(cause, name);
  cause.push_back('}');
  std::string out = R"({"error":{"root_cause":[)";
  out.append(cause).append("],").append(cause, 1).append(R"(,"status":400})");
  return out;
}

}  // namespace es
