/*
 * Checks joining, cleaning and cutting of paths against tables of literal strings; nothing on disk
 * is set up for them.
 */
#include "pkgs/paths/paths.h"

#include <gtest/gtest.h>

// A name with a leading slash still lands below the directory. ".." at the root is dropped, while
// ".." leading a relative path stays: "../../a/.." gives "../..".
TEST(Paths, JoinAndClean) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/var/log/svc/", "svc.log", "/var/log/svc/svc.log"},
      {"", "svc.log", "svc.log"},
      {"/var/log", "", "/var/log"},
      {"logs", "/svc.log", "logs/svc.log"},
      {"./a/../b", "x.log", "b/x.log"},
      {"/..", "x.log", "/x.log"},
      {"../logs", "x.log", "../logs/x.log"},
      {".", "", "."},
      {"", "", ""},
      {"a//b/./c/", "", "a/b/c"},
      {"../../a/..", "", "../.."},
      {"a/..", "", "."},
      {"/", "", "/"},
      {"//", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::join(c.dir, c.name), c.want) << "'" << c.dir << "' + '" << c.name << "'";
  }
}

TEST(Paths, DirWithSlash) {
  EXPECT_EQ(paths::dirWithSlash("/srv/logs/svc.log"), "/srv/logs/");
  EXPECT_EQ(paths::dirWithSlash("/svc.log"), "/");
  EXPECT_EQ(paths::dirWithSlash("svc.log"), "");
}
