#include "pkgs/es/pipeline.h"

#include "pkgs/logger/logger.h"
#include "pkgs/text/format.h"

namespace es {

using logger::Log;

error::Error Pipeline::start(const std::string& address, int64_t maxChanSize, int64_t nums,
                             std::unique_ptr<Pipeline>& out, Timing timing, Delivery delivery, const TlsFiles& tls,
                             int64_t maxChanBytes, const Credentials& credentials) {
  // Rejected before any request: a negative capacity means nothing, and
  // without a worker the queue fills and intake stalls for good.
  if (maxChanSize < 0)
    return error::Error(text::format("invalid es setting max_chan_size %v: must be 0 or more", maxChanSize));
  if (nums < 1) return error::Error(text::format("invalid es setting nums %v: must be 1 or more", nums));
  if (maxChanBytes < 1)
    return error::Error(text::format("invalid es setting max_chan_bytes %v: must be 1 or more", maxChanBytes));
  if (delivery.mode == DeliveryMode::AtLeastOnce && (delivery.bulkDocs < 1 || delivery.bulkBytes < 1))
    return error::Error(text::format("invalid delivery settings bulk_docs %v, bulk_bytes %v: must be 1 or more",
                                     delivery.bulkDocs, delivery.bulkBytes));

  std::vector<std::string> nodes;
  if (error::Error err = splitAddress(address, nodes)) return err;
  for (std::string& n : nodes) n = withScheme(n);

  if (error::Error err = checkTlsFiles(tls)) return err;
  if (!tls.verify) Log.Warning("es: tls_verify is false: the node's certificate and host name are not verified");

  initCurl();
  std::unique_ptr<Pipeline> p(new Pipeline());
  if (error::Error err = Client::create(nodes, p->client_, timing, tls, credentials)) return err;
  for (const std::string& missed : p->client_->startupMisses()) Log.Warning(missed);
  p->client_->compressBodies(delivery.gzip);
  Log.Info("connect to es success");

  p->queue_ = std::make_unique<Queue>(static_cast<size_t>(maxChanSize), static_cast<size_t>(maxChanBytes));
  if (error::Error err = Workers::start(*p->client_, *p->queue_, nums, p->workers_, delivery)) {
    // The process ends after a failed start: the client's health check,
    // which may be in a request, is not waited for.
    (void)p->client_.release();
    return err;
  }
  out = std::move(p);
  return {};
}

}  // namespace es
