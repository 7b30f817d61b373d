#pragma once

#include <atomic>

#include "pkgs/es/client.h"
#include "pkgs/es/queue.h"

namespace es {

// One index worker of the default mode: takes documents from q and indexes
// each into the index named by its topic, logging the outcome, until stop
// is set.
void sendToEs(Client& c, Queue& q, const std::atomic<bool>& stop);

}  // namespace es
