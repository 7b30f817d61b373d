#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "pkgs/es/client.h"
#include "pkgs/es/queue.h"

namespace es {

// One index worker of the default mode: takes documents from q and indexes
// each into its index (its topic, or [es] index's name), logging the
// outcome; a name Elasticsearch would refuse is refused here, as it would, until stop
// is set. Each request names the ingest pipeline when there is one and
// lasts at most limit.
void sendToEs(Client& c, Queue& q, const std::atomic<bool>& stop, const std::string& pipeline,
              std::chrono::milliseconds limit);

}  // namespace es
