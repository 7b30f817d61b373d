/*
 * Checks an index name against an ordered table of rules and builds the error text for it. The
 * first broken rule decides the message, and an empty result means that the name passed them all.
 */
#include "tools/es-standin/index_name.h"

namespace tools {

namespace {

constexpr size_t kMaxIndexNameBytes = 255;

bool hasForbiddenFileChar(std::string_view s) {
  return s.find_first_of("\\/*?\"<>| ,") != std::string_view::npos;
}
bool isEmpty(std::string_view s) { return s.empty(); }
bool hasHash(std::string_view s) { return s.find('#') != std::string_view::npos; }
bool hasColon(std::string_view s) { return s.find(':') != std::string_view::npos; }
bool startsBadly(std::string_view s) { return s[0] == '_' || s[0] == '-' || s[0] == '+'; }
// Counts bytes, not characters: 100 characters of three UTF-8 bytes each are 300 and too long.
bool isTooLong(std::string_view s) { return s.size() > kMaxIndexNameBytes; }
bool isDots(std::string_view s) { return s == "." || s == ".."; }
// Only ASCII capitals are caught; the bytes of other letters pass.
bool hasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

struct Rule {
  bool (*breaks)(std::string_view name);
  std::string_view problem;  // "{len}" stands for the name's length in bytes
};

// Elasticsearch's checks and words, in its order; the empty check comes
// before any that looks at the first byte.
constexpr Rule kRules[] = {
    {hasForbiddenFileChar, "must not contain the following characters [ , \", *, \\, <, |, ,, >, /, ?]"},
    {isEmpty, "must not be empty"},
    {hasHash, "must not contain '#'"},
    {hasColon, "must not contain ':'"},
    {startsBadly, "must not start with '_', '-', or '+'"},
    {isTooLong, "index name is too long, ({len} > 255)"},
    {isDots, "must not be '.' or '..'"},
    {hasUpper, "must be lowercase"},
};

}  // namespace

// Table order decides between several problems: "_A" is reported for its underscore, not for its
// capital.
std::string indexNameProblem(std::string_view name) {
  for (const Rule& r : kRules) {
    if (!r.breaks(name)) continue;
    std::string text(r.problem);
    if (size_t at = text.find("{len}"); at != std::string::npos) {
      // The 5 is the length of the placeholder, so the two must change together. A 300-byte name
      // yields "(300 > 255)".
      text.replace(at, 5, std::to_string(name.size()));
    }
    return text;
  }
  return {};
}

// For Logs and the lowercase rule this gives "Invalid index name [Logs], must be lowercase".
std::string invalidIndexReason(std::string_view name, std::string_view problem) {
  std::string s = "Invalid index name [";
  s.append(name).append("], ").append(problem);
  return s;
}

}  // namespace tools
