#include "pkgs/es/bulk_worker.h"

#include <algorithm>
#include <vector>

#include "pkgs/es/bulk_answer.h"
#include "pkgs/es/document.h"
#include "pkgs/es/index_name.h"
#include "pkgs/es/outcome.h"
#include "pkgs/es/status.h"
#include "pkgs/metrics/registry.h"
#include "pkgs/text/format.h"

namespace es {
namespace {

using Batch = std::vector<std::unique_ptr<LogData>>;

// The idle worker's look at its stop.
constexpr std::chrono::seconds kIdle{1};

// The completions told in one pass over an answer, each once, so that
// each settles once after it.
class Settling {
 public:
  void add(const std::shared_ptr<Completion>& c) {
    if (std::find(told_.begin(), told_.end(), c) == told_.end()) told_.push_back(c);
  }
  void settle() {
    for (const auto& c : told_) c->settle();
    told_.clear();
  }

 private:
  std::vector<std::shared_ptr<Completion>> told_;  // a claim's, few
};

void complete(Queue& q, Settling& settling, std::unique_ptr<LogData>& doc, DeliveryReport o) {
  o.doc = doc.get();
  if (doc->Done.to) {
    doc->Done.to->doneInRun(doc->Done.token, o);
    settling.add(doc->Done.to);
  }
  q.finished(*doc);
  doc.reset();
}

std::string itemKind(const BulkItem& item) {
  return text::format("item %v (%s): %s", item.status, reasonPhrase(item.status), item.errorType);
}

// How a whole request failed: its stable kind and the error in full.
struct RequestFailure {
  std::string kind;
  error::Error err;
};

// Nothing when the answer's items can be read into items. An answer that
// cannot be read is named with its status and size: whether the node or
// something between sent it is for the operator to tell.
RequestFailure requestFailure(const HttpResult& r, size_t n, std::vector<BulkItem>& items) {
  if (r.err) return {r.err.msg, r.err};
  if (r.status < 200 || r.status > 299)
    return {text::format("elasticsearch: Error %v (%s)", r.status, reasonPhrase(r.status)),
            statusError(r.status, r.body)};
  if (r.cut())
    return {"bulk answer too large to read",
            error::Error(text::format("a %v answer of %v bytes, over the %v bytes read for %v documents", r.status,
                                      r.bodyBytes, r.body.size(), n))};
  if (error::Error err = readBulkAnswer(r.body, n, items))
    return {"undecodable bulk answer",
            error::Error(text::format("a %v answer of %v bytes: %v", r.status, r.bodyBytes, err))};
  return {};
}

// What one answer did to the documents it was for.
struct Applied {
  size_t done = 0;      // completed
  bool retry = false;   // some are to be sent again after a back-off
  bool split = false;   // too large: the part is halved, no back-off
};

// Applies one answer to the first n documents of batch (the part that was
// sent, in bodyBytes): completes what is done and keeps, in order, what is
// to be sent again, ahead of the documents not sent yet.
Applied apply(BulkShared& s, Settling& settling, const HttpResult& r, Batch& batch, size_t n, size_t bodyBytes,
              std::vector<BulkItem>& items) {
  if (RequestFailure f = requestFailure(r, n, items); f.err) {
    const Decision d = decideRequest(r.status, n);
    if (d.action != Action::DeadLetter) {
      s.failures.failed(f.kind, f.err.msg, d.error, n);
      if (d.action == Action::Retry) {
        const metrics::RetryReason why = metrics::retryReason(r.err ? 0 : r.status, !r.err);
        for (size_t i = 0; i < n; ++i) metrics::retried(batch[i]->Counters, why);
      }
      return {0, d.action != Action::Split, d.action == Action::Split};
    }
    // Told as every dead letter is, by its completion.
    const TooLarge why = tooLarge(r.body, bodyBytes);
    complete(s.queue, settling, batch[0], {DeliveryReport::Kind::DeadLetter, int(r.status), why.type, why.reason});
    batch.erase(batch.begin());
    return {1, false, false};
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const BulkItem& item = items[i];
    const Decision d = decideItem(item.status);
    std::unique_ptr<LogData>& doc = batch[i];
    switch (d.action) {
      case Action::Done:
        logIndexed(doc->Topic, doc->Id, indexOf(*doc), item.type);
        metrics::counted(doc->Counters, item.status == 409 ? metrics::Fate::Conflict : metrics::Fate::Indexed);
        complete(s.queue, settling, doc, {DeliveryReport::Kind::Indexed, int(item.status), "", ""});
        break;
      case Action::DeadLetter:
      case Action::Split:  // no item is split; a single one that cannot pass is a dead letter
        complete(s.queue, settling, doc,
                 {DeliveryReport::Kind::DeadLetter, int(item.status), item.errorType, item.errorReason});
        break;
      case Action::Retry:
        s.failures.failed(itemKind(item), item.errorReason, d.error, 1);
        metrics::retried(doc->Counters, metrics::retryReason(item.status, false));
        batch[kept++] = std::move(doc);
        break;
    }
  }
  batch.erase(batch.begin() + ptrdiff_t(kept), batch.begin() + ptrdiff_t(n));
  return {n - kept, kept > 0, false};
}

// Completes, as the items a node refuses (400), the documents of batch
// whose index name it would refuse, without sending them; keeps the rest
// in order.
void refuseInvalidIndexes(Queue& q, Settling& settling, Batch& batch) {
  size_t kept = 0;
  for (std::unique_ptr<LogData>& doc : batch) {
    if (std::string_view problem = indexProblem(*doc); !problem.empty()) {
      complete(q, settling, doc,
               {DeliveryReport::Kind::DeadLetter, 400, "invalid_index_name_exception",
                invalidIndexReason(indexOf(*doc), problem)});
      continue;
    }
    batch[kept++] = std::move(doc);
  }
  batch.resize(kept);
}

}  // namespace

void bulkWorker(BulkShared& s, Draw draw) {
  metrics::Beat& beat = metrics::registry().addWorker();
  metrics::Lifetime life(beat);
  HttpConn conn;
  Backoff backoff(std::move(draw));
  Batch batch;
  Settling settling;
  std::vector<BulkItem> items;
  const Delivery& d = s.delivery;
  // Room for a full body from the start: grown by doubling instead, it is
  // copied and its fresh pages touched again at each step. Pages never
  // written are never resident.
  std::string body;
  body.reserve(size_t(d.bulkBytes) + size_t(d.bulkBytes) / 8);
  const std::string query = pipelineQuery(d.pipeline);
  while (!s.stop.isSet()) {
    s.queue.takeBatch(batch, size_t(d.bulkDocs), size_t(d.bulkBytes), kIdle, d.linger, estimateBulkItem);
    refuseInvalidIndexes(s.queue, settling, batch);
    settling.settle();
    // Documents per request: the whole batch until a node finds it too large.
    size_t part = batch.size();
    while (!batch.empty()) {
      const size_t n = std::min(part, batch.size());
      body.clear();
      for (size_t i = 0; i < n; ++i) appendBulkItem(body, *batch[i]);
      HttpResult r;
      {
        metrics::Step step(beat, "a bulk request", d.requestLimit);
        r = s.client.bulk(conn, body, d.requestLimit, bulkAnswerLimit(n, body.size()), query);
      }
      const Applied a = apply(s, settling, r, batch, n, body.size(), items);
      settling.settle();
      if (a.split) {
        part = (n + 1) / 2;
        continue;
      }
      if (a.done > 0) {
        backoff.reset();
        s.failures.progressed();
      } else {
        s.failures.blocked();
      }
      deliveryProgress(a.done > 0);
      if (!a.retry) continue;
      const auto pause = backoff.next();
      metrics::Step step(beat, "a back-off", pause);
      if (s.stop.waitFor(pause)) {
        for (auto& doc : batch) {
          s.queue.finished(*doc);
          doc.reset();
        }
        batch.clear();
      }
    }
  }
}

}  // namespace es
