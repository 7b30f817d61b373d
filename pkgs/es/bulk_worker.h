#pragma once

#include "pkgs/es/backoff.h"
#include "pkgs/es/client.h"
#include "pkgs/es/delivery.h"
#include "pkgs/es/failure_log.h"
#include "pkgs/es/queue.h"
#include "pkgs/threads/one_shot.h"

namespace es {

// What the bulk workers of one pool share.
struct BulkShared {
  Client& client;
  Queue& queue;
  const Delivery& delivery;
  FailureLog& failures;
  threads::OneShot& stop;  // cuts back-offs short
};

// One bulk worker, on its own thread until stop is set: takes a batch,
// sends it as one _bulk request and tells each document's completion what
// became of it: indexed (or there before) and dead letters at once; the
// rest is sent again, alone, after a back-off drawn with draw, without
// limit. A batch the node finds too large (413) is sent in halves, and
// halves of those, down to single documents, which are then dead letters.
// Holds one batch at a time. Documents still undone at the stop are
// dropped untold: the process is ending, and intake redelivers them.
void bulkWorker(BulkShared& shared, Draw draw);

}  // namespace es
