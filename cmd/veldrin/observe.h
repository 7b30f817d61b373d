#pragma once

// The metrics endpoint's start-up wiring and the delivery account.

#include <cstddef>
#include <memory>
#include <string>

#include "pkgs/error/error.h"
#include "pkgs/es/pipeline.h"
#include "pkgs/metrics/registry.h"
#include "pkgs/metrics/server.h"

namespace observe {

// On the main thread, before Kafka is contacted: serves the registry on
// listen.
error::Error startEndpoint(const std::string& listen, std::unique_ptr<metrics::Server>& out);

// The Elasticsearch client's checks: with an endpoint, whose /readyz
// waits for a node that was down, such a node is checked again every few
// seconds rather than at the next regular check.
es::Timing esTiming(bool endpoint);

// On the main thread, once delivery has started: the gauges of its queue
// and client, which must outlive the registry's readings (the service
// never lets the pipeline go).
void watchDelivery(es::Pipeline& pipeline);

// The account entry of an orderly stop: totals since start, and the
// documents left undelivered.
std::string accountText(const metrics::Totals& t, size_t left);

}  // namespace observe
