#pragma once

// The group client's librdkafka properties.

#include <string>
#include <vector>

#include "cmd/veldrin/kafka/group.h"
#include "cmd/veldrin/kafka/handles.h"
#include "pkgs/error/error.h"

namespace kafka {

struct Setting {
  std::string name;
  std::string value;
};

// Every property the client sets, in the order it sets them.
std::vector<Setting> groupSettings(const std::vector<std::string>& brokers, const std::string& group,
                                   const Config& config);

// A configuration holding settings; the error names a property librdkafka
// refused.
Error makeConf(const std::vector<Setting>& settings, ConfPtr& out);

}  // namespace kafka
