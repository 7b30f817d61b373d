#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/es/bulk_worker.h"
#include "pkgs/es/client.h"
#include "pkgs/es/delivery.h"
#include "pkgs/es/failure_log.h"
#include "pkgs/es/queue.h"
#include "pkgs/threads/one_shot.h"

namespace es {

// A pool of index workers, joined when it goes.
class Workers {
 public:
  // Starts nums workers on c and q: index workers in the best-effort mode,
  // bulk workers at least once. When the system cannot start them all (too
  // many threads for its limits), those that did start are stopped and
  // joined, and the error says why.
  static error::Error start(Client& c, Queue& q, int64_t nums, std::unique_ptr<Workers>& out,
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
