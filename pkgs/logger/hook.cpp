#include "pkgs/logger/hook.h"

namespace logger {

error::Error LevelHook::fire(const Entry& e) {
  Writer* w = writers_[static_cast<size_t>(e.level)].get();
  if (!w) return {};
  threads::MutexLock lock(mu_);
  line_.clear();
  appendJSON(line_, e, Timestamp::DateTime);
  return w->write(line_).err;
}

void LevelHook::keepNamed(Reopen how) {
  for (size_t i = 0; i < writers_.size(); ++i) {
    Writer* w = writers_[i].get();
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = writers_[j].get() == w;
    if (w && !seen) w->keepNamed(how);
  }
}

}  // namespace logger
