#pragma once

// The one-request-per-document limit: a minimal libcurl client that POSTs
// each body once in the service's wire form (chunked, no Expect), over
// `connections` keep-alive connections, one thread and easy handle each.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/post_run.h"

namespace bench {

// One keep-alive connection and its easy handle; one thread at a time.
class CurlConnection {
 public:
  // url: the full request URL, such as "http://127.0.0.1:9200/bench/_doc/".
  explicit CurlConnection(const std::string& url);
  // The answer's status, or 0 when none came.
  long post(const std::string& body);

 private:
  struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::string url_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;
  const std::string* body_ = nullptr;
  size_t sent_ = 0;
  static size_t readBody(char* buf, size_t size, size_t n, void* self);
};

// url: the full request URL, such as "http://127.0.0.1:9200/bench/_doc/".
PostRun curlPostAll(const std::string& url, const std::vector<std::string>& bodies, int connections);

}  // namespace bench
