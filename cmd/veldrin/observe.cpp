/*
 * Connects the metrics registry to its readers and its sources. The endpoint's route answers from
 * the registry, while watchDelivery gives it callbacks that query the live queue and client at
 * each reading, so no copy can go stale.
 */
#include "cmd/veldrin/observe.h"

#include "pkgs/es/url.h"
#include "pkgs/metrics/routes.h"
#include "pkgs/text/format.h"

namespace observe {

using metrics::Fate;

error::Error startEndpoint(const std::string& listen, std::unique_ptr<metrics::Server>& out) {
  // Shared by the route, which the server keeps until it goes.
  auto routes = std::make_shared<metrics::Routes>(metrics::registry());
  // The lambda's own shared_ptr keeps the routes alive after this function returns.
  return metrics::Server::start(listen, [routes](std::string_view path) { return (*routes)(path); }, out);
}

es::Timing esTiming(bool endpoint) {
  es::Timing t;
  if (endpoint) t.recheckEvery = std::chrono::seconds(5);
  return t;
}

void watchDelivery(es::Pipeline& pipeline) {
  metrics::Registry& r = metrics::registry();
  es::Queue& queue = pipeline.queue();
  es::Client& client = pipeline.client();
  r.setQueue([&queue] { return queue.size(); }, queue.capacity());
  // Bytes are held from the put until the worker is done with the document.
  r.setIdle([&queue] { return queue.bytes() == 0; });
  // The index pairs each node's address with its state; the address is redacted before it enters
  // the registry.
  r.setNodes([&client] {
    std::vector<metrics::NodeState> out;
    for (size_t i = 0; i < client.nodes().size(); ++i)
      out.push_back({es::redact(client.nodes()[i].url), client.up(i)});
    return out;
  });
}

// What is left is passed in separately, as the totals count only fates already decided.
std::string accountText(const metrics::Totals& t, size_t left) {
  return text::format(
      "delivery account: consumed %v, indexed %v, conflicts %v, failed %v, dead-lettered %v, skipped %v, left %v",
      t.consumed, t.of(Fate::Indexed), t.of(Fate::Conflict), t.of(Fate::Failed), t.of(Fate::DeadLettered),
      t.of(Fate::Skipped), left);
}

}  // namespace observe
