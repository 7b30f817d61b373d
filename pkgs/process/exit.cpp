#include "pkgs/process/exit.h"

#include <unistd.h>

namespace process {

void exit(int status) { _exit(status); }

}  // namespace process
