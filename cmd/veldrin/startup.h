#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace startup {

// max_age days as a duration, saturating where days × 24 h does not fit.
std::chrono::nanoseconds maxAge(int64_t days);

// The warning for a configuration file whose mode lets others than its
// owner and group read it, or anyone but its owner change it; empty when
// the mode is safe. The file may hold the Elasticsearch password.
std::string exposedConfigWarning(const std::string& path, mode_t mode);

// Whether either peer is reached over TLS, by each client's own rule: an
// https Elasticsearch address or a Kafka security protocol with TLS in it.
bool usesTls(std::string_view esAddress, std::string_view kafkaProtocol);

}  // namespace startup
