#include "pkgs/es/gzip.h"

#include <zlib.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The bytes inflated as one gzip member; fails the test when they are not
// exactly that.
std::string inflateOneMember(std::string_view gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = uInt(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << zs.msg;
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the member";
  inflateEnd(&zs);
  return out;
}

std::string noise(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// One compressor for a run of bodies, large and small, as a worker's
// connection uses it: each comes back whole, and nothing of the one before
// (its length, its bytes) leaks into the next.
TEST(EsGzip, RoundTripsEveryBodyOfARun) {
  std::string logLine = R"({"topic":"web","message":"GET /index.html 200 1532 \"Mozilla/5.0\""})";
  std::string bulk;
  for (int i = 0; i < 2000; ++i) bulk += "{\"create\":{\"_index\":\"web\"}}\n" + logLine + "\n";
  const std::vector<std::string> bodies = {logLine, bulk, "", noise(300000), "{}", logLine + "x", bulk};
  for (int level : {1, 6}) {
    es::Gzip gz(level);
    for (const std::string& body : bodies) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << body.size() << " bytes");
      std::string_view out;
      ASSERT_FALSE(gz.compress(body, out));
      EXPECT_EQ(inflateOneMember(out), body);
      // Log text shrinks; random bytes grow by no more than the framing
      // of stored blocks.
      if (body.size() > 1000 && body[0] == '{') {
        EXPECT_LT(out.size(), body.size() / 5);
      }
      EXPECT_LE(out.size(), body.size() + body.size() / 1000 + 64);
    }
  }
}

TEST(EsGzip, TheHigherLevelIsAtLeastAsSmall) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += R"({"level":"info","msg":"request served","ms":)" + std::to_string(i % 97) + "}\n";
  std::string_view fast, small;
  es::Gzip one(1), six(6);
  ASSERT_FALSE(one.compress(text, fast));
  ASSERT_FALSE(six.compress(text, small));
  EXPECT_LE(small.size(), fast.size());
  EXPECT_EQ(inflateOneMember(fast), inflateOneMember(small));
}

}  // namespace
