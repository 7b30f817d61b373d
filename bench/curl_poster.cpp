/*
 * Posts bodies over connections that draw from one shared work list. Each postLoop() call builds
 * one connection and reuses it for all the bodies it claims, counting every status. Within post(),
 * curl pulls the body piece by piece through readBody(), which tracks its place in sent_.
 */
#include "bench/curl_poster.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace bench {

namespace {

// Claiming the full size matters: curl fails the transfer on a smaller count.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Shared {
  const std::string& url;
  PostWork work;
};

// One connection's thread: posts the bodies it claims until none is left.
void postLoop(Shared& s) {
  CurlConnection c(s.url);
  while (const std::string* body = s.work.claim()) s.work.count(c.post(*body));
}

}  // namespace

CurlConnection::CurlConnection(const std::string& url) : url_(url), easy_(curl_easy_init()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_slist* h = curl_slist_append(nullptr, "User-Agent: bench-curl/1.0");
  h = curl_slist_append(h, "Accept: application/json");
  h = curl_slist_append(h, "Content-Type: application/json");
  h = curl_slist_append(h, "Transfer-Encoding: chunked");
  h = curl_slist_append(h, "Expect:");
  // curl keeps only the pointer to this list, so it must outlive the transfers.
  headers_.reset(h);
  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(e, CURLOPT_READFUNCTION, readBody);
  // The handle stores this address, so the object must stay where it is while it posts.
  curl_easy_setopt(e, CURLOPT_READDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
}

size_t CurlConnection::readBody(char* buf, size_t size, size_t n, void* self) {
  auto* c = static_cast<CurlConnection*>(self);
  // A 100-byte body and a 64-byte buffer give 64, 36, then 0, which ends the upload.
  size_t chunk = std::min(c->body_->size() - c->sent_, size * n);
  std::memcpy(buf, c->body_->data() + c->sent_, chunk);
  c->sent_ += chunk;
  return chunk;
}

long CurlConnection::post(const std::string& body) {
  body_ = &body;
  sent_ = 0;
  long status = 0;
  // An HTTP error such as 409 still counts as CURLE_OK here, so its status is returned.
  if (curl_easy_perform(easy_.get()) == CURLE_OK) curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

PostRun curlPostAll(const std::string& url, const std::vector<std::string>& bodies, int connections) {
  Shared s{url, {bodies}};
  return runClients(s, postLoop, connections);
}

}  // namespace bench
