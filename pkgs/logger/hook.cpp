/*
 * Formats each routed entry into a reused buffer, passes it to its level's writer and remembers
 * the file that took it for lastFile().
 */
#include "pkgs/logger/hook.h"

namespace logger {

error::Error LevelHook::fire(const Entry& e) {
  Writer* w = writers_[static_cast<size_t>(e.level)].get();
  if (!w) return {};
  threads::MutexLock lock(mu_);
  // Cleared before the write, so that a failed one does not leave an earlier entry's file behind.
  last_.reset();
  line_.clear();
  appendJSON(line_, e, Timestamp::DateTime);
  WriteResult r = w->write(line_);
  if (!r.err) last_ = r.into;
  return r.err;
}

std::optional<FileId> LevelHook::lastFile() {
  threads::MutexLock lock(mu_);
  return last_;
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
