#include "pkgs/es/index_worker.h"

#include <chrono>
#include <memory>
#include <string>

#include "pkgs/es/document.h"
#include "pkgs/es/index_name.h"
#include "pkgs/es/outcome.h"
#include "pkgs/es/status.h"
#include "pkgs/logger/logger.h"
#include "pkgs/metrics/registry.h"

namespace es {

using logger::Log;

void sendToEs(Client& c, Queue& q, const std::atomic<bool>& stop, const std::string& pipeline,
              std::chrono::milliseconds limit) {
  // Its requests end by their limit, so only this worker's end is watched.
  metrics::Lifetime life(metrics::registry().addWorker());
  HttpConn conn;
  std::string body;
  const std::string query = pipelineQuery(pipeline);
  while (!stop.load(std::memory_order_relaxed)) {
    // An idle worker looks again within a second; a put wakes it earlier.
    std::unique_ptr<LogData> doc = q.take(std::chrono::seconds(1));
    if (!doc) continue;
    IndexResult r;
    if (std::string_view problem = indexProblem(*doc); !problem.empty()) {
      // Refused as a node would refuse it, without asking one.
      r.err = statusError(400, invalidIndexAnswer(indexOf(*doc), problem));
    } else {
      body.clear();
      appendJSON(body, *doc);
      r = c.index(conn, indexOf(*doc), "_doc", body, query, limit);
    }
    if (r.err) Log.Warning(r.err);
    else logIndexed(doc->Topic, r.id, r.index, r.type);
    metrics::counted(doc->Counters, r.err ? metrics::Fate::Failed : metrics::Fate::Indexed);
    deliveryProgress(!r.err);
    q.finished(*doc);
    doc.reset();
  }
}

}  // namespace es
