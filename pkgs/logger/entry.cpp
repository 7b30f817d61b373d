/*
 * Turns one Entry into a line of JSON, key=value text or coloured terminal output. Each form
 * appends to the caller's buffer without clearing it, and ends the line with a line feed. Text
 * values stay bare when every byte allows it and are otherwise quoted, with UTF-8 walked one
 * sequence at a time.
 */
#include "pkgs/logger/entry.h"

#include <chrono>

#include "pkgs/json/json.h"
#include "pkgs/time/format.h"

namespace logger {
namespace {

// Every byte of a non-ASCII character fails this test, as do a space, '=' and ':', so an RFC 3339
// time comes out quoted.
bool bareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '+' || c == '_';
}

// Code point of a valid n-byte UTF-8 sequence.
uint32_t decode(std::string_view s, size_t n) {
  // Through unsigned char first: where char is signed, a byte from 0x80 up would sign-extend and
  // spoil the shifted bits.
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    // E2 80 A8 gives 0x2 << 12 | 0 << 6 | 0x28 = 0x2028, the line separator.
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    case 4: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
  return b(0);
}

// Non-ASCII code points that a quoted value shows escaped because they are
// invisible or break lines.
bool invisible(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

// Highest digit first, padded with zeros to the given digits: 0x7 with two digits gives 07. Bits
// above them are dropped.
void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// A double-quoted value with backslash escapes; printable Unicode stays.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (c < 0x20 || c == 0x7F) appendHex(out, "\\x", c, 2);
          else out.push_back(char(c));
      }
      ++i;
      continue;
    }
    size_t n = json::utf8SequenceLength(s.substr(i));
    // A byte that begins no valid sequence is escaped alone, and the scan resumes at the very next
    // byte, so valid text after it survives.
    if (n == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    uint32_t cp = decode(s.substr(i), n);
    // Four digits are enough, as the highest code point invisible() accepts is 0xFEFF.
    if (invisible(cp)) appendHex(out, "\\u", cp, 4);
    else out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

// One byte that is not bare quotes the whole value; an empty value appends nothing, not even
// quotes.
void appendTextValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (!bareChar(static_cast<unsigned char>(c))) {
      appendQuoted(out, v);
      return;
    }
  }
  out.append(v);
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = json::utf8SequenceLength(s.substr(i));
    // An invalid byte counts as one, which also keeps the loop moving.
    i += len == 0 ? 1 : len;
  }
  return n;
}

}  // namespace

void appendJSON(std::string& out, const Entry& e, Timestamp ts) {
  out.append(R"({"level":")").append(levelName(e.level)).append(R"(","msg":)");
  json::appendString(out, e.msg);
  out.append(R"(,"time":")");
  switch (ts) {
    case Timestamp::RFC3339: timefmt::appendRFC3339(out, e.time); break;
    case Timestamp::DateTime: timefmt::appendDateTime(out, e.time); break;
  }
  out.append("\"}\n");
}

void appendText(std::string& out, const Entry& e) {
  out.append("time=");
  appendTextValue(out, timefmt::rfc3339(e.time));
  out.append(" level=").append(levelName(e.level));
  if (!e.msg.empty()) {
    out.append(" msg=");
    appendTextValue(out, e.msg);
  }
  out.push_back('\n');
}

void appendTerminal(std::string& out, const Entry& e, timefmt::Time start) {
  std::string_view colour;
  std::string_view tag;
  switch (e.level) {
    case Level::Panic: colour = "31", tag = "PANI"; break;
    case Level::Fatal: colour = "31", tag = "FATA"; break;
    case Level::Error: colour = "31", tag = "ERRO"; break;
    case Level::Warning: colour = "33", tag = "WARN"; break;
    case Level::Info: colour = "36", tag = "INFO"; break;
    case Level::Debug: colour = "37", tag = "DEBU"; break;
    case Level::Trace: colour = "37", tag = "TRAC"; break;
  }
  out.append("\x1b[").append(colour).append("m").append(tag).append("\x1b[0m[");
  // Whole seconds, rounded down: 12.9 s shows as 0012. A time before start shows as 0000, and five
  // digits or more are kept in full.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.time - start).count();
  std::string digits = std::to_string(secs < 0 ? 0 : secs);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out.append(digits).append("] ");

  std::string_view msg = e.msg;
  // Only one trailing line feed goes, since the line gets its own below.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  out.append(msg);
  size_t width = codePoints(msg);
  // Padding counts code points rather than bytes, so accented letters do not shorten the column: a
  // message of 5 gets 39 spaces, one of 44 or more none.
  if (width < 44) out.append(44 - width, ' ');
  out.append(" \n");
}

}  // namespace logger
