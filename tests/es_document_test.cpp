#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkgs/es/document.h"
#include "tests/support/zone.h"

using es::LogData;

TEST(LogDocument, ExactForm) {
  ZoneScope zone("UTC0");
  struct Case {
    LogData doc;
    std::string want;
  } cases[] = {
      {{"web", "", 0, unixTime(1700000000), "", "", "", "", {}},
       R"({"topic":"web","data":"","is_analysis":0,"create_time":"2023-11-14T22:13:20Z","ai_tips":"","msg_id":"","msg":""})"},
      {{"app", "<a>&\b\f\x7f", 0, unixTime(1700000000, 500000000), "", "k\xff", "m\n", "", {}},
       R"({"topic":"app","data":"\u003ca\u003e\u0026\u0008\u000c)"
       "\x7f"
       R"(","is_analysis":0,"create_time":"2023-11-14T22:13:20.5Z","ai_tips":"","msg_id":"k\ufffd","msg":"m\n"})"},
      {{"t", "\u4e2d", -12, unixTime(1700000000, 123000), "tip", "", "", "", {}},
       "{\"topic\":\"t\",\"data\":\"\u4e2d\",\"is_analysis\":-12,\"create_time\":\"2023-11-14T22:13:20.000123Z\","
       "\"ai_tips\":\"tip\",\"msg_id\":\"\",\"msg\":\"\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(es::toJSON(c.doc), c.want);
}

TEST(LogDocument, ZoneEastOfUtcKeepsLocalTime) {
  ZoneScope zone("CST-8");
  LogData d{"web", "x", 0, unixTime(1700000000, 120000000), "", "", "", "", {}};
  auto parsed = nlohmann::json::parse(es::toJSON(d));
  EXPECT_EQ(parsed["create_time"], "2023-11-15T06:13:20.12+08:00");
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 7u);
}
