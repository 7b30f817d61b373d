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


struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Upload {
  const std::string* body = nullptr;
  size_t sent = 0;
};

size_t readBody(char* buf, size_t size, size_t n, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  size_t chunk = std::min(up->body->size() - up->sent, size * n);
  std::memcpy(buf, up->body->data() + up->sent, chunk);
  up->sent += chunk;
  return chunk;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Shared {
  const std::string& url;
  PostWork work;
};

// One connection's thread: posts the bodies it claims until none is left.
void postLoop(Shared& s) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  curl_slist* h = curl_slist_append(nullptr, "User-Agent: bench-curl/1.0");
  h = curl_slist_append(h, "Accept: application/json");
  h = curl_slist_append(h, "Content-Type: application/json");
  h = curl_slist_append(h, "Transfer-Encoding: chunked");
  h = curl_slist_append(h, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers(h);
  Upload up;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(e, CURLOPT_READDATA, &up);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  for (;;) {
    const std::string* body = s.work.claim();
    if (!body) return;
    up = {body, 0};
    long status = 0;
    if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    s.work.count(status);
  }
}

}  // namespace

PostRun curlPostAll(const std::string& url, const std::vector<std::string>& bodies, int connections) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Shared s{url, {bodies}};
  return runClients(s, postLoop, connections);
}

}  // namespace bench
