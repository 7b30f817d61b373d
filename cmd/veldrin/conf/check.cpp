#include "cmd/veldrin/conf/check.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include "cmd/veldrin/conf/config.h"
#include "pkgs/es/url.h"
#include "pkgs/files/fd.h"
#include "pkgs/ini/ini.h"
#include "pkgs/logger/init.h"
#include "pkgs/metrics/server.h"
#include "pkgs/paths/paths.h"
#include "pkgs/text/ascii.h"
#include "pkgs/text/secret.h"

namespace conf {
namespace {

constexpr auto npos = std::string_view::npos;

// A section the service reads, its keys, and which of them are integers.
struct Known {
  std::string section;
  std::vector<std::string> keys;
  std::vector<std::string> numbers;

  bool has(std::string_view key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
};

template <typename R>
Known knownOf() {
  Known k{std::string(R::section), {}, {}};
  for (const Key<R>& key : R::keys()) {
    k.keys.emplace_back(key.name);
    if (std::holds_alternative<int64_t R::*>(key.field)) k.numbers.emplace_back(key.name);
  }
  return k;
}

std::vector<Known> knownSections() {
  return {knownOf<KafkaConf>(), knownOf<EsConf>(), knownOf<LogConf>(), knownOf<DeliveryConf>(),
          knownOf<MetricsConf>()};
}

// Edits from a to b: a letter added, dropped, changed, or two neighbours
// swapped ("mdoe" is one from "mode").
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The known name that name most likely misspells: the same but for letter
// case and blanks around it, or else the closest within about a third of
// its letters. Empty when none is close.
std::string nearest(std::string_view name, const std::vector<std::string>& candidates) {
  const std::string folded = text::lower(trimBlanks(name));
  for (const std::string& c : candidates)
    if (text::lower(c) == folded) return c;
  std::string best;
  size_t bestDistance = npos;
  for (const std::string& c : candidates) {
    const size_t d = editDistance(folded, text::lower(c));
    if (d <= std::max<size_t>(1, c.size() / 3) && d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

std::string listed(const std::vector<std::string>& names, std::string_view open = "", std::string_view close = "") {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(i + 1 == names.size() ? " and " : ", ");
    out.append(open).append(names[i]).append(close);
  }
  return out;
}

// A value as a finding shows it: a secret's, or one holding user
// information, masked; a long or multi-line one cut, so that a finding
// stays one line.
std::string shown(std::string_view key, std::string_view value) {
  if (text::namesSecret(key) || value.find('@') != npos) return std::string(text::kMask);
  constexpr size_t kShown = 120;
  const size_t cut = std::min(value.find_first_of("\r\n"), kShown);
  if (cut >= value.size()) return std::string(value);
  return std::string(value.substr(0, cut)) + "...";
}

std::string userName() {
  const uid_t uid = geteuid();
  if (const passwd* p = getpwuid(uid)) return p->pw_name;
  return "uid " + std::to_string(uid);
}

// Why the file at path cannot be read; empty when one byte of it can.
std::string unreadable(const std::string& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  char byte;
  const ssize_t n = fd ? ::read(fd.get(), &byte, 1) : -1;
  if (n < 0) return error::errnoText(errno);
  if (n == 0) return "the file is empty";
  return "";
}

// What one check run reads and where it writes.
class Checker {
 public:
  Checker(const ini::File& f, const ini::Places& at, std::vector<Finding>& out)
      : file_(f), at_(at), out_(out), known_(knownSections()) {
    fill(f, cfg_);
  }

  // The findings the service starts anyway with: the file's own text only.
  void runPassing() {
    names();
    numbers();
    logLevel();
  }

  void run() {
    runPassing();
    ranges();
    required();
    addresses();
    topics();
    tlsFiles();
    logDirectory();
    cutValues();
  }

  const AppConf& filled() const { return cfg_; }

  // The line of key in section, or of the section's first header, or 0.
  size_t lineOf(const std::string& section, const std::string& key) const {
    if (auto s = at_.keys.find(section); s != at_.keys.end())
      if (auto k = s->second.find(key); k != s->second.end()) return k->second.line;
    return sectionLine(section);
  }

  size_t sectionLine(const std::string& section) const {
    auto s = at_.sections.find(section);
    return s == at_.sections.end() ? 0 : s->second;
  }

 private:
  void add(size_t line, std::string text, bool startsAnyway = false) {
    out_.push_back({line, std::move(text), startsAnyway});
  }

  // The value the service reads for key, references expanded; empty when absent.
  std::string value(const std::string& section, const std::string& key) const {
    return ini::expanded(file_, section, key).value_or("");
  }

  // "KEY = VALUE in [SECTION]", as findings name a setting.
  std::string setting(const std::string& section, const std::string& key) const {
    return key + " = " + shown(key, value(section, key)) + " in [" + section + "]";
  }

  std::vector<std::string> sectionNames() const {
    std::vector<std::string> out;
    for (const Known& k : known_) out.push_back(k.section);
    return out;
  }

  const Known* knownSection(const std::string& name) const {
    for (const Known& k : known_)
      if (k.section == name) return &k;
    return nullptr;
  }

  // Unknown sections, and unknown keys of known ones. The default
  // section's keys are only there for references.
  void names() {
    for (const auto& [name, section] : file_.sections) {
      if (name == ini::kDefaultSection) continue;
      const Known* k = knownSection(name);
      if (!k) {
        const std::string near = nearest(name, sectionNames());
        add(sectionLine(name), near.empty() ? "unknown section [" + name + "], ignored: the sections are " +
                                                  listed(sectionNames(), "[", "]")
                                            : "unknown section [" + name + "]: did you mean [" + near + "]?",
            true);
        continue;
      }
      for (const auto& [key, stored] : section.keys) {
        if (k->has(key)) continue;
        const std::string near = nearest(key, k->keys);
        // A misspelled secret's name may no longer say it is one.
        const std::string value = text::namesSecret(near) ? std::string(text::kMask) : shown(key, stored);
        std::string text = "unknown key " + key + " = " + value + " in [" + name + "]";
        if (!near.empty()) {
          text += ": did you mean " + near + "?";
        } else if (const Known* home = homeOf(key)) {
          text += ": it belongs in [" + home->section + "]";
        } else {
          text += ", ignored: the keys of [" + name + "] are " + listed(k->keys);
        }
        add(lineOf(name, key), std::move(text), true);
      }
    }
  }

  const Known* homeOf(const std::string& key) const {
    for (const Known& k : known_)
      if (k.has(key)) return &k;
    return nullptr;
  }

  // Integers that read as 0 because they are none, or in octal because of
  // a leading zero.
  void numbers() {
    for (const Known& k : known_) {
      for (const std::string& key : k.numbers) {
        const std::string v = value(k.section, key);
        if (v.empty()) continue;
        const std::string digits = decimalDigits(v);
        if (!parseInt(v)) {
          std::string text = setting(k.section, key) + " is not a number and reads as 0: write a whole number in "
                                                       "digits";
          if (!digits.empty() && v.find_first_of("89") != npos) {
            text = setting(k.section, key) +
                   " is not a number (a leading 0 means octal, which has no 8 or 9) and reads as 0: write " + key +
                   " = " + stripZeros(v);
          } else if (std::string n = withSuffix(v); !n.empty()) {
            text += ", such as " + key + " = " + n;
          }
          add(lineOf(k.section, key), std::move(text), true);
          badNumbers_.insert(k.section + "." + key);
          continue;
        }
        if (!digits.empty() && std::to_string(*parseInt(v)) != stripZeros(v)) {
          const std::string octal = std::to_string(*parseInt(v));
          add(lineOf(k.section, key),
              setting(k.section, key) + " reads as " + octal + ", since a leading 0 means octal: write " + key + " = " +
                  stripZeros(v) + " for " + stripZeros(v) + ", or " + key + " = " + octal + " (or " +
                  std::string(v.front() == '-' ? "-" : "") + "0o" + v.substr(v.find_first_not_of("+-0_")) +
                  ") to keep " + octal,
              true);
        }
      }
    }
  }

  // The digits of a value written with a leading zero and otherwise in
  // plain decimal digits ("010", "-007"); empty for any other value.
  static std::string decimalDigits(std::string_view v) {
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    if (v.size() < 2 || v.front() != '0') return "";
    std::string out;
    for (char c : v) {
      if (c == '_') continue;
      if (c < '0' || c > '9') return "";
      out.push_back(c);
    }
    return out;
  }

  // v as a decimal number without leading zeros or underscores ("-010": "-10").
  static std::string stripZeros(std::string_view v) {
    std::string sign(v.starts_with('-') ? "-" : "");
    std::string digits = decimalDigits(v);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return digits == "0" ? digits : sign + digits;
  }

  // "10k" as "10000", "2M" as "2000000"; empty for anything else.
  static std::string withSuffix(std::string_view v) {
    if (v.size() < 2) return "";
    const char s = char(v.back() | 0x20);
    const int zeros = s == 'k' ? 3 : s == 'm' ? 6 : s == 'g' ? 9 : 0;
    std::string_view n = v.substr(0, v.size() - 1);
    if (!zeros || n.find_first_not_of("0123456789") != npos || n.front() == '0') return "";
    return std::string(n) + std::string(size_t(zeros), '0');
  }

  void logLevel() {
    const std::string v = value("log", "loglevel");
    if (v.empty() || logger::levelName(logger::logLevel(v)) == v) return;
    std::vector<std::string> levels;
    for (int l = 0; l < logger::kLevelCount; ++l) levels.emplace_back(logger::levelName(logger::Level(l)));
    const std::string near = nearest(v, levels);
    add(lineOf("log", "loglevel"),
        setting("log", "loglevel") + " is no log level and reads as info: " +
            (near.empty() ? "write one of " + listed(levels) : "did you mean " + near + "?"),
        true);
  }

  // Values the service refuses at start; a number that did not read is
  // told once, above.
  void ranges() {
    if (!badNumbers_.contains("es.max_chan_size") && cfg_.Es.MaxChanSize < 0)
      add(lineOf("es", "max_chan_size"), setting("es", "max_chan_size") +
                                             " stops the start: write 0 or more (0: each document handed over)");
    if (!badNumbers_.contains("es.nums") && cfg_.Es.Nums < 1 && !value("es", "nums").empty())
      add(lineOf("es", "nums"), setting("es", "nums") + " stops the start: write 1 to " + std::to_string(kMaxNums) +
                                    " index workers, such as nums = 4");
  }

  // Settings without which the service cannot start.
  void required() {
    struct Need {
      const char* section;
      const char* key;
      const char* example;
    } needs[] = {
        {"kafka", "address", "address = HOST:9092"},
        {"kafka", "topic", "topic = app"},
        {"kafka", "group", "group = veldrin"},
        {"es", "address", "address = http://HOST:9200"},
        {"es", "nums", "nums = 4"},
    };
    for (const Need& n : needs) {
      if (!trimBlanks(value(n.section, n.key)).empty()) continue;
      add(lineOf(n.section, n.key), "[" + std::string(n.section) + "] " + n.key +
                                        " is missing or empty, and the service cannot start without it: write " +
                                        n.example);
    }
  }

  void addresses() {
    if (const std::string es = value("es", "address"); !es.empty()) {
      // Each node of a list as the one address (the parser's error names it);
      // an empty piece is the load's finding.
      std::vector<std::string> nodes;
      if (es::splitAddress(es, nodes)) nodes.clear();
      for (const std::string& n : nodes) {
        es::Node node;
        if (error::Error err = es::parseNode(es::withScheme(n), node))
          add(lineOf("es", "address"), "address in [es] does not parse (" + err.msg +
                                           "): write http://HOST:9200 or https://HOST:9200, special characters in a "
                                           "user or password percent-encoded");
      }
    }
    if (const std::string kafka = value("kafka", "address"); !trimBlanks(kafka).empty()) {
      std::string_view rest = kafka;
      for (;;) {
        const size_t comma = rest.find(',');
        if (std::string why = badBroker(trimBlanks(rest.substr(0, comma))); !why.empty()) {
          add(lineOf("kafka", "address"), setting("kafka", "address") + ": " + why +
                                              "; write HOST:PORT, several separated by commas");
          break;
        }
        if (comma == npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (const std::string listen = value("metrics", "listen"); !listen.empty() && !metrics::parseListen(listen))
      add(lineOf("metrics", "listen"), setting("metrics", "listen") +
                                           " is no address:port and stops the start: write such as "
                                           "listen = 127.0.0.1:9464 ([::1]:9464 for IPv6; port 0 to 65535)");
  }

  // Why one broker of the Kafka address cannot be used; empty when it can.
  static std::string badBroker(std::string_view b) {
    if (b.empty()) return "";  // librdkafka skips empty elements
    const std::string shownBroker = "\"" + std::string(b) + "\"";
    if (size_t scheme = b.find("://"); scheme != npos) {
      const std::string proto = text::lower(b.substr(0, scheme));
      if (proto != "plaintext" && proto != "ssl" && proto != "sasl_plaintext" && proto != "sasl_ssl")
        return shownBroker + " names no Kafka protocol (plaintext, ssl, sasl_plaintext, sasl_ssl)";
      b.remove_prefix(scheme + 3);
    }
    std::string_view host = b, port;
    if (b.starts_with('[')) {
      const size_t close = b.find(']');
      if (close == npos) return shownBroker + " has no closing ]";
      host = b.substr(0, close + 1);
      std::string_view after = b.substr(close + 1);
      if (!after.empty() && !after.starts_with(':')) return shownBroker + " has text after ]";
      if (!after.empty()) port = after.substr(1);
    } else if (size_t colon = b.find(':'); colon != npos) {
      if (b.find(':', colon + 1) != npos)
        return shownBroker + " has more than one \":\" (an IPv6 address goes in brackets)";
      host = b.substr(0, colon);
      port = b.substr(colon + 1);
      if (port.empty()) return shownBroker + " has no port after \":\"";
    }
    if (host.empty() || host == "[]") return shownBroker + " has no host";
    if (host.find_first_of("/@ \t") != npos) return shownBroker + " is no host:port";
    if (!port.empty()) {
      if (port.size() > 5 || port.find_first_not_of("0123456789") != npos || std::stoi(std::string(port)) > 65535 ||
          std::stoi(std::string(port)) == 0)
        return shownBroker + " has no port number (1 to 65535)";
    }
    return "";
  }

  // Topics whose names Kafka or Elasticsearch (the index of the same name)
  // refuse: intake stops, or every document of the topic fails.
  void topics() {
    const std::string topics = value("kafka", "topic");
    if (trimBlanks(topics).empty()) return;
    std::string cleaned;
    for (char c : topics)
      if (c != ' ' && c != '\t') cleaned.push_back(c);
    size_t start = 0;
    for (;;) {
      const size_t comma = topics.find(',', start);
      const std::string t = topics.substr(start, comma == npos ? npos : comma - start);
      std::string why;
      if (t.empty()) {
        why = "an empty topic name";
      } else if (t.size() > 249 || t == "." || t == ".." || t.find_first_not_of(
                                                                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                  "0123456789._-") != npos) {
        why = "\"" + t + "\" is no Kafka topic name (letters, digits, \".\", \"_\" and \"-\"; blanks count)";
      } else if (text::lower(t) != t || t.front() == '_' || t.front() == '-') {
        add(lineOf("kafka", "topic"), setting("kafka", "topic") + ": \"" + t +
                                          "\" is no Elasticsearch index name (lower case, not starting with \"_\" or "
                                          "\"-\"), and its index is named after it: every document of it would fail; "
                                          "consume topics with such names");
        return;
      }
      if (!why.empty()) {
        add(lineOf("kafka", "topic"), setting("kafka", "topic") + ": " + why + "; write the topics separated by "
                                                                          "commas alone, such as topic = " +
                                          (cleaned != topics && !cleaned.empty() ? cleaned : "app,web"));
        return;
      }
      if (comma == npos) return;
      start = comma + 1;
    }
  }

  void tlsFiles() {
    struct File {
      const char* section;
      const char* key;
    } files[] = {{"es", "ca_file"},        {"es", "cert_file"},     {"es", "key_file"},
                 {"kafka", "ssl_ca_file"}, {"kafka", "ssl_cert_file"}, {"kafka", "ssl_key_file"}};
    for (const File& f : files) {
      const std::string path = value(f.section, f.key);
      if (path.empty()) continue;
      if (std::string why = unreadable(path); !why.empty())
        add(lineOf(f.section, f.key), setting(f.section, f.key) + " cannot be read (" + why +
                                          "): give a readable PEM file, or remove the key");
    }
    if (cfg_.Es.CertFile.empty() != cfg_.Es.KeyFile.empty()) {
      const std::string given = cfg_.Es.CertFile.empty() ? "key_file" : "cert_file";
      add(lineOf("es", given), given + " in [es] without " + (given == "key_file" ? "cert_file" : "key_file") +
                                   " stops the start: give both or neither");
    }
  }

  // The log directory, or the nearest ancestor to create it in, must take
  // files from the user running the check.
  void logDirectory() {
    const std::string logfile = paths::join(cfg_.Log.FilePath, cfg_.Log.FileName);
    if (logfile.empty()) return;
    std::string dir(paths::dirWithSlash(logfile));
    dir = dir.empty() ? "." : paths::clean(dir);
    const size_t line = !cfg_.Log.FilePath.empty() ? lineOf("log", "filePath") : lineOf("log", "filename");
    const std::string fix = "; create it for the service's user (install -d -o veldrin -g veldrin -m 0750 " + dir +
                            "), or point filePath elsewhere";
    for (std::string p = dir;;) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) {
        if ((errno == ENOENT || errno == ENOTDIR) && p != "/" && p != ".") {
          const std::string parent(paths::dirWithSlash(p));
          p = parent.empty() ? "." : paths::clean(parent);
          continue;
        }
        add(line, "log directory " + dir + " cannot be made: " + error::pathError("stat", p, errno).msg + fix);
        return;
      }
      if (!S_ISDIR(st.st_mode)) {
        add(line, "log directory " + dir + " cannot be made: " + p + " is not a directory" + fix);
      } else if (::access(p.c_str(), W_OK | X_OK) != 0) {
        add(line, "log directory " + dir + (p == dir ? " is not writable by " : " cannot be made: " + p +
                                                                                  " is not writable by ") +
                      userName() + " (" + error::errnoText(errno) + ")" + fix);
      }
      return;
    }
  }

  // A value an inline comment cut short where the comment character was
  // more likely part of it: a secret, an address, user information.
  void cutValues() {
    for (const auto& [section, keys] : at_.keys) {
      const Known* k = knownSection(section);
      if (!k) continue;
      for (const auto& [key, place] : keys) {
        if (!place.cutAt || !place.glued || !k->has(key)) continue;
        const std::string stored = file_.sections.at(section).keys.at(key);
        if (!text::namesSecret(key) && key != "address" && key != "listen" && stored.find('@') == npos) continue;
        // In a URL a "#" ends the user information as well.
        const std::string fix = section == "es" && key == "address"
                                    ? "write the address between backquotes, each \"#\" of its user or password as %23"
                                    : "write the whole value between backquotes, " + key + " = `...`";
        add(place.line, "the value of " + key + " in [" + section + "] ends at its \"" + std::string(1, place.cutAt) +
                            "\", which starts a comment anywhere in a value: " + fix);
      }
    }
  }

  const ini::File& file_;
  const ini::Places& at_;
  std::vector<Finding>& out_;
  std::vector<Known> known_;
  AppConf cfg_;
  std::set<std::string> badNumbers_;  // "section.key"
};

// The line of the key an error text names ("invalid es setting nums ..."),
// the longest such key of a section the text also names; 0 when none.
size_t lineNamed(const Checker& c, const std::string& text) {
  auto word = [&](std::string_view w) {
    for (size_t at = text.find(w); at != npos; at = text.find(w, at + 1)) {
      auto part = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
      const bool before = at == 0 || !part(text[at - 1]);
      const bool after = at + w.size() == text.size() || !part(text[at + w.size()]);
      if (before && after) return true;
    }
    return false;
  };
  size_t line = 0, longest = 0;
  for (const Known& k : knownSections()) {
    if (!word(k.section)) continue;
    for (const std::string& key : k.keys)
      if (key.size() > longest && word(key)) {
        line = c.lineOf(k.section, key);
        longest = key.size();
      }
  }
  return line;
}

}  // namespace

std::vector<Finding> check(const std::string& path) { return check(path, Scope::Everything); }

std::vector<Finding> check(const std::string& path, Scope scope) {
  std::vector<Finding> out;
  std::string bytes;
  if (error::Error e = ini::readFile(path, bytes)) return {{0, e.msg, false}};
  ini::File f;
  ini::Places at;
  if (error::Error e = ini::parse(bytes, f, &at)) return {{at.errorLine, e.msg, false}};

  Checker c(f, at, out);
  if (scope == Scope::StartsAnyway) {
    c.runPassing();
  } else {
    c.run();
    // What the load refuses, and each check behind it on its own, since the
    // load stops at the first.
    std::set<std::string> told;
    AppConf cfg;
    // Its value may hold other keys' names, which would lead lineNamed astray.
    if (error::Error e = checkEsIndex(c.filled().Es)) {
      out.push_back({c.lineOf("es", "index"), e.msg, false});
      told.insert(e.msg);
    }
    for (const error::Error& e :
         {Load(path, cfg), checkKafka(c.filled().Kafka), checkDelivery(c.filled().Delivery), checkEs(c.filled().Es)})
      if (e && told.insert(e.msg).second) out.push_back({lineNamed(c, e.msg), e.msg, false});
  }

  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.line < b.line; });
  return out;
}

std::string describe(const std::string& path, const Finding& f) {
  return path + ":" + std::to_string(f.line) + ": " + f.text;
}

}  // namespace conf
