#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/es/bulk_worker.h"
#include "pkgs/es/client.h"
#include "pkgs/es/delivery.h"
#include "pkgs/es/document.h"
#include "pkgs/es/failure_log.h"
#include "pkgs/es/queue.h"
#include "pkgs/threads/one_shot.h"

namespace es {

// The process-wide client and delivery queue, set once by InitNew before
// any worker or claim handler runs, never destroyed.
extern Client* client;
extern Queue* ch;

// Connects to the node at address, creates the queue with capacity
// maxChanSize documents and maxChanBytes bytes, and starts nums index
// workers (bulk workers when delivery says so) that run until the process
// ends. When not every worker can start, none is left running and ch stays
// empty. tls applies to an https address; a file it names that cannot be
// read fails before any request.
Error InitNew(const std::string& address, int64_t maxChanSize, int64_t nums, Timing timing = {},
              Delivery delivery = {}, const TlsFiles& tls = {}, int64_t maxChanBytes = int64_t(Queue::kDefaultBytes));

// Puts a fully built document into ch, waiting while ch is full.
void SendToChan(std::unique_ptr<LogData> msg);

// Waits, for at most limit, until every queued document has been indexed
// or dropped; returns how many were still undelivered.
size_t WaitDelivered(std::chrono::milliseconds limit);

// One index worker: takes documents from q and indexes each into the index
// named by its topic, logging the outcome, until stop is set.
void sendToEs(Client& c, Queue& q, const std::atomic<bool>& stop);

// A pool of index workers, joined when it goes.
class Workers {
 public:
  // Starts nums workers on c and q, bulk workers when delivery.bulk. When
  // the system cannot start them all (too many threads for its limits),
  // those that did start are stopped and joined, and the error says why.
  static Error start(Client& c, Queue& q, int64_t nums, std::unique_ptr<Workers>& out,
                     const Delivery& delivery = {});
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

 private:
  Workers(Client& c, Queue& q, const Delivery& delivery);

  const Delivery delivery_;
  FailureLog failures_;  // shared by bulk workers
  threads::OneShot signal_;  // ends bulk workers' back-off waits
  BulkShared shared_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace es
