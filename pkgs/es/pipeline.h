#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkgs/error/error.h"
#include "pkgs/es/client.h"
#include "pkgs/es/delivery.h"
#include "pkgs/es/queue.h"
#include "pkgs/es/workers.h"

namespace es {

// Delivery as the service runs it: the client, the queue intake fills and
// the workers that empty it into Elasticsearch.
class Pipeline {
 public:
  // Connects to the nodes at address (one, or several separated by
  // commas: see splitAddress), creates the queue with capacity
  // maxChanSize documents and maxChanBytes bytes, and starts nums workers
  // of delivery's mode. out is set only once all of that succeeded; when
  // not every worker can start, none is left running. tls applies to an
  // https address; a file it names that cannot be read fails before any
  // request. credentials add to the address's user information.
  static error::Error start(const std::string& address, int64_t maxChanSize, int64_t nums,
                            std::unique_ptr<Pipeline>& out, Timing timing = {}, Delivery delivery = {},
                            const TlsFiles& tls = {}, int64_t maxChanBytes = int64_t(Queue::kDefaultBytes),
                            const Credentials& credentials = {});

  Client& client() { return *client_; }
  Queue& queue() { return *queue_; }

  // Waits, for at most limit, until every queued document has been indexed
  // or dropped; returns how many were still undelivered.
  size_t waitDelivered(std::chrono::milliseconds limit) { return queue_->waitDrained(limit); }

  // Going, it stops and joins the workers, then the client's health check.
  // The service never lets it go: it ends with process::exit while the
  // workers run, so that no request in flight holds up the exit.
  ~Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

 private:
  Pipeline() = default;

  std::unique_ptr<Client> client_;
  std::unique_ptr<Queue> queue_;
  std::unique_ptr<Workers> workers_;  // last, so that it goes first
};

}  // namespace es
