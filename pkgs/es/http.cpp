#include "pkgs/es/http.h"

#include <cstring>
#include <mutex>

#include "pkgs/text/format.h"
#include "pkgs/text/secret.h"

namespace es {
namespace {

constexpr const char* kUserAgent = "User-Agent: veldrin-elasticsearch/1.0 (linux-amd64)";

struct Upload {
  std::string_view body;  // as it goes on the wire
  size_t sent;
};

size_t readBody(char* buf, size_t size, size_t n, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  size_t left = up->body.size() - up->sent;
  size_t chunk = std::min(left, size * n);
  std::memcpy(buf, up->body.data() + up->sent, chunk);
  up->sent += chunk;
  return chunk;
}

// libcurl rewinds the body when it sends the request again on a fresh
// connection, after a kept-alive one turned out closed by the node.
int rewindBody(void* userdata, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(userdata);
  if (origin != SEEK_SET || offset < 0 || size_t(offset) > up->body.size()) return CURL_SEEKFUNC_CANTSEEK;
  up->sent = size_t(offset);
  return CURL_SEEKFUNC_OK;
}

// Where an answer's body goes: kept up to the limit; the rest is read,
// counted and dropped, so the connection stays usable.
struct Answer {
  HttpResult& res;
  size_t limit;
};

size_t appendBody(char* data, size_t size, size_t n, void* userdata) {
  auto* a = static_cast<Answer*>(userdata);
  std::string& body = a->res.body;
  a->res.bodyBytes += size * n;
  if (body.size() < a->limit) body.append(data, std::min(size * n, a->limit - body.size()));
  return size * n;
}

// Non-zero aborts the transfer; libcurl asks about once a second or more
// often, also while it connects.
int cancelled(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancel && static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// Without memory for the new entry the list stays as it was: the request
// goes out without that header rather than without any.
curl_slist* appendHeader(curl_slist* list, const char* header) {
  curl_slist* next = curl_slist_append(list, header);
  return next ? next : list;
}

}  // namespace

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool marksNodeDead(CURLcode code) {
  return code != CURLE_OPERATION_TIMEDOUT && code != CURLE_ABORTED_BY_CALLBACK;
}

namespace {

curl_slist* postHeaders(std::string_view contentType, bool gzip = false) {
  curl_slist* h = appendHeader(nullptr, kUserAgent);
  h = appendHeader(h, "Accept: application/json");
  h = appendHeader(h, text::format("Content-Type: %s", contentType).c_str());
  if (gzip) h = appendHeader(h, "Content-Encoding: gzip");
  h = appendHeader(h, "Transfer-Encoding: chunked");
  return appendHeader(h, "Expect:");  // no 100-continue round trip before the body
}

// A connection serves one node, so these never need undoing; unset files
// keep libcurl's defaults (the system's CA store, no client certificate).
void applyTls(CURL* h, const TlsFiles& tls) {
  if (!tls.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, tls.caFile.c_str());
  if (!tls.certFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, tls.certFile.c_str());
  if (!tls.keyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, tls.keyFile.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, tls.verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, tls.verify ? 2L : 0L);
}

}  // namespace

HttpConn::HttpConn() {
  initCurl();
  easy_.reset(curl_easy_init());
  buildHeaders("");

  // What is the same for every request on this connection.
  if (CURL* e = easy_.get()) {
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, rewindBody);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, cancelled);
  }
}

// Built again only when a request's node has another key than the last:
// in practice once, as every node shares the configuration's key.
void HttpConn::buildHeaders(const std::string& apiKey) {
  const std::string auth = apiKey.empty() ? "" : "Authorization: ApiKey " + apiKey;
  auto withKey = [&](curl_slist* h) { return auth.empty() ? h : appendHeader(h, auth.c_str()); };
  curl_slist* h = appendHeader(nullptr, kUserAgent);
  h = appendHeader(h, "Accept: application/json");
  h = appendHeader(h, "Content-Type: application/json");
  indexHeaders_.reset(withKey(h));
  postHeaders_.reset(withKey(postHeaders("application/json")));
  bulkHeaders_.reset(withKey(postHeaders("application/x-ndjson")));
  postGzipHeaders_.reset(withKey(postHeaders("application/json", true)));
  bulkGzipHeaders_.reset(withKey(postHeaders("application/x-ndjson", true)));
  plainHeaders_.reset(withKey(appendHeader(nullptr, "Expect:")));
  headersKey_ = apiKey;
}

HttpResult HttpConn::perform(const HttpRequest& req) {
  HttpResult res;
  CURL* h = easy_.get();
  const Node& node = *req.node;
  const std::string url = node.base + req.path;
  const char* verb = req.method == Method::Head ? "Head" : "Post";
  if (!h) {
    res.err = error::Error(text::format("%s \"%s\": %s", verb, redact(node.url + req.path), "out of memory"));
    return res;
  }

  Upload up{req.body ? std::string_view(*req.body) : std::string_view(), 0};
  if (req.gzip && req.method == Method::Post) {
    if (error::Error err = gzip_.compress(up.body, up.body)) {
      res.err = error::Error(text::format("%s \"%s\": %v", verb, redact(node.url + req.path), err));
      return res;
    }
  }
  Answer answer{res, req.answerLimit};
  errbuf_[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, node.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, req.cancel ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(req.cancel));
  applyTls(h, node.tls);
  if (node.apiKey != headersKey_) buildHeaders(node.apiKey);
  if (node.apiKey.empty() && (!node.user.empty() || !node.password.empty())) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, node.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, node.password.c_str());
  }
  switch (req.method) {
    case Method::Head:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER,
                       req.headers == Headers::Index ? indexHeaders_.get() : plainHeaders_.get());
      break;
    case Method::Post:
      curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READDATA, &up);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &up);
      if (req.gzip) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER,
                         req.headers == Headers::Bulk ? bulkGzipHeaders_.get() : postGzipHeaders_.get());
      } else {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER,
                         req.headers == Headers::Bulk ? bulkHeaders_.get() : postHeaders_.get());
      }
      break;
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    const char* cause = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
    // libcurl may name a host or path read out of a malformed address.
    res.err = error::Error(text::format("%s \"%s\": %s", verb, redact(node.url + req.path),
                                        text::withoutSecret(text::withoutSecret(redact(cause), node.password),
                                                            node.apiKey)));
    res.nodeDead = marksNodeDead(rc);
    res.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    res.body.clear();
    res.bodyBytes = 0;
    return res;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

}  // namespace es
