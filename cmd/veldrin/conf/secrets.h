#pragma once

// Secrets outside the configuration file: a *_file key names a file that
// holds the secret alone, read once at start. Each secret may be given in
// one place only.

#include <string>
#include <string_view>

#include "cmd/veldrin/conf/config.h"
#include "pkgs/error/error.h"

namespace conf {

// Where the file a *_file key names is: a relative path inside
// credentialsDirectory (systemd's $CREDENTIALS_DIRECTORY, which the unit's
// LoadCredential= fills) when that is set, otherwise as given.
std::string secretPath(std::string_view path, std::string_view credentialsDirectory);

// The secret in the file at path (see secretPath): its bytes without one
// trailing "\n" or "\r\n". An error names key and path, never the content.
error::Error readSecret(std::string_view key, std::string_view path, std::string_view credentialsDirectory,
                        std::string& out);

// Empty unless a secret, a user or a way to log in is given twice: the
// address's user information and username, password or password_file;
// a key and its *_file; an API key and a user or password.
error::Error checkSecrets(const AppConf& cfg);

// Reads every *_file key of cfg into the key it stands for.
error::Error readSecrets(AppConf& cfg, std::string_view credentialsDirectory);

}  // namespace conf
