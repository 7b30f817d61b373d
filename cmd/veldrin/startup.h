#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace startup {

// max_age days as a duration, saturating where days × 24 h does not fit.
std::chrono::nanoseconds maxAge(int64_t days);

// Whether either peer is reached over TLS: an https Elasticsearch address
// (any letter case) or a Kafka security protocol with TLS in it.
bool usesTls(std::string_view esAddress, std::string_view kafkaProtocol);

}  // namespace startup
