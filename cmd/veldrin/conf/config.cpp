/*
 * Builds an AppConf from an ini file and refuses settings with values outside the accepted ones.
 * Load reads and parses the file, fill copies its values into the records through each record's
 * key table, the check functions judge the result, and the secrets step comes last. The first
 * error ends the load. The check functions and fill also stand alone, so the configuration check
 * can run them one by one on the same records.
 */
#include "cmd/veldrin/conf/config.h"

#include <cstdlib>
#include <limits>
#include <vector>

#include "cmd/veldrin/conf/secrets.h"
#include "pkgs/es/document.h"
#include "pkgs/es/url.h"
#include "pkgs/text/ascii.h"

namespace conf {
namespace {

// Joins several lambdas into one visitor, so std::visit picks the lambda by the type of member
// pointer a key holds.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 14 does not deduce aggregates yet

// Copies one section into its record: each key in the table carries a pointer to the member it
// fills, so a new setting needs only a table entry, not code here.
template <typename R>
void fillSection(const ini::File& f, R& rec) {
  const std::string section(R::section);
  for (const Key<R>& k : R::keys()) {
    std::optional<std::string> v = ini::expanded(f, section, std::string(k.name));
    // An absent or empty key leaves the member as it was, so defaults survive and "key =" cannot
    // clear one.
    if (!v || v->empty()) continue;
    std::visit(Overloaded{
                   [&](std::string R::*s) { rec.*s = std::move(*v); },
                   [&](int64_t R::*n) {
                     // Text that parseInt refuses is not reported here; the member keeps the value
                     // it had.
                     if (std::optional<int64_t> i = parseInt(*v)) rec.*n = *i;
                   },
               },
               k.field);
  }
}

// Value of c as a digit in any base up to 36, or 36 when it is none.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'z') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return unsigned(c - 'A' + 10);
  return 36;
}

}  // namespace

// Reads a whole number with optional sign, base prefix and underscores between digits; nullopt for
// anything else or for a value outside int64_t. "1_000" gives 1000, "0x1F" 31, "0o17" 15 and "010"
// 8.
std::optional<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;

  unsigned base = 10;
  bool digitBefore = false;  // an underscore may follow a digit or a prefix
  if (s.front() == '0') {
    // A prefix counts only with something after it: "0x" alone falls to base 8, where x is no
    // digit, and is refused. Setting bit 0x20 folds upper case to lower.
    char p = s.size() >= 3 ? char(s[1] | 0x20) : 0;
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
    digitBefore = true;
  }

  // 2^63, one above the largest int64_t, because the smallest negative value has that magnitude;
  // the positive case is narrowed after the loop.
  constexpr uint64_t maxMagnitude = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      if (!digitBefore) return std::nullopt;
      digitBefore = false;
      continue;
    }
    unsigned d = digitValue(c);
    if (d >= base) return std::nullopt;
    // Tested before multiplying, so n * base + d can neither pass maxMagnitude nor wrap.
    if (n > (maxMagnitude - d) / base) return std::nullopt;
    n = n * base + d;
    digitBefore = true;
  }
  if (!digitBefore) return std::nullopt;  // a trailing underscore, or nothing after a sign
  if (!neg && n > maxMagnitude - 1) return std::nullopt;
  // Negating while unsigned avoids signed overflow: 2^63 becomes the smallest int64_t.
  return neg ? int64_t(0 - n) : int64_t(n);
}

// Lays the file over whatever cfg already holds. The two Has flags tell a section that is present
// but empty from one that is absent, and once true they stay true.
void fill(const ini::File& f, AppConf& cfg) {
  fillSection(f, cfg.Kafka);
  fillSection(f, cfg.Es);
  fillSection(f, cfg.Log);
  fillSection(f, cfg.Delivery);
  fillSection(f, cfg.Metrics);
  cfg.HasDelivery = cfg.HasDelivery || f.sections.contains(std::string(DeliveryConf::section));
  cfg.HasMetrics = cfg.HasMetrics || f.sections.contains(std::string(MetricsConf::section));
  DeliveryConf& d = cfg.Delivery;
  const DeliveryConf defaults;
  // Batch sizes must be positive, while a linger of 0 is kept: 0 documents becomes the default, 0
  // ms stays 0, and -5 ms becomes the default.
  if (d.BulkDocs <= 0) d.BulkDocs = defaults.BulkDocs;
  if (d.BulkBytes <= 0) d.BulkBytes = defaults.BulkBytes;
  if (d.LingerMs < 0) d.LingerMs = defaults.LingerMs;
}

bool KafkaConf::startFromLatest() const { return text::lower(StartFrom) == "latest"; }

bool KafkaConf::cooperativeSticky() const { return text::lower(Assignor) == "cooperative-sticky"; }

error::Error checkKafka(const KafkaConf& k) {
  const std::string v = text::lower(k.StartFrom);
  if (!v.empty() && v != "earliest" && v != "latest")
    return error::Error("invalid kafka setting start_from \"" + k.StartFrom + "\": must be earliest or latest");
  const std::string a = text::lower(k.Assignor);
  if (!a.empty() && a != "range" && a != "cooperative-sticky")
    return error::Error("invalid kafka setting assignor \"" + k.Assignor + "\": must be range or cooperative-sticky");
  return {};
}

// Unlike the Kafka settings, the mode is compared as written, so "Best-Effort" is refused.
error::Error checkDelivery(const DeliveryConf& d) {
  if (d.Mode.empty() || d.Mode == "best-effort" || d.Mode == "at-least-once") return {};
  return error::Error("invalid delivery setting mode \"" + d.Mode + "\": must be best-effort or at-least-once");
}

// Empty means verify. An unrecognised word gives nullopt rather than a guess, and checkEs turns
// that into an error.
std::optional<bool> EsConf::tlsVerify() const {
  const std::string v = text::lower(TlsVerify);
  if (v.empty() || v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0") return false;
  return std::nullopt;
}

error::Error checkEs(const EsConf& e) {
  if (e.Nums > kMaxNums)
    return error::Error("invalid es setting nums " + std::to_string(e.Nums) + ": must be at most " +
                        std::to_string(kMaxNums));
  if (es::isDocumentMember(e.TimestampField))
    return error::Error("invalid es setting timestamp_field \"" + e.TimestampField +
                        "\": every document already has that member");
  // This tests whether the optional holds a value, not the value itself: "no" yields false inside
  // the optional and passes.
  if (!e.tlsVerify())
    return error::Error("invalid es setting tls_verify \"" + e.TlsVerify + "\": must be true or false");
  if (!e.Compression.empty() && e.Compression != "none" && e.Compression != "gzip")
    return error::Error("invalid es setting compression \"" + e.Compression + "\": must be none or gzip");
  // A list of nodes with an empty piece.
  if (std::vector<std::string> nodes; error::Error err = es::splitAddress(e.Address, nodes)) return err;
  return checkEsIndex(e);
}

// Compiles the pattern only to see whether it is valid. It is separate from checkEs so that the
// configuration check can tie its error to the index line.
error::Error checkEsIndex(const EsConf& e) {
  es::IndexPattern p;
  if (error::Error err = es::compileIndexPattern(e.Index, p))
    return error::Error("invalid es setting index \"" + e.Index + "\": " + err.msg);
  return {};
}

// Compiles a new pattern on every call, so a caller should keep the result; null means no index
// setting was given.
std::shared_ptr<const es::IndexPattern> EsConf::indexPattern() const {
  if (Index.empty()) return nullptr;
  auto p = std::make_shared<es::IndexPattern>();
  (void)es::compileIndexPattern(Index, *p);  // refused at load when it fails
  return p;
}

error::Error Load(const std::string& path, AppConf& cfg) {
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  return Load(path, cfg, credentials ? credentials : "");
}

error::Error Load(const std::string& path, AppConf& cfg, std::string_view credentialsDirectory) {
  std::string bytes;
  if (error::Error e = ini::readFile(path, bytes)) return e;
  ini::File f;
  if (error::Error e = ini::parse(bytes, f)) return e;
  // All work happens on a copy, which replaces cfg only after the last step succeeds; on error the
  // caller's configuration is unchanged.
  AppConf filled = cfg;
  fill(f, filled);
  if (error::Error e = checkKafka(filled.Kafka)) return e;
  if (error::Error e = checkDelivery(filled.Delivery)) return e;
  if (error::Error e = checkEs(filled.Es)) return e;
  if (error::Error e = checkSecrets(filled)) return e;
  if (error::Error e = readSecrets(filled, credentialsDirectory)) return e;
  cfg = std::move(filled);
  return {};
}

}  // namespace conf
