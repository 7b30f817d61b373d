#pragma once

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "pkgs/error/error.h"
#include "pkgs/es/gzip.h"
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

// The most of an answer's body a request keeps unless it says otherwise:
// answers to health checks and single documents are small, and a
// misbehaving node or proxy must not make a worker hold an unbounded body.
constexpr size_t kAnswerLimit = size_t(1) << 20;

struct HttpRequest {
  Method method = Method::Head;
  const Node* node = nullptr;
  std::string path;                  // after the node URL, from "/" on
  Headers headers = Headers::Transport;
  const std::string* body = nullptr;  // sent chunked
  long timeoutMs = 0;                 // 0: no limit
  size_t answerLimit = kAnswerLimit;  // the most of the answer's body kept
  bool gzip = false;                  // the body goes compressed, with Content-Encoding: gzip
  // Set: the request is given up soon after it turns true.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResult {
  long status = 0;  // 0 when no answer came
  std::string body;       // the answer's body, cut at the request's answer limit
  size_t bodyBytes = 0;   // the body's whole length: more than body's when cut
  error::Error err;       // set when no answer came
  bool nodeDead = false;  // with err: the failure marks the node dead
  bool timedOut = false;  // with err: the request's own limit ran out

  bool cut() const { return bodyBytes > body.size(); }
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

  // The lists below, each with "Authorization: ApiKey <apiKey>" when the
  // key is not empty.
  void buildHeaders(const std::string& apiKey);

  std::unique_ptr<CURL, EasyDeleter> easy_;
  List indexHeaders_;   // for index requests and health checks
  List postHeaders_;    // the same plus chunked upload, no Expect
  List bulkHeaders_;    // postHeaders_ with the NDJSON Content-Type
  List postGzipHeaders_;  // postHeaders_ with Content-Encoding: gzip
  List bulkGzipHeaders_;  // bulkHeaders_ with Content-Encoding: gzip
  List plainHeaders_;   // nothing of ours but the API key
  std::string headersKey_;  // the API key the lists carry
  char errbuf_[CURL_ERROR_SIZE];
  Gzip gzip_;  // this connection's compressor, set up by its first gzip body
};

// libcurl's process-wide set-up; call before the first thread uses it.
void initCurl();

}  // namespace es
