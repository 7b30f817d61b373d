/*
 * Finds the service's metrics port in its log and fetches that endpoint from a background thread.
 * The thread makes, uses and frees its own curl handle, and shares just the two counters with the
 * owner. Destroying the Scraper asks the thread to stop and waits for it.
 */
#include "bench/scraper.h"

#include <curl/curl.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

namespace bench {
namespace {

// Reporting the full size tells curl that the data was taken; a smaller number would abort the
// transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int announcedMetricsPort(const std::string& logPath, std::chrono::milliseconds limit) {
  const std::string mark = "metrics endpoint listening on port ";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    if (size_t at = s.find(mark); at != std::string::npos) return std::atoi(s.c_str() + at + mark.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// On the scraper's thread.
Scraper::Scraper(int port, std::chrono::milliseconds period)
    : thread_([this, port, period](std::stop_token stop) {
        CURL* h = curl_easy_init();
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
        std::mutex mu;
        std::condition_variable_any cv;
        while (!stop.stop_requested()) {
          long status = 0;
          // status stays 0 when the transfer fails, so a refused connection or a timeout counts as
          // failed.
          if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
          (status == 200 ? ok_ : failed_)++;
          std::unique_lock lock(mu);
          // The predicate is always false, so the wait ends when the period is over or a stop is
          // requested. The destructor thus waits for a scrape under way, not for the rest of the
          // period.
          cv.wait_for(lock, stop, period, [] { return false; });
        }
        curl_easy_cleanup(h);
      }) {}

Scraper::~Scraper() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace bench
