#include "pkgs/text/format.h"

#include <gtest/gtest.h>

TEST(Format, Verbs) {
  EXPECT_EQ(text::format("init ES client failed,err:%v\n", error::Error("boom")), "init ES client failed,err:boom\n");
  EXPECT_EQ(text::format("Error %d (%s): %s", 404, "Not Found", "x"), "Error 404 (Not Found): x");
  EXPECT_EQ(text::format("100%% %v", std::string("done")), "100% done");
  EXPECT_EQ(text::format("%v and %v", 1), "1 and %!v(MISSING)");
  EXPECT_EQ(text::format("%v", 1, "x"), "1%!(EXTRA x)");
  EXPECT_EQ(text::format("trailing %"), "trailing %");
  EXPECT_EQ(text::str(int64_t{-7}), "-7");
}
