#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "pkgs/error/error.h"
#include "pkgs/logger/entry.h"
#include "pkgs/logger/writer.h"
#include "pkgs/threads/mutex.h"

namespace logger {

// Called by the logger, under the logger's lock, for each entry of a level
// the hook was registered for.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual error::Error fire(const Entry& e) = 0;
  // Whether fire writes entries of level l anywhere.
  virtual bool routes(Level) const { return true; }
  // Passed on to the hook's writers, under the logger's lock.
  virtual void keepNamed(Reopen) {}
  // Right after a fire that took an entry of a level it routes, under the
  // same hold of the logger's lock: the file it wrote the entry into, when
  // it knows one.
  virtual std::optional<FileId> lastFile() { return std::nullopt; }
};

using WriterMap = std::array<std::shared_ptr<Writer>, kLevelCount>;

// Copies the entries of the mapped levels, as JSON lines with the
// date-time stamp, to their writer. Levels without a writer are skipped.
class LevelHook final : public Hook {
 public:
  explicit LevelHook(WriterMap writers) : writers_(std::move(writers)) {}

  // Lock order: logger, then this hook's mutex, then the writer's own.
  error::Error fire(const Entry& e) override;
  bool routes(Level l) const override { return writers_[static_cast<size_t>(l)] != nullptr; }
  // Each writer once, however many levels share it.
  void keepNamed(Reopen how) override;
  std::optional<FileId> lastFile() override EXCLUDES(mu_);

 private:
  WriterMap writers_;
  threads::Mutex mu_;
  std::string line_ GUARDED_BY(mu_);  // reused buffer
  std::optional<FileId> last_ GUARDED_BY(mu_);
};

}  // namespace logger
