#include "pkgs/es/bulk_worker.h"

#include <vector>

#include "pkgs/es/bulk_answer.h"
#include "pkgs/es/bulk_body.h"
#include "pkgs/es/outcome.h"
#include "pkgs/es/status.h"
#include "pkgs/logger/logger.h"

namespace es {
namespace {

using logger::Log;
using Batch = std::vector<std::unique_ptr<LogData>>;

// The idle worker's look at its stop.
constexpr std::chrono::seconds kIdle{1};

void complete(Queue& q, std::unique_ptr<LogData>& doc, Outcome o) {
  o.doc = doc.get();
  if (doc->Done.to) doc->Done.to->done(doc->Done.token, o);
  doc.reset();
  q.finished();
}

std::string itemKind(const BulkItem& item) {
  return text::format("item %v (%s): %s", item.status, reasonPhrase(item.status), item.errorType);
}

// How a whole request failed: its stable kind and the error in full.
struct Failure {
  std::string kind;
  Error err;
};

// Nothing when the answer's items can be read into items.
Failure requestFailure(const HttpResult& r, size_t n, std::vector<BulkItem>& items) {
  if (r.err) return {r.err.msg, r.err};
  if (r.status < 200 || r.status > 299)
    return {text::format("elasticsearch: Error %v (%s)", r.status, reasonPhrase(r.status)),
            statusError(r.status, r.body)};
  if (Error err = readBulkAnswer(r.body, n, items)) return {"undecodable bulk answer", err};
  return {};
}

// Applies one answer to batch: completes what is done and keeps, in order,
// what is to be sent again. Returns how many were completed.
size_t apply(BulkShared& s, const HttpResult& r, Batch& batch, std::vector<BulkItem>& items) {
  if (Failure f = requestFailure(r, batch.size(), items); f.err) {
    s.failures.failed(f.kind, f.err.msg, decideRequest(r.status).error, batch.size());
    return 0;
  }
  size_t kept = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    const BulkItem& item = items[i];
    const Decision d = decideItem(item.status);
    std::unique_ptr<LogData>& doc = batch[i];
    switch (d.action) {
      case Action::Done:
        Log.Debugf("Indexed %s %v to index %s, type %s\n", doc->Topic, doc->Id, doc->Topic, item.type);
        complete(s.queue, doc, {Outcome::Kind::Indexed, int(item.status), "", ""});
        break;
      case Action::DeadLetter:
        complete(s.queue, doc, {Outcome::Kind::DeadLetter, int(item.status), item.errorType, item.errorReason});
        break;
      case Action::Retry:
        s.failures.failed(itemKind(item), item.errorReason, d.error, 1);
        batch[kept++] = std::move(doc);
        break;
    }
  }
  const size_t done = batch.size() - kept;
  batch.resize(kept);
  return done;
}

}  // namespace

void bulkWorker(BulkShared& s, Draw draw) {
  HttpConn conn;
  Backoff backoff(std::move(draw));
  Batch batch;
  std::vector<BulkItem> items;
  std::string body;
  const Delivery& d = s.delivery;
  while (!s.stop.stopped()) {
    s.queue.takeBatch(batch, size_t(d.bulkDocs), size_t(d.bulkBytes), kIdle, d.linger, estimateBulkItem);
    while (!batch.empty()) {
      body.clear();
      for (const auto& doc : batch) appendBulkItem(body, *doc);
      HttpResult r = s.client.bulk(conn, body, d.requestLimit);
      if (apply(s, r, batch, items) > 0) {
        backoff.reset();
        s.failures.progressed();
      } else {
        s.failures.blocked();
      }
      if (!batch.empty() && s.stop.waitFor(backoff.next())) {
        for (auto& doc : batch) {
          doc.reset();
          s.queue.finished();
        }
        batch.clear();
      }
    }
  }
}

}  // namespace es
