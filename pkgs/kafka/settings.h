#pragma once

// The group client's librdkafka properties.

#include <string>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/kafka/group.h"
#include "pkgs/kafka/handles.h"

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
