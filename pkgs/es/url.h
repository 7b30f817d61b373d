#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/es/tls_files.h"

namespace es {

// The node an address names: its URL (no trailing "/" in the path, no
// query, no fragment) and the basic-authentication credentials taken from
// its user information, or given apart (see Credentials).
struct Node {
  std::string url;   // as shown, password redacted in every text
  std::string base;  // the same without user information, for requests
  std::string user;
  std::string password;
  std::string apiKey;  // set: "Authorization: ApiKey <apiKey>" instead of basic authentication
  std::string host;
  std::string proxy;  // empty: straight to the node
  TlsFiles tls;
};

// Credentials given apart from the address ([es] username, password,
// api_key); empty fields leave the address's user information.
struct Credentials {
  std::string user{};
  std::string password{};
  std::string apiKey{};  // as the node's create-API-key answer encodes it
};

// Adds them to node; the configuration has let through no user, password
// or way to log in given twice.
void applyCredentials(const Credentials& c, Node& node);

// "http://" goes in front unless the address starts with "http://" or
// "https://" in any letter case.
std::string withScheme(std::string_view address);

// The nodes of an [es] address: split at each comma between two nodes,
// blanks around each piece dropped. A comma that an "@" follows before any
// "/" belongs to a user or password, so an address that names one node
// with a comma in its password stays that node. An address with no comma
// between nodes is its one piece, untouched. Fails on an empty piece.
error::Error splitAddress(std::string_view address, std::vector<std::string>& out);

// The address as every text shows it: each node with its scheme and
// masked (see redact), joined by commas; one node as redact(withScheme()).
std::string shownAddress(std::string_view address);

// Whether the client reaches the node at address over TLS: the address
// starts with "https://" in any letter case.
bool usesTls(std::string_view address);

// Parses and cleans the node URL; fails with the URL parser's error.
error::Error parseNode(const std::string& url, Node& out);

// The text with its user information masked by "xxxxx": the password,
// everything from the first ":" after "//" up to the last "@"; or the user
// when no ":" comes before that "@" (a token). Without an "@", a port that
// is not one (a password cut short) and all after it. The one way every
// text (log entry, error, metric label) shows a node address.
std::string redact(std::string_view text);

// The proxy for a request to host from the proxy variables' values: empty
// for a direct connection (no proxy set, a loopback host, or a NO_PROXY
// match).
std::string proxyFor(std::string_view host, std::string_view httpProxy, std::string_view noProxy);

// The same, read from HTTP_PROXY/http_proxy (for an https node
// HTTPS_PROXY/https_proxy) and NO_PROXY/no_proxy.
std::string proxyFromEnvironment(std::string_view host, bool https = false);

// An index or type name as a path segment: every byte but ASCII letters,
// digits, "-", ".", "_" and "~" as "%XX".
std::string escapePathSegment(std::string_view s);

// What follows an index or _bulk request's path: "?pipeline=<name>" with
// the name escaped as a path segment, or nothing without a pipeline.
std::string pipelineQuery(std::string_view pipeline);

}  // namespace es
