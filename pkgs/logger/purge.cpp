/*
 * Finds rotated files by wildcard, picks the expired ones and unlinks them. The rotating writer
 * calls listPurgeCandidates first, hands the list to expiredPaths with a cutoff of now less the
 * retention, and runs removePaths on the outcome in a separate thread. Only the listing and the
 * removal touch the file system; the selection depends on its arguments alone.
 */
#include "pkgs/logger/purge.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace logger {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TimePoint modTime(const struct stat& st) {
  using namespace std::chrono;
  auto since = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  return TimePoint(duration_cast<system_clock::duration>(since));
}

// Frees the matches on every way out of listPurgeCandidates.
struct GlobResult {
  glob_t g{};
  ~GlobResult() { globfree(&g); }
};

}  // namespace

std::chrono::nanoseconds retention(std::chrono::nanoseconds maxAge) {
  if (maxAge <= std::chrono::nanoseconds::zero()) return std::chrono::hours(24 * 7);
  return maxAge;
}

std::vector<std::string> expiredPaths(const std::vector<PurgeCandidate>& candidates,
                                      TimePoint cutoff) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    // A rotation makes its lock file and temporary link under these suffixes, and the wildcard
    // matches them too when the pattern ends in a conversion.
    if (endsWith(c.path, "_lock") || endsWith(c.path, "_symlink")) continue;
    if (!c.statOk || c.mtime > cutoff) continue;
    out.push_back(c.path);
  }
  return out;
}

error::Error listPurgeCandidates(const std::string& wildcard, std::vector<PurgeCandidate>& out) {
  out.clear();
  GlobResult r;
  // GLOB_PERIOD: "*" also stands for a leading "." of a name.
  int rc = glob(wildcard.c_str(), GLOB_PERIOD, nullptr, &r.g);
  if (rc == GLOB_NOMATCH) return error::Error();
  if (rc == GLOB_NOSPACE) return error::Error("glob " + wildcard + ": out of memory");
  if (rc != 0) return error::Error("glob " + wildcard + ": read error");
  for (size_t i = 0; i < r.g.gl_pathc; ++i) {
    PurgeCandidate c;
    c.path = r.g.gl_pathv[i];
    struct stat lst {}, st {};
    // A link whose target is gone passes lstat but fails stat, so expiredPaths leaves it alone.
    c.statOk = lstat(c.path.c_str(), &lst) == 0 && stat(c.path.c_str(), &st) == 0;
    if (c.statOk) c.mtime = modTime(st);
    out.push_back(std::move(c));
  }
  return error::Error();
}

void removePaths(const std::vector<std::string>& paths) {
  for (const auto& p : paths) unlink(p.c_str());
}

}  // namespace logger
