#pragma once

#include <string>

#include "cmd/veldrin/conf/config.h"

namespace starting {

// The info entry of a start: the version, the configuration file and what
// it sets the service to do, on one line; the Elasticsearch password
// masked.
std::string text(const std::string& configPath, const conf::AppConf& c);

}  // namespace starting
