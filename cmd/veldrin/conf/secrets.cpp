/*
 * Refuses secrets configured in two places and loads those kept in files. checkSecrets works on
 * the keys as configured; readSecrets then copies each file's content into the field its *_file
 * key stands for, going through readInto and readSecret. The check has to run first: once
 * readSecrets has filled Password from password_file, both fields are non-empty and checkSecrets
 * would report the password as given twice.
 */
#include "cmd/veldrin/conf/secrets.h"

#include <cerrno>
#include <initializer_list>

#include "pkgs/es/url.h"
#include "pkgs/ini/ini.h"
#include "pkgs/text/format.h"

namespace conf {
namespace {

// The first of the keys that is set, by its name; "" when none is.
struct Given {
  std::string_view name;
  // Borrowed from the configuration record, which must outlive the call.
  const std::string* value;
};
std::string_view firstSet(std::initializer_list<Given> keys) {
  for (const Given& k : keys)
    if (!k.value->empty()) return k.name;
  return {};
}

error::Error twice(std::string_view section, std::string_view a, std::string_view b, std::string_view what) {
  return error::Error(text::format("%s settings %s and %s: %s given twice; keep one", section, a, b, what));
}

// An unset *_file key is no error and leaves the target as it is, so a secret given directly in
// the configuration survives.
error::Error readInto(std::string_view section, std::string_view key, const std::string& path,
                      std::string_view credentialsDirectory, std::string& into) {
  if (path.empty()) return {};
  return readSecret(text::format("%s setting %s", section, key), path, credentialsDirectory, into);
}

}  // namespace

// With the directory "/run/creds", "es" becomes "/run/creds/es", while "/etc/es" stays as it is.
std::string secretPath(std::string_view path, std::string_view credentialsDirectory) {
  if (path.starts_with('/') || credentialsDirectory.empty()) return std::string(path);
  std::string out(credentialsDirectory);
  if (!out.ends_with('/')) out.push_back('/');
  return out.append(path);
}

error::Error readSecret(std::string_view key, std::string_view path, std::string_view credentialsDirectory,
                        std::string& out) {
  // The resolved path is also what the empty-file error shows, so the reader sees where the lookup
  // really went.
  const std::string where = secretPath(path, credentialsDirectory);
  std::string bytes;
  if (error::Error e = ini::readFile(where, bytes)) {
    // Its first read is a byte-order-mark probe only for a configuration.
    std::string_view why = e.msg;
    if (why.starts_with("BOM: ")) why.remove_prefix(5);
    // Outside the unit (a check by hand, say) there is no credentials
    // directory: tell why a relative name was not found.
    const char* hint = !path.starts_with('/') && credentialsDirectory.empty() && why.ends_with(error::errnoText(ENOENT))
                           ? " (a relative path; $CREDENTIALS_DIRECTORY, which the unit's LoadCredential= sets, is not set)"
                           : "";
    return error::Error(text::format("%s: %s%s", key, why, hint));
  }
  // One line ending at most is removed: "abc\r\n" gives "abc", but "abc\n\n" gives "abc\n", since
  // further breaks count as part of the secret.
  if (bytes.ends_with("\r\n")) {
    bytes.resize(bytes.size() - 2);
  } else if (bytes.ends_with('\n')) {
    bytes.pop_back();
  }
  // Tested after trimming, so a file with just a line break is refused too. out is assigned only
  // past this point and keeps its old value on every error.
  if (bytes.empty()) return error::Error(text::format("%s: %s holds no secret", key, where));
  out = std::move(bytes);
  return {};
}

error::Error checkSecrets(const AppConf& cfg) {
  const EsConf& e = cfg.Es;
  if (!e.Password.empty() && !e.PasswordFile.empty())
    return twice("es", "password", "password_file", "the password is");
  if (!e.ApiKey.empty() && !e.ApiKeyFile.empty()) return twice("es", "api_key", "api_key_file", "the API key is");
  const KafkaConf& k = cfg.Kafka;
  if (!k.SaslPassword.empty() && !k.SaslPasswordFile.empty())
    return twice("kafka", "sasl_password", "sasl_password_file", "the password is");

  // From here on user, password and apiKey hold key names for the error texts, not the values; an
  // empty name means the key is not set.
  const std::string_view user = e.Username.empty() ? "" : "username";
  const std::string_view password = firstSet({{"password", &e.Password}, {"password_file", &e.PasswordFile}});
  const std::string_view apiKey = firstSet({{"api_key", &e.ApiKey}, {"api_key_file", &e.ApiKeyFile}});
  if (user.empty() && password.empty() && apiKey.empty()) return {};

  // The user information as the client will read it, of every node; an
  // address that does not parse fails when the client starts, as without
  // these keys.
  std::string_view basic = user.empty() ? password : user;
  std::vector<std::string> nodes;
  // Without usable nodes the loop is skipped, but the API key is still checked against username
  // and password below.
  if (e.Address.empty() || es::splitAddress(e.Address, nodes)) nodes.clear();
  for (const std::string& n : nodes) {
    es::Node node;
    if (es::parseNode(es::withScheme(n), node)) continue;
    constexpr std::string_view address = "address (its user information)";
    if (!node.user.empty() && !user.empty()) return twice("es", address, user, "the user is");
    if (!node.password.empty() && !password.empty()) return twice("es", address, password, "the password is");
    // A user in the address with the password in password_file passes, as each part is given once;
    // basic only remembers which setting to name if an API key is present as well.
    if (!node.user.empty() || !node.password.empty()) basic = address;
  }
  if (!apiKey.empty() && !basic.empty())
    return error::Error(
        text::format("es settings %s and %s: two ways to log in; keep the API key or the user and password", basic,
                     apiKey));
  return {};
}

// Stops at the first failure, and secrets read before it stay in cfg.
error::Error readSecrets(AppConf& cfg, std::string_view credentialsDirectory) {
  EsConf& e = cfg.Es;
  if (error::Error err = readInto("es", "password_file", e.PasswordFile, credentialsDirectory, e.Password)) return err;
  if (error::Error err = readInto("es", "api_key_file", e.ApiKeyFile, credentialsDirectory, e.ApiKey)) return err;
  // The key goes into a header line as it is.
  if (e.ApiKey.find_first_of("\r\n") != std::string::npos)
    return error::Error(text::format("es setting %s: the API key holds a line break; it must be one line",
                                     e.ApiKeyFile.empty() ? "api_key" : "api_key_file"));
  KafkaConf& k = cfg.Kafka;
  return readInto("kafka", "sasl_password_file", k.SaslPasswordFile, credentialsDirectory, k.SaslPassword);
}

}  // namespace conf
