#pragma once

// What the tests running the Elasticsearch client against the stand-in share.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "pkgs/es/client.h"

// Limits a check that is meant to pass never reaches, however slow a busy
// machine makes the first answer.
inline es::Timing generousTiming() {
  using namespace std::chrono_literals;
  es::Timing t;
  t.startupTotal = t.startupLimit = t.initialLimit = t.healthLimit = 60s;
  t.startupPause = 50ms;
  t.healthEvery = 60s;
  return t;
}

// Short limits so that checks meant to fail end in a fraction of a second;
// limit bounds each attempt (a TLS handshake needs more than a plain connect).
inline es::Timing failFastTiming(std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  es::Timing t;
  t.startupTotal = 300ms;
  t.startupLimit = t.initialLimit = t.healthLimit = limit;
  t.startupPause = 50ms;
  t.healthEvery = 60s;
  return t;
}

// A client of the node at url that passed its checks; throws (failing the
// test) with the check's error when it did not, so no caller holds a null.
inline std::unique_ptr<es::Client> connect(const std::string& url, const es::TlsFiles& tls = {}) {
  std::unique_ptr<es::Client> c;
  if (error::Error err = es::Client::create(url, c, generousTiming(), tls)) throw std::runtime_error(err.msg);
  return c;
}
