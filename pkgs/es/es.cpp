#include "pkgs/es/es.h"

#include <new>
#include <system_error>

#include "pkgs/es/outcome.h"
#include "pkgs/logger/logger.h"
#include "pkgs/metrics/registry.h"
#include "pkgs/text/format.h"

namespace es {

using logger::Log;

Client* client = nullptr;
Queue* ch = nullptr;

Error InitNew(const std::string& address, int64_t maxChanSize, int64_t nums, Timing timing, Delivery delivery,
              const TlsFiles& tls, int64_t maxChanBytes) {
  // Rejected before any request: a negative capacity means nothing, and
  // without a worker the queue fills and intake stalls for good.
  if (maxChanSize < 0)
    return Error(text::format("invalid es setting max_chan_size %v: must be 0 or more", maxChanSize));
  if (nums < 1) return Error(text::format("invalid es setting nums %v: must be 1 or more", nums));
  if (maxChanBytes < 1)
    return Error(text::format("invalid es setting max_chan_bytes %v: must be 1 or more", maxChanBytes));
  if (delivery.bulk && (delivery.bulkDocs < 1 || delivery.bulkBytes < 1))
    return Error(text::format("invalid delivery settings bulk_docs %v, bulk_bytes %v: must be 1 or more",
                              delivery.bulkDocs, delivery.bulkBytes));

  if (Error err = checkTlsFiles(tls)) return err;
  if (!tls.verify) Log.Warning("es: tls_verify is false: the node's certificate and host name are not verified");

  initCurl();
  std::unique_ptr<Client> c;
  Error err = Client::create(withScheme(address), c, timing, tls);
  client = c.release();  // lives until the process ends
  if (err) return err;
  Log.Info("connect to es success");

  auto queue = std::make_unique<Queue>(static_cast<size_t>(maxChanSize), static_cast<size_t>(maxChanBytes));
  std::unique_ptr<Workers> workers;
  if (Error err = Workers::start(*client, *queue, nums, workers, delivery)) return err;
  ch = queue.release();
  workers.release();  // run until the process ends
  return {};
}

void SendToChan(std::unique_ptr<LogData> msg) { ch->put(std::move(msg)); }

size_t WaitDelivered(std::chrono::milliseconds limit) { return ch ? ch->waitDrained(limit) : 0; }

void sendToEs(Client& c, Queue& q, const std::atomic<bool>& stop) {
  // A request here has no limit of its own, so this worker is never
  // judged stuck; only its end is seen.
  metrics::Lifetime life(metrics::registry().addWorker());
  HttpConn conn;
  std::string body;
  while (!stop.load(std::memory_order_relaxed)) {
    // An idle worker looks again within a second; a put wakes it earlier.
    std::unique_ptr<LogData> doc = q.take(std::chrono::seconds(1));
    if (!doc) continue;
    body.clear();
    appendJSON(body, *doc);
    IndexResult r = c.index(conn, doc->Topic, "_doc", body);
    if (r.err) Log.Warning(r.err);
    else logIndexed(doc->Topic, r.id, r.index, r.type);
    metrics::counted(doc->Counters, r.err ? metrics::Fate::Failed : metrics::Fate::Indexed);
    metrics::registry().deliveryProgress(!r.err);
    q.finished(*doc);
    doc.reset();
  }
}

Workers::Workers(Client& c, Queue& q, const Delivery& delivery)
    : delivery_(delivery),
      failures_(Log, std::chrono::steady_clock::now),
      shared_{c, q, delivery_, failures_, signal_} {}

Error Workers::start(Client& c, Queue& q, int64_t nums, std::unique_ptr<Workers>& out, const Delivery& delivery) {
  std::unique_ptr<Workers> w(new Workers(c, q, delivery));
  std::error_code failure;
  try {
    for (int64_t i = 0; i < nums; ++i) {
      if (delivery.bulk) w->threads_.emplace_back(bulkWorker, std::ref(w->shared_), randomDraw());
      else w->threads_.emplace_back(sendToEs, std::ref(c), std::ref(q), std::cref(w->stop_));
    }
  } catch (const std::system_error& e) {
    failure = e.code();
  } catch (const std::bad_alloc&) {
    failure = std::make_error_code(std::errc::not_enough_memory);
  }
  // Going, w stops and joins the workers that did start.
  if (failure) return Error(text::format("cannot start %v index workers: %s", nums, failure.message()));
  out = std::move(w);
  return {};
}

Workers::~Workers() {
  stop_ = true;
  signal_.set();
  for (auto& t : threads_) t.join();
}

}  // namespace es
