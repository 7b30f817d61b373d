#pragma once

// How the main output keeps writing to a file that has a name after the
// rotating writer moved the link onto its path or purged files.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkgs/error/error.h"
#include "pkgs/files/fd.h"
#include "pkgs/logger/file_id.h"

namespace logger {

enum class Follow {
  Stay,            // the path still names the open file
  Reopen,          // the path names another file, or nothing
  ReopenAndCarry,  // the path names another file, and the lines written into the open file would be lost with it
};

// open: the output's file and its link count now; named: the file the path
// names now, none when it names nothing; openedByName: the output was a
// regular file at the path itself when it was opened, not a link's target.
// Only such a file loses its lines when another file takes its name: a
// link's target keeps its own name, and a purged or removed one was meant
// to go.
Follow follow(FileId open, nlink_t links, std::optional<FileId> named, bool openedByName);

// The main output's file at path: for writing only, every write appended,
// created 0666 before the umask when missing (through a link, its target).
files::Fd openLogFile(const std::string& path);

// Appends the last n of the size bytes of the file open at from (for
// writing only) to to, for a file about to be closed without a name.
error::Error copyTail(int from, off_t size, uint64_t n, int to, std::string_view toName);

}  // namespace logger
