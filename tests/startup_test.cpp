#include "cmd/veldrin/startup.h"

#include <gtest/gtest.h>

TEST(Startup, UsesTls) {
  struct Case {
    const char* es;
    const char* kafka;
    bool want;
  } cases[] = {
      {"http://es:9200", "", false},         {"es:9200", "plaintext", false},
      {"https://es:9200", "", true},         {"HTTPS://es:9200", "", true},
      {"https:/es:9200", "", false},         {"es:9200", "ssl", true},
      {"es:9200", "SASL_SSL", true},         {"es:9200", "sasl_plaintext", false},
  };
  for (const auto& c : cases) EXPECT_EQ(startup::usesTls(c.es, c.kafka), c.want) << c.es << " " << c.kafka;
}
