// Start-up decisions: the configuration file's mode, TLS, max_age.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "cmd/veldrin/startup.h"

TEST(ExposedConfigWarning, GroupMayReadNobodyElse) {
  const std::string path = "/etc/veldrin/config.ini";
  const std::string tail = ") and may hold a password: run chmod 640 /etc/veldrin/config.ini";
  const std::string others = "configuration file /etc/veldrin/config.ini is open to other users (mode ";
  const std::string group = "configuration file /etc/veldrin/config.ini is writable by its group (mode ";
  struct {
    mode_t mode;
    std::string want;
  } cases[] = {
      {0600, ""},
      {0640, ""},
      {0400, ""},
      {0750, ""},                                // execute bits reveal nothing
      {0100640, ""},                             // file type bits are not permissions
      {0644, others + "0644" + tail},
      {0604, others + "0604" + tail},
      {0602, others + "0602" + tail},            // written by anyone, read or not
      {0666, others + "0666" + tail},
      {0100644, others + "0644" + tail},
      {0660, group + "0660" + tail},
      {0664, others + "0664" + tail},            // others reading is the worse news
  };
  for (const auto& c : cases)
    EXPECT_EQ(startup::exposedConfigWarning(path, c.mode), c.want) << std::oct << c.mode;
}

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
      {"HtTpS://es:9200", "", true},         {"es:9200", "Sasl_Ssl", true},
      {" https://es:9200", "", false},       {"es:9200/https://", "", false},
      {"", "", false},                       {"https://es:9200", "SSL", true},
  };
  for (const auto& c : cases) EXPECT_EQ(startup::usesTls(c.es, c.kafka), c.want) << c.es << " " << c.kafka;
}

// max_age counts days; a count whose hours do not fit saturates rather
// than wrapping round to a short or negative age.
TEST(Startup, MaxAgeIsDaysAndSaturates) {
  using std::chrono::hours;
  using ns = std::chrono::nanoseconds;
  constexpr int64_t kMaxDays = 106751;  // the most whole days int64 nanoseconds hold
  struct Case {
    int64_t days;
    ns want;
  } cases[] = {
      {7, hours(168)},
      {1, hours(24)},
      {0, ns(0)},
      {-1, hours(-24)},
      {kMaxDays, hours(kMaxDays * 24)},
      {kMaxDays + 1, ns::max()},
      {std::numeric_limits<int64_t>::max(), ns::max()},
      {-kMaxDays, hours(-kMaxDays * 24)},
      {-kMaxDays - 1, ns::min()},
      {std::numeric_limits<int64_t>::min(), ns::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(startup::maxAge(c.days), c.want) << c.days;
}
