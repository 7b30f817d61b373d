#pragma once

// The stand-in checks index names by the service's own rules.

#include "pkgs/es/index_name.h"

namespace tools {

using es::indexNameProblem;
using es::invalidIndexReason;

}  // namespace tools
