/*
 * Runs a pool of threads over one client and one queue, with the thread function chosen by the
 * delivery mode. The threads hold references to the client, the queue and the pool's own members,
 * so the first two must outlive the pool, and the pool stays at one heap address until its
 * destructor has joined them.
 */
#include "pkgs/es/workers.h"

#include <new>
#include <system_error>

#include "pkgs/es/index_worker.h"
#include "pkgs/logger/logger.h"
#include "pkgs/text/format.h"

namespace es {

using logger::Log;

Workers::Workers(Client& c, Queue& q, const Delivery& delivery)
    : delivery_(delivery),
      failures_(Log, std::chrono::steady_clock::now),
      shared_{c, q, delivery_, failures_, signal_} {}

error::Error Workers::start(Client& c, Queue& q, int64_t nums, std::unique_ptr<Workers>& out,
                            const Delivery& delivery) {
  std::unique_ptr<Workers> w(new Workers(c, q, delivery));
  const bool bulk = delivery.mode == DeliveryMode::AtLeastOnce;
  std::error_code failure;
  try {
    for (int64_t i = 0; i < nums; ++i) {
      if (bulk) w->threads_.emplace_back(bulkWorker, std::ref(w->shared_), randomDraw());
      else w->threads_.emplace_back(sendToEs, std::ref(c), std::ref(q), std::cref(w->stop_),
                                         std::cref(w->delivery_.pipeline), w->delivery_.requestLimit);
    }
  } catch (const std::system_error& e) {
    failure = e.code();
  } catch (const std::bad_alloc&) {
    failure = std::make_error_code(std::errc::not_enough_memory);
  }
  // Going, w stops and joins the workers that did start.
  if (failure) return error::Error(text::format("cannot start %v index workers: %s", nums, failure.message()));
  // Set only once all threads run; a pool that out held before is stopped and joined here.
  out = std::move(w);
  return {};
}

Workers::~Workers() {
  // Both stops are raised before the first join, which blocks until that worker returns.
  stop_ = true;
  signal_.set();
  for (auto& t : threads_) t.join();
}

}  // namespace es
