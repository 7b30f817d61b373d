#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkgs/error/error.h"
#include "pkgs/es/url.h"

namespace es {

// Whether a request that got no answer says the node is gone. Time-outs
// and cancellations say nothing about the node; every other failure
// (refused, reset, nothing received, unknown host, send or receive
// error) does.
bool marksNodeDead(CURLcode code);

enum class Method { Head, Post };

enum class Headers {
  Transport,  // only what the HTTP layer adds itself
  Index,      // User-Agent, Accept and Content-Type of an index request
  Bulk,       // the same with the NDJSON Content-Type of a _bulk request
};

struct HttpRequest {
  Method method = Method::Head;
  const Node* node = nullptr;
  std::string path;                  // after the node URL, from "/" on
  Headers headers = Headers::Transport;
  const std::string* body = nullptr;  // sent chunked
  long timeoutMs = 0;                 // 0: no limit
};

struct HttpResult {
  long status = 0;  // 0 when no answer came
  std::string body;
  Error err;              // set when no answer came
  bool nodeDead = false;  // with err: the failure marks the node dead
};

// One keep-alive connection to the node: a libcurl easy handle, used by
// one thread at a time.
class HttpConn {
 public:
  HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  HttpResult perform(const HttpRequest& req);

 private:
  struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  using List = std::unique_ptr<curl_slist, ListDeleter>;

  std::unique_ptr<CURL, EasyDeleter> easy_;
  List indexHeaders_;   // for index requests and health checks
  List postHeaders_;    // the same plus chunked upload, no Expect
  List bulkHeaders_;    // postHeaders_ with the NDJSON Content-Type
  List plainHeaders_;   // nothing of ours
  char errbuf_[CURL_ERROR_SIZE];
};

// libcurl's process-wide set-up; call before the first thread uses it.
void initCurl();

}  // namespace es
