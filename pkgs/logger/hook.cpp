#include "pkgs/logger/hook.h"

namespace logger {

Error LevelHook::fire(const Entry& e) {
  Writer* w = writers_[static_cast<size_t>(e.level)].get();
  if (!w) return {};
  std::lock_guard lock(mu_);
  line_.clear();
  appendJSON(line_, e, Timestamp::DateTime);
  return w->write(line_).err;
}

}  // namespace logger
