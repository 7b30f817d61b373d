#include "pkgs/ini/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkgs/files/fd.h"
#include "pkgs/text/format.h"
#include "pkgs/text/secret.h"

namespace ini {
namespace {

constexpr auto npos = std::string_view::npos;

// The non-ASCII white space, as UTF-8. Invalid UTF-8 is never white space.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Byte length of the white-space character that s begins with, 0 if none.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Byte length of the white-space character that s ends with, 0 if none.
size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view trimLeft(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

std::string_view skipBom(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) return b.substr(3);
  if (b.starts_with("\xFE\xFF") || b.starts_with("\xFF\xFE")) return b.substr(2);
  return b;
}

// Hands out the lines of a text with their line feeds. The text after the
// last line feed is the last line, even when empty; asking past it gives "".
struct Lines {
  std::string_view rest;
  bool done = false;
  size_t number = 0;  // of the line last handed out, from 1

  std::string_view next() {
    if (done) return {};
    ++number;
    size_t nl = rest.find('\n');
    if (nl == npos) {
      done = true;
      return rest;
    }
    std::string_view line = rest.substr(0, nl + 1);
    rest.remove_prefix(nl + 1);
    return line;
  }
};

std::string cat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a).append(b);
  return s;
}

using text::kMask;

std::string_view lineEnd(std::string_view s) {
  if (s.ends_with("\r\n")) return "\r\n";
  if (s.ends_with('\n')) return "\n";
  return "";
}

// Where the first white space of s starts, npos if nowhere.
size_t firstSpace(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const bool ascii = (static_cast<unsigned char>(s[i]) & 0x80) == 0;
    if (ascii ? asciiSpace(s[i]) : leadingSpace(s.substr(i)) != 0) return i;
  }
  return npos;
}

// s masked, its line break kept; an s that is only a line break stays.
std::string masked(std::string_view s) {
  std::string_view end = lineEnd(s);
  if (s.size() == end.size()) return std::string(s);
  return cat(kMask, end);
}

// A line as an error shows it. A line whose key names a secret, or that
// holds an "@" (an address with its user information), keeps its key and
// delimiter and has the rest masked; a key that holds the "@" itself is
// masked whole. A line without a delimiter has its key end at its first
// white space, or else right after the word that names the secret.
std::string shownLine(std::string_view line) {
  std::string_view end = lineEnd(line);
  std::string_view body = line.substr(0, line.size() - end.size());
  size_t keyEnd = body.find_first_of("=:"), restFrom = keyEnd + 1;
  if (keyEnd == npos) keyEnd = restFrom = firstSpace(body);
  std::string_view key = body.substr(0, keyEnd);
  const bool secret = text::namesSecret(key);
  if (!secret && body.find('@') == npos) return std::string(line);
  if (key.find('@') != npos) return cat(kMask, end);
  if (restFrom == npos) restFrom = text::secretWordEnd(key);
  std::string_view kept = body.substr(0, restFrom);
  std::string_view rest = body.substr(restFrom);
  while (size_t n = leadingSpace(rest)) {
    kept = body.substr(0, kept.size() + n);
    rest.remove_prefix(n);
  }
  if (rest.empty()) return std::string(line);
  return cat(kept, masked(cat(rest, end)));
}

struct KeyLine {
  std::string_view name;
  std::string_view rest;  // everything after the delimiter
};

// line has its leading white space dropped and is neither blank, comment nor header.
error::Error splitKeyLine(std::string_view line, KeyLine& out) {
  std::string_view quote;
  if (line.size() > 6 && line.starts_with(R"(""")")) {
    quote = R"(""")";
  } else if (line.front() == '"') {
    quote = "\"";
  } else if (line.front() == '`') {
    quote = "`";
  }
  size_t nameStart = 0, nameEnd = 0, searchFrom = 0;
  if (!quote.empty()) {
    nameStart = quote.size();
    nameEnd = line.find(quote, nameStart);
    if (nameEnd == npos) return error::Error(cat("missing closing key quote: ", shownLine(line)));
    searchFrom = nameEnd + quote.size();
  }
  size_t delim = line.find_first_of("=:", searchFrom);
  if (delim == npos) return error::Error(cat("key-value delimiter not found: ", shownLine(line)));
  if (quote.empty()) nameEnd = delim;
  out.name = trim(line.substr(nameStart, nameEnd - nameStart));
  out.rest = line.substr(delim + 1);
  return {};
}

// The text of a quoted value still open at the end of the file. first is
// the value's first line from its quote on, a part of line, the whole key
// line; last is the last line read. A secret value shows its key line up to
// the quote and nothing of the value.
std::string unclosedValue(std::string_view line, std::string_view first, std::string_view quote,
                          std::string_view last, bool secret) {
  std::string msg = "missing closing key quote from '";
  if (secret) {
    msg.append(line.substr(0, size_t(first.data() - line.data()) + quote.size()));
    msg.append(masked(first.substr(quote.size()))).append("' to '").append(last.empty() ? "" : masked(last));
  } else {
    msg.append(first).append("' to '").append(shownLine(last));
  }
  return msg.append("'");
}

// A value opening with a backquote or three double quotes ends at the last
// such quote of the first line that holds one; nothing inside is touched.
// line is the key line the value starts in.
error::Error readQuoted(std::string_view line, std::string_view first, std::string_view quote, bool secret,
                        Lines& lines, std::string& out) {
  std::string_view inner = first.substr(quote.size());
  if (size_t close = inner.rfind(quote); close != npos) {
    out.assign(inner.substr(0, close));
    return {};
  }
  out.assign(inner);
  for (;;) {
    std::string_view next = lines.next();
    if (size_t close = next.rfind(quote); close != npos) {
      out.append(next.substr(0, close));
      return {};
    }
    out.append(next);
    if (lines.done) return error::Error(unclosedValue(line, first, quote, next, secret || out.find('@') != npos));
  }
}

// text ends with a backslash: following lines, trimmed, are glued on while
// the text keeps ending with one; a blank line is eaten and ends it.
std::string readContinued(std::string_view text, Lines& lines) {
  std::string v(text.substr(0, text.size() - 1));
  for (;;) {
    std::string_view next = trim(lines.next());
    if (next.empty()) return v;
    v.append(next);
    if (v.back() != '\\') return v;
    v.pop_back();
  }
}

std::string_view unquote(std::string_view v) {
  if (v.size() < 2) return v;
  char q = v.front();
  if ((q != '"' && q != '\'') || v.back() != q) return v;
  if (v.find(q, 1) != v.size() - 1) return v;
  return v.substr(1, v.size() - 2);
}

// text is what follows the delimiter in line, line feed included; secret
// tells whether the key names one. place learns where an inline comment cut
// the value.
error::Error readValue(std::string_view line, std::string_view text, bool secret, Lines& lines, std::string& out,
                       KeyPlace& place) {
  text = trimLeft(text);
  if (text.empty()) {
    out.clear();
    return {};
  }
  if (text.starts_with('`')) return readQuoted(line, text, "`", secret, lines, out);
  if (text.starts_with(R"(""")")) return readQuoted(line, text, R"(""")", secret, lines, out);

  text = trimRight(text);
  if (text.back() == '\\') {
    out = readContinued(text, lines);  // comments and quotes stay in a continued value
    return {};
  }
  if (size_t c = text.find_first_of("#;"); c != npos) {
    place.cutAt = text[c];
    place.glued = c > 0 && trailingSpace(text.substr(0, c)) == 0;
    text = trimRight(text.substr(0, c));
  }
  out.assign(unquote(text));
  return {};
}

const std::string* lookup(const File& f, const std::string& section, const std::string& key) {
  auto s = f.sections.find(section);
  if (s == f.sections.end()) return nullptr;
  auto k = s->second.keys.find(key);
  return k == s->second.keys.end() ? nullptr : &k->second;
}

struct Ref {
  std::string_view text;  // "%(name)s"
  std::string_view name;
};

// The first "%(name)s" in v, the name being one or more bytes other than ")".
std::optional<Ref> firstRef(std::string_view v) {
  for (size_t p = v.find("%("); p != npos;) {
    size_t close = v.find(')', p + 2);
    if (close == npos) return std::nullopt;
    if (close > p + 2 && close + 1 < v.size() && v[close + 1] == 's') {
      return Ref{v.substr(p, close + 2 - p), v.substr(p + 2, close - p - 2)};
    }
    // Every "%(" before close runs into the same ")", so none of them can
    // match either; skipping them keeps this linear.
    p = v.find("%(", close + 1);
  }
  return std::nullopt;
}

// Replaces every occurrence of ref, leaving the rest as it is once the result
// has passed the expansion limit.
std::string replaceAll(std::string_view v, std::string_view ref, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = v.find(ref, from)) != npos;) {
    out.append(v.substr(from, at - from)).append(with);
    from = at + ref.size();
    if (out.size() > kExpandLimit) break;
  }
  out.append(v.substr(from));
  return out;
}

ssize_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

error::Error tooLarge(const std::string& path) {
  return error::Error(
      text::format("read %s: larger than %v MiB, the limit of a configuration file", path, kMaxFileBytes >> 20));
}

// Empty for a regular file within the size limit, and for a directory,
// whose first read fails with the error operators know.
error::Error usable(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return error::Error("open " + path + ": not a regular file");
  if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > kMaxFileBytes) return tooLarge(path);
  return {};
}

}  // namespace

error::Error readFile(const std::string& path, std::string& out) {
  out.clear();
  // Looked at before the open, which could hang on a FIFO or act on a
  // device; and again after it, in case the path changed in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    if (error::Error e = usable(path, st)) return e;
  files::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!f) return error::pathError("open", path, errno);
  if (::fstat(f.get(), &st) != 0) return error::pathError("stat", path, errno);
  if (error::Error e = usable(path, st)) return e;
  if (S_ISREG(st.st_mode)) out.reserve(size_t(st.st_size));
  char buf[64 * 1024];
  for (bool first = true;; first = false) {
    ssize_t n = readSome(f.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      error::Error e = error::pathError("read", path, errno);
      return first ? error::Error("BOM: " + e.msg) : e;
    }
    out.append(buf, size_t(n));
    if (out.size() > kMaxFileBytes) return tooLarge(path);  // it grew while read
  }
}

error::Error parse(std::string_view bytes, File& out, Places* places) {
  out = File{};
  Places scratch;
  Places& at = places ? *places : scratch;
  at = Places{};
  std::string currentName = kDefaultSection;
  Section* current = &out.sections[currentName];
  Lines lines{skipBom(bytes)};
  auto failed = [&](size_t line, error::Error e) {
    at.errorLine = line;
    return e;
  };
  while (!lines.done) {
    std::string_view line = trimLeft(lines.next());
    const size_t number = lines.number;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[') {
      size_t close = line.rfind(']');
      if (close == npos) return failed(number, error::Error(cat("unclosed section: ", shownLine(line))));
      if (close == 1) return failed(number, error::Error("error creating new section: empty section name"));
      currentName.assign(line.substr(1, close - 1));
      current = &out.sections[currentName];
      if (places) at.sections.try_emplace(currentName, number);
      continue;
    }

    KeyLine k;
    if (error::Error e = splitKeyLine(line, k)) return failed(number, e);
    if (k.name.empty()) return failed(number, error::Error("error creating new key: empty key name"));
    std::string value;
    KeyPlace place{number};
    if (error::Error e = readValue(line, k.rest, text::namesSecret(k.name), lines, value, place))
      return failed(number, e);
    current->keys[std::string(k.name)] = std::move(value);
    if (places) at.keys[currentName][std::string(k.name)] = place;
  }
  return {};
}

std::optional<std::string> expanded(const File& f, const std::string& section,
                                    const std::string& key) {
  const std::string* stored = lookup(f, section, key);
  if (!stored) return std::nullopt;
  std::string v = *stored;
  for (int i = 0; i < kMaxReplacements && v.size() <= kExpandLimit; ++i) {
    std::optional<Ref> ref = firstRef(v);
    if (!ref) break;
    std::string name(ref->name);
    const std::string* with = name == key ? nullptr : lookup(f, section, name);
    if (!with) with = lookup(f, kDefaultSection, name);
    if (!with) break;
    v = replaceAll(v, std::string(ref->text), *with);
  }
  return v;
}

}  // namespace ini
