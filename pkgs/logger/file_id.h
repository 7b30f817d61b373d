#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace logger {

// A file as the kernel knows it: the same whatever path, link or hard
// link led to it, and different for a new file made at the same path.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

// The file open at fd; none when fd cannot be asked.
inline std::optional<FileId> fileIdOf(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Whether two outputs write into one file; an output that cannot be asked
// is taken for a file of its own.
inline bool sameFile(const std::optional<FileId>& a, const std::optional<FileId>& b) { return a && b && *a == *b; }

}  // namespace logger
