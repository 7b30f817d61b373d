#pragma once

#include <atomic>
#include <string>

#include "pkgs/es/client.h"
#include "pkgs/es/queue.h"

namespace es {

// One index worker of the default mode: takes documents from q and indexes
// each into the index named by its topic, logging the outcome, until stop
// is set. Each request names the ingest pipeline when there is one.
void sendToEs(Client& c, Queue& q, const std::atomic<bool>& stop, const std::string& pipeline);

}  // namespace es
