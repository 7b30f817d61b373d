/*
 * Compiles an index name pattern such as "logs-{topic}-%Y.%m.%d" into a list of parts, then
 * expands that list for a topic and a UTC time. Compiling refuses a pattern whose fixed parts
 * already rule out a valid name. The rest shows only in the expanded name, so IndexNames::of keeps
 * the problem beside each name it hands out. It reuses those names by hour for as long as the
 * topic stays the same.
 */
#include "pkgs/es/index_pattern.h"

#include <chrono>

#include "pkgs/es/index_name.h"
#include "pkgs/time/utc.h"

namespace es {
namespace {

using Kind = IndexPattern::Kind;

// The fewest bytes a part expands to; a year has four digits until 9999.
size_t fewestBytes(const IndexPattern::Part& p) {
  // "{topic}-%Y.%m.%d" counts 1 + 1 + 4 + 1 + 2 + 1 + 2 = 12.
  switch (p.kind) {
    case Kind::Text:
      return p.text.size();
    case Kind::Topic:
      return 1;
    case Kind::Year:
      return 4;
    case Kind::Month:
    case Kind::Day:
    case Kind::Hour:
      return 2;
  }
  return 0;
}

// Neighbouring text is merged: "a%%b" becomes the single part "a%b". checkFixedParts relies on
// this to recognise a pattern of text alone by its one part.
void addText(IndexPattern& p, std::string_view text) {
  if (p.parts.empty() || p.parts.back().kind != Kind::Text) p.parts.push_back({Kind::Text, ""});
  p.parts.back().text.append(text);
}

void addField(IndexPattern& p, Kind k) {
  p.parts.push_back({k, ""});
  if (k != Kind::Topic) p.dated = true;
}

error::Error checkFixedParts(const IndexPattern& p) {
  // Text alone is the final name, so the whole-name rules apply too, such as the one against "."
  // and "..".
  if (p.parts.size() == 1 && p.parts[0].kind == Kind::Text) {
    if (std::string why = indexNameProblem(p.parts[0].text); !why.empty())
      return error::Error("\"" + p.parts[0].text + "\" is no valid index name: " + why);
  }
  size_t fewest = 0;
  for (const IndexPattern::Part& part : p.parts) {
    fewest += fewestBytes(part);
    if (part.kind != Kind::Text) continue;
    // How a name may start concerns the first part only: "-%Y" is refused here, "%Y-" is not.
    if (std::string why = indexNamePartProblem(part.text, &part == &p.parts.front()); !why.empty())
      return error::Error("no index name with \"" + part.text + "\" is valid: " + why);
  }
  // 250 bytes of text with %Y%m make at least 256 and are refused; with {topic} they count 251 and
  // pass, and a longer topic is caught once the name is built.
  if (fewest > kMaxIndexNameBytes)
    return error::Error("its names have at least " + std::to_string(fewest) +
                        " bytes, over the 255 an index name may have");
  return {};
}

void appendTwoDigits(std::string& out, unsigned v) {
  out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

}  // namespace

error::Error compileIndexPattern(std::string_view text, IndexPattern& out) {
  IndexPattern p;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '%') {
      if (i + 1 == text.size()) return error::Error("a % ends it; write %% for a % sign");
      switch (text[i + 1]) {
        case 'Y':
          addField(p, Kind::Year);
          break;
        case 'm':
          addField(p, Kind::Month);
          break;
        case 'd':
          addField(p, Kind::Day);
          break;
        case 'H':
          addField(p, Kind::Hour);
          break;
        case '%':
          addText(p, "%");
          break;
        default:
          return error::Error("unknown %" + std::string(1, text[i + 1]) + ": the known are %Y, %m, %d, %H and %%");
      }
      i += 2;
    } else if (c == '{') {
      const size_t close = text.find('}', i);
      if (close == std::string_view::npos) return error::Error("a { is not closed");
      const std::string_view name = text.substr(i + 1, close - i - 1);
      if (name != "topic") return error::Error("unknown {" + std::string(name) + "}: the known is {topic}");
      addField(p, Kind::Topic);
      i = close + 1;
    } else {
      const size_t next = text.find_first_of("%{", i);
      const size_t end = next == std::string_view::npos ? text.size() : next;
      addText(p, text.substr(i, end - i));
      i = end;
    }
  }
  // An empty text gives a pattern without parts and no error. On any error out keeps its old
  // value.
  if (!p.parts.empty())
    if (error::Error err = checkFixedParts(p)) return err;
  out = std::move(p);
  return {};
}

void appendIndexName(std::string& out, const IndexPattern& p, std::string_view topic, timefmt::Millis t) {
  const timefmt::UtcFields f = p.dated ? timefmt::utcFields(t) : timefmt::UtcFields{};
  for (const IndexPattern::Part& part : p.parts) {
    switch (part.kind) {
      case Kind::Text:
        out.append(part.text);
        break;
      case Kind::Topic:
        out.append(topic);
        break;
      case Kind::Year:
        // Past 9999 all its digits, without the "+" a time-stamp member has
        // there; before year 0 a "-".
        if (f.year >= 0 && f.year <= 9999) {
          // 2024 is written as 20 and 24, year 33 as "0033".
          appendTwoDigits(out, unsigned(f.year / 100));
          appendTwoDigits(out, unsigned(f.year % 100));
        } else {
          out.append(std::to_string(f.year));
        }
        break;
      case Kind::Month:
        appendTwoDigits(out, f.month);
        break;
      case Kind::Day:
        appendTwoDigits(out, f.day);
        break;
      case Kind::Hour:
        appendTwoDigits(out, f.hour);
        break;
    }
  }
}

std::shared_ptr<const IndexName> IndexNames::of(std::string_view topic, timefmt::Millis t) {
  if (!pattern_) return nullptr;
  // floor, not truncation: one millisecond before 1970 belongs to hour -1, while truncating would
  // file it under hour 0 with another date's name. Undated patterns share key 0, so they keep one
  // name per topic.
  const int64_t hour = pattern_->dated ? std::chrono::floor<std::chrono::hours>(t.time_since_epoch()).count() : 0;
  if (topic != topic_) {
    topic_ = topic;
    byHour_.clear();
    last_.reset();
  } else if (last_ && hour == hour_) {
    return last_;
  }
  // Out-of-order time stamps move between a few hours; a bound keeps a
  // claim over years of them small.
  constexpr size_t kKeptHours = 64;
  // Clearing must come before the lookup below, whose reference it would leave dangling. Names
  // already handed out live on through their shared_ptr.
  if (byHour_.size() >= kKeptHours) byHour_.clear();
  std::shared_ptr<const IndexName>& kept = byHour_[hour];
  if (!kept) {
    auto made = std::make_shared<IndexName>();
    appendIndexName(made->name, *pattern_, topic, t);
    made->problem = indexNameProblem(made->name);
    kept = std::move(made);
  }
  hour_ = hour;
  last_ = kept;
  return last_;
}

}  // namespace es
