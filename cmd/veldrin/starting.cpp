/*
 * Builds the one-line start entry from the loaded configuration, passing the Elasticsearch address
 * through es::shownAddress so that its password stays out of the log.
 */
#include "cmd/veldrin/starting.h"

#include "cmd/veldrin/cli.h"
#include "pkgs/es/url.h"

namespace starting {
namespace {

// An empty setting shows as such instead of vanishing between two words.
std::string shown(const std::string& value) { return value.empty() ? "\"\"" : value; }

}  // namespace

std::string text(const std::string& configPath, const conf::AppConf& c) {
  const bool atLeastOnce = c.Delivery.mode() == es::DeliveryMode::AtLeastOnce;
  // An empty group prints as group "", while an empty metrics address prints as none, since it
  // means no endpoint.
  return "veldrin " + std::string(cli::version()) + " starting: config " + configPath + "; kafka " +
         shown(c.Kafka.Address) + " topics " + shown(c.Kafka.Topic) + " group " + shown(c.Kafka.Group) + "; es " +
         es::shownAddress(c.Es.Address) + "; delivery " + (atLeastOnce ? "at-least-once" : "best-effort") +
         "; metrics " + (c.Metrics.Listen.empty() ? "none" : c.Metrics.Listen);
}

}  // namespace starting
