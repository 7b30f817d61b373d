#pragma once

// A Prometheus stand-in for the metrics runs: scrapes the service's
// /metrics once a period on a thread of its own while it lives.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace bench {

// The port the service announced in its log at logPath, waiting up to
// limit; 0 when it did not.
int announcedMetricsPort(const std::string& logPath, std::chrono::milliseconds limit);

class Scraper {
 public:
  Scraper(int port, std::chrono::milliseconds period);
  ~Scraper();  // stops and joins
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  // Scrapes that got a 200, and those that did not.
  uint64_t ok() const { return ok_; }
  uint64_t failed() const { return failed_; }

 private:
  std::jthread thread_;
  std::atomic<uint64_t> ok_{0}, failed_{0};
};

}  // namespace bench
