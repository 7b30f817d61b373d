// The soak driver's decisions: its schedule, how it counts messages and
// process ends, and what fails a run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "tools/soak/accounting.h"
#include "tools/soak/dead_letters.h"
#include "tools/soak/layout.h"
#include "tools/soak/options.h"
#include "tools/soak/result.h"
#include "tools/soak/schedule.h"
#include "tools/soak/supervisor.h"
#include "tools/soak/tally.h"

using namespace soak;

namespace {

bool processFault(FaultKind k) {
  return k == FaultKind::kill || k == FaultKind::termRestart || k == FaultKind::remove || k == FaultKind::add;
}

std::string kinds(const std::vector<FaultEvent>& s) {
  std::string out;
  for (const auto& e : s) out += std::string(kindName(e.kind)) + "@" + std::to_string(e.atMs) + " ";
  return out;
}

}  // namespace

TEST(SoakSchedule, SameSeedSameScheduleAndEveryKindInTwoMinutes) {
  for (Mode mode : {Mode::bestEffort, Mode::atLeastOnce}) {
    Shape shape;
    shape.mode = mode;
    const auto a = drawSchedule(7, shape);
    EXPECT_EQ(kinds(a), kinds(drawSchedule(7, shape)));
    EXPECT_NE(kinds(a), kinds(drawSchedule(8, shape)));
    for (uint64_t seed : {1, 2, 3, 20261216}) {
      const auto s = drawSchedule(seed, shape);
      std::set<FaultKind> seen;
      int64_t processEnd = 0, peerEnd = 0;
      for (const auto& e : s) {
        seen.insert(e.kind);
        EXPECT_LE(e.atMs + e.lengthMs, shape.runMs - 15000) << kinds(s);
        // Within a lane no fault starts before the last one ended.
        int64_t& laneEnd = processFault(e.kind) ? processEnd : peerEnd;
        EXPECT_GE(e.atMs, laneEnd) << kinds(s);
        laneEnd = e.atMs + e.lengthMs;
        if (e.kind == FaultKind::add) {
          EXPECT_EQ(e.target, shape.instances);
        } else if (e.kind == FaultKind::brokerDown) {
          EXPECT_TRUE(e.target >= 1 && e.target <= shape.brokers);
        } else if (processFault(e.kind)) {
          EXPECT_LT(e.target, shape.instances);
        }
      }
      EXPECT_EQ(seen.count(FaultKind::esItems), mode == Mode::atLeastOnce ? 1u : 0u) << kinds(s);
      for (FaultKind k : {FaultKind::kill, FaultKind::termRestart, FaultKind::remove, FaultKind::add,
                          FaultKind::esRefuse, FaultKind::brokerDown, FaultKind::logReadOnly}) {
        EXPECT_EQ(seen.count(k), 1u) << kindName(k) << " missing in seed " << seed << ": " << kinds(s);
      }
    }
  }
}

TEST(SoakLayout, StampsAndKeysReadBack) {
  const Layout l = defaultLayout();
  const auto good = readStamp("soak 12 1765000000123");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->seq, 12u);
  EXPECT_EQ(good->atMs, 1765000000123);
  EXPECT_FALSE(good->poison);
  EXPECT_TRUE(readStamp("POISON 19999 5")->poison);
  for (const char* bad : {"", "soak", "soak 12", "soak 12 ", "soak x 1", "soak 12 34 ", "Soak 1 2", "soak -1 2"}) {
    EXPECT_FALSE(readStamp(bad)) << bad;
  }
  EXPECT_EQ(readKey(messageKey(42)), 42u);
  EXPECT_FALSE(readKey("42"));
  EXPECT_FALSE(readKey("k4x"));
  // Round robin over the partitions.
  EXPECT_EQ(l.partitionOf(8).topic, "web");
  EXPECT_EQ(l.partitionOf(8).partition, 0);
  EXPECT_TRUE(l.poison(l.poisonEvery - 1));
  EXPECT_FALSE(l.poison(l.poisonEvery));
}

TEST(SoakTally, CountsEachNumberOnce) {
  Layout l = defaultLayout();
  l.poisonEvery = 4;  // 3 and 7 are poison
  // seq:             0  1  2  3  4  5  6  7  8  9
  std::vector<uint8_t> indexed{1, 2, 0, 0, 2, 0, 3, 1, 1};
  std::vector<uint8_t> dead{0, 0, 1, 1, 0, 0, 0, 0};
  // The local Kafka itself holds 4 twice and 6 twice: two documents each
  // are no duplicates of the service, a third is.
  std::vector<uint8_t> inKafka{1, 1, 1, 1, 2, 1, 2, 1, 1, 1};
  // Partition 0 (seqs 0, 5, 10, ...) lost offsets below 2 to the local
  // Kafka before they were read: seq 5, stored at 1, is no loss of the
  // service. Seq 9 went to partition 4 at offset 1, below nothing dropped.
  const std::vector<int64_t> offsets{0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  const Tally t = tally(l, 10, indexed, dead, inKafka, offsets, {2, 0, 0, 0, 0});
  EXPECT_EQ(t.produced, 10u);
  EXPECT_EQ(t.indexedOnce, 4u);  // 0 4 7 8
  EXPECT_EQ(t.heldTwiceByKafka, 2u);  // 4 6
  EXPECT_EQ(t.duplicated, 2u);   // 1 6
  EXPECT_EQ(t.extraCopies, 2u);
  EXPECT_EQ(t.deadLettered, 1u);  // 3
  EXPECT_EQ(t.deadButGood, 1u);   // 2
  EXPECT_EQ(t.poisonIndexed, 1u);  // 7
  EXPECT_EQ(t.droppedByKafka, 1u);
  EXPECT_EQ(t.lost, 1u);
  EXPECT_EQ(t.someLost, std::vector<uint64_t>{9});
}

// An id must name the partition and an offset where Kafka holds that very
// message; the local Kafka may hold one message at two offsets, so copies
// naming two offsets can both be right.
TEST(SoakAccounting, IdsNameWhereKafkaHoldsEachMessage) {
  const Layout l = defaultLayout();  // seq 0 goes to app/0, seq 1 to app/1, ...
  Accounting acc(l, Mode::atLeastOnce);
  auto doc = [&](uint64_t seq, const std::string& id) {
    const PartitionRef& p = l.partitionOf(seq);
    acc.observe(p.topic, id, R"({"topic":")" + p.topic + R"(","msg":"soak )" + std::to_string(seq) + R"( 5"})");
  };
  doc(0, "0-7-5");   // right
  doc(0, "0-7-5");   // a second copy, same id: a duplicate, not a wrong id
  doc(1, "1-4-5");   // Kafka holds seq 1 at 5 only
  doc(2, "0-9-5");   // seq 2 is in partition 2
  doc(3, "2-3-5");   // seq 3 is in web/0
  doc(5, "0-8-5");   // right
  doc(5, "0-6-5");   // right too: Kafka holds seq 5 at 6 and at 8
  doc(10, "0-2-5");  // Kafka holds seq 0, not 10, at 2
  doc(6, "1-x-5");   // not an id of this form
  EXPECT_EQ(acc.snapshot().wrongIds, 3u);  // 2, 3, 6
  // Per partition of the layout, per offset: the sequence number Kafka holds there.
  std::vector<std::vector<int64_t>> seqAt(l.partitions.size());
  seqAt[0] = {-1, -1, 0, -1, -1, -1, 5, 0, 5};
  seqAt[1] = {-1, -1, -1, -1, -1, 1};
  acc.checkIds(seqAt);
  const auto snap = acc.snapshot();
  EXPECT_EQ(snap.wrongIds, 5u);  // and 1, 10
  EXPECT_EQ(snap.counts[0], 2);
  EXPECT_EQ(snap.garbled, 0u);
}

// A dead letter must be its poison message as Kafka holds it: key and value
// byte for byte, and exactly the headers naming an offset that holds it
// and the stand-in's refusal of that document's id.
TEST(SoakDeadLetters, EachIsItsMessageAsKafkaHoldsIt) {
  Layout l = defaultLayout();
  l.poisonEvery = 4;  // 3 and 7 are poison; 3 goes to web/0
  const std::string value = messageValue(l, 3, 1765000000000);
  Witness::Record held;
  held.seqAt.resize(l.partitions.size());
  held.seqAt[3] = {-1, 3, 8};
  held.poison[3] = {value, 1765000000123};
  const tools::ReadRecord good{"k3", value,
                               {{"source.topic", "web"},
                                {"source.partition", "0"},
                                {"source.offset", "1"},
                                {"error.status", "400"},
                                {"error.type", "mapper_parsing_exception"},
                                {"error.reason", "failed to parse field [value] of type [long] in document with id "
                                                 "'0-1-1765000000123'. Preview of field's value: 'POISON'"}}};
  struct Case {
    std::string name;
    std::function<void(tools::ReadRecord&)> change;
    bool fine;
  } cases[] = {
      {"as Kafka holds it", [](tools::ReadRecord&) {}, true},
      {"the value's msg instead of the value", [](tools::ReadRecord& r) { r.value = "POISON 3 1765000000000"; }, false},
      {"a value cut short", [](tools::ReadRecord& r) { r.value.pop_back(); }, false},
      {"a key that only reads as the number", [](tools::ReadRecord& r) { r.key = "k03"; }, false},
      {"no key", [](tools::ReadRecord& r) { r.key.clear(); }, false},
      {"an offset holding another message", [](tools::ReadRecord& r) { r.headers["source.offset"] = "2"; }, false},
      {"an offset past the partition", [](tools::ReadRecord& r) { r.headers["source.offset"] = "9"; }, false},
      {"another partition", [](tools::ReadRecord& r) { r.headers["source.partition"] = "1"; }, false},
      {"another topic", [](tools::ReadRecord& r) { r.headers["source.topic"] = "app"; }, false},
      {"another status", [](tools::ReadRecord& r) { r.headers["error.status"] = "413"; }, false},
      {"a reason for another id", [](tools::ReadRecord& r) {
         r.headers["error.reason"].replace(r.headers["error.reason"].find("0-1-"), 4, "0-2-");
       }, false},
      {"a header missing", [](tools::ReadRecord& r) { r.headers.erase("error.type"); }, false},
      {"a header more", [](tools::ReadRecord& r) { r.headers["trace"] = "x"; }, false},
      {"a good message, the tally's to count", [&](tools::ReadRecord& r) { r.key = "k2"; }, true},
      {"a poison message never read", [](tools::ReadRecord& r) { r.key = "k7"; }, false},
  };
  for (const auto& c : cases) {
    tools::ReadRecord r = good;
    c.change(r);
    const std::string problem = deadLetterProblem(l, r, held);
    EXPECT_EQ(problem.empty(), c.fine) << c.name << ": " << problem;
  }
}

// Until its exec the child is a copy of the driver, whose resident size is
// large: the peak counted must be the program's own. Busy threads delay the
// child's exec, as the driver's own do.
TEST(SoakSupervisor, PeakResidentSizeIsTheProgramsOwn) {
  std::vector<char> ballast(256u << 20, 1);
  std::vector<std::jthread> busy;
  for (int n = 0; n < 8; ++n) {
    busy.emplace_back([](std::stop_token stop) {
      while (!stop.stop_requested()) {
      }
    });
  }
  const std::string dir = ::testing::TempDir() + "soak-supervisor";
  std::filesystem::create_directories(dir);
  const std::string script = dir + "/service";
  std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EventLog log("");
  Instance i({"i0", script, dir, std::nullopt}, log);
  i.start();
  for (int n = 0; n < 100 && i.pid() == 0; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  i.stop(false);
  ASSERT_TRUE(i.waitStopped(std::chrono::seconds(10)));
  const auto stats = i.stats();
  EXPECT_EQ(stats.starts, 1);
  EXPECT_GT(stats.peakRssKb, 0u);
  EXPECT_LT(stats.peakRssKb, 64u << 10) << "ballast " << ballast[ballast.size() / 2];
}

TEST(SoakResult, WhatFailsARun) {
  Result base;
  base.rssBoundKb = 100 * 1024;
  base.instances = {{"i0", 1, 50 * 1024, 1.0}};
  base.tally.produced = 100;
  struct Case {
    std::string name;
    Mode mode;
    std::function<void(Result&)> change;
    bool fails;
  } cases[] = {
      {"clean", Mode::atLeastOnce, [](Result&) {}, false},
      {"at-least-once loss", Mode::atLeastOnce, [](Result& r) { r.tally.lost = 1; }, true},
      {"at-least-once duplicate", Mode::atLeastOnce, [](Result& r) { r.tally.duplicated = 1; }, true},
      {"at-least-once poison indexed", Mode::atLeastOnce, [](Result& r) { r.tally.poisonIndexed = 1; }, true},
      {"at-least-once wrong id", Mode::atLeastOnce, [](Result& r) { r.wrongIds = 1; }, true},
      {"best-effort loss and duplicates", Mode::bestEffort,
       [](Result& r) { r.tally.lost = r.tally.duplicated = r.tally.poisonIndexed = 5; }, false},
      {"dropped by the local Kafka", Mode::atLeastOnce, [](Result& r) { r.tally.droppedByKafka = 3; }, false},
      {"garbled", Mode::bestEffort, [](Result& r) { r.garbled = 1; }, true},
      {"not settled", Mode::bestEffort, [](Result& r) { r.settled = false; }, true},
      {"hang", Mode::bestEffort, [](Result& r) { r.hangs = {"at 70 s"}; }, true},
      {"crash", Mode::bestEffort, [](Result& r) { r.crashes = {"i0: signal"}; }, true},
      {"sanitizer", Mode::bestEffort, [](Result& r) { r.sanitizer = {"runtime error:"}; }, true},
      {"memory", Mode::bestEffort, [](Result& r) { r.instances[0].peakRssKb = 100 * 1024 + 1; }, true},
      {"memory at the bound", Mode::bestEffort, [](Result& r) { r.instances[0].peakRssKb = 100 * 1024; }, false},
      {"slow stop", Mode::bestEffort, [](Result& r) { r.instances[0].longestStopSeconds = 35.5; }, true},
  };
  for (const auto& c : cases) {
    Result r = base;
    r.mode = c.mode;
    c.change(r);
    EXPECT_EQ(!failures(r).empty(), c.fails) << c.name;
  }
}

TEST(SoakOptions, CommandLine) {
  Options o;
  ASSERT_FALSE(parseOptions({"--service", "/x", "--minutes", "0.5", "--mode", "at-least-once", "--seed", "9"}, o));
  EXPECT_EQ(o.service, "/x");
  EXPECT_EQ(o.minutes, 0.5);
  EXPECT_EQ(o.modes, std::vector<Mode>{Mode::atLeastOnce});
  EXPECT_EQ(o.seed, 9u);
  Options d;
  ASSERT_FALSE(parseOptions({"--service", "/x"}, d));
  EXPECT_EQ(d.modes.size(), 2u);
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{}, {"--service"}, {"--service", "/x", "--mode", "fast"},
        {"--service", "/x", "--minutes", "0"}, {"--service", "/x", "--seed", "-1"}, {"--service", "/x", "--bogus", "1"}}) {
    Options o2;
    EXPECT_TRUE(parseOptions(bad, o2)) << ::testing::PrintToString(bad);
  }
}
