// The command line as parsed, and the info entry a start writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "cmd/veldrin/cli.h"
#include "cmd/veldrin/starting.h"

namespace {

cli::Args parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv{"veldrin"};
  argv.insert(argv.end(), args);
  return cli::parse(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

TEST(CliParse, AcceptedForms) {
  using cli::Action;
  struct Case {
    std::initializer_list<const char*> args;
    Action action;
    std::optional<std::string> config;
  } cases[] = {
      {{}, Action::Run, std::nullopt},
      {{"--config", "/etc/v.ini"}, Action::Run, "/etc/v.ini"},
      {{"--config", "rel/v.ini"}, Action::Run, "rel/v.ini"},
      {{"--config", "./-v.ini"}, Action::Run, "./-v.ini"},
      {{"--version"}, Action::Version, std::nullopt},
      {{"--help"}, Action::Help, std::nullopt},
      {{"--check"}, Action::Check, std::nullopt},
      {{"--check", "--config", "v.ini"}, Action::Check, "v.ini"},
      {{"--config", "v.ini", "--check"}, Action::Check, "v.ini"},
  };
  for (const auto& c : cases) {
    const std::string shown = ::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end()));
    const cli::Args got = parse(c.args);
    EXPECT_EQ(got.action, c.action) << shown << ": " << got.problem;
    EXPECT_EQ(got.config, c.config) << shown;
    EXPECT_EQ(got.problem, "") << shown;
  }
  // No argument at all, not even the program's name.
  EXPECT_EQ(cli::parse(0, nullptr), cli::Args{});
}

TEST(CliParse, RejectedFormsSayWhy) {
  struct Case {
    std::initializer_list<const char*> args;
    std::string problem;
  } cases[] = {
      {{"--verbose"}, "unknown argument \"--verbose\""},
      {{"-h"}, "unknown argument \"-h\""},
      {{"--config=v.ini"}, "unknown argument \"--config=v.ini\""},
      {{"run"}, "unknown argument \"run\""},
      {{"--config", "v.ini", "extra"}, "unknown argument \"extra\""},
      {{"--check", "v.ini"}, "unknown argument \"v.ini\""},
      {{""}, "unknown argument \"\""},
      {{"--config"}, "--config needs a FILE"},
      {{"--config", ""}, "--config needs a FILE"},
      {{"--config", "--check"}, "--config needs a FILE"},
      {{"--check", "--config"}, "--config needs a FILE"},
      {{"--config", "a.ini", "--config", "b.ini"}, "--config given twice"},
      {{"--check", "--check"}, "--check given twice"},
      {{"--version", "--version"}, "--version given twice"},
      {{"--version", "--help"}, "--version takes no other argument"},
      {{"--help", "--check"}, "--help takes no other argument"},
      {{"--version", "--config", "v.ini"}, "--version takes no other argument"},
      {{"--config", "v.ini", "--help"}, "--help takes no other argument"},
  };
  for (const auto& c : cases) {
    const std::string shown = ::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end()));
    const cli::Args got = parse(c.args);
    EXPECT_EQ(got.action, cli::Action::Misuse) << shown;
    EXPECT_EQ(got.problem, c.problem) << shown;
    EXPECT_EQ(got.config, std::nullopt) << shown;
  }
}

TEST(StartingEntry, TellsTheSettingsWithThePasswordMasked) {
  conf::AppConf c;
  c.Kafka = {.Address = "10.0.0.5:9092,10.0.0.6:9092", .Topic = "app,web", .Group = "g"};
  c.Es.Address = "elastic:pa55w0rd@es.example:9200";
  const std::string head = "veldrin " + std::string(cli::version()) + " starting: config /etc/veldrin/config.ini; ";
  EXPECT_EQ(starting::text("/etc/veldrin/config.ini", c),
            head + "kafka 10.0.0.5:9092,10.0.0.6:9092 topics app,web group g; es http://elastic:xxxxx@es.example:9200; "
                   "delivery best-effort; metrics none");

  c.Es.Address = "HTTPS://u:p@ss:w0rd@es:9243";
  c.Delivery.Mode = "at-least-once";
  c.Metrics.Listen = "127.0.0.1:9464";
  EXPECT_EQ(starting::text("/etc/veldrin/config.ini", c),
            head + "kafka 10.0.0.5:9092,10.0.0.6:9092 topics app,web group g; es HTTPS://u:xxxxx@es:9243; "
                   "delivery at-least-once; metrics 127.0.0.1:9464");

  // Nothing set: each place still says so.
  EXPECT_EQ(starting::text("c.ini", conf::AppConf{}), "veldrin " + std::string(cli::version()) +
                                                          " starting: config c.ini; kafka \"\" topics \"\" group \"\"; "
                                                          "es http://; delivery best-effort; metrics none");
}
