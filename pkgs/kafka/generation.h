#pragma once

// One generation as this member runs it: its claims with their threads,
// the handler calls around them, the marks and the commit at the end.
// With the cooperative protocol a generation outlives rebalances: claims
// join it (add) and leave it (release) one partition at a time, and the
// others keep running; a released partition's later marks change nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkgs/kafka/claim.h"
#include "pkgs/kafka/group.h"
#include "pkgs/threads/mutex.h"

namespace kafka {

class Generation final : public Session {
 public:
  // What nobody else would hear of: a claim's handler that failed, a
  // commit that failed; told on the thread that ends the generation.
  using Report = std::function<void(const std::string& text)>;

  // Right after parts was assigned, inside the rebalance callback: takes
  // every partition's queue before fetching starts. The partitions of
  // commitAtFirst have their offset there committed before their first
  // message is handed out.
  Generation(rd_kafka_t* rk, const rd_kafka_topic_partition_list_t* parts, Report report = {},
             const rd_kafka_topic_partition_list_t* commitAtFirst = nullptr);
  ~Generation() override;
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  // On the consume-loop thread: Setup, then one thread per claim running
  // ConsumeClaim. Nothing starts when Setup fails; a thread the system
  // cannot start fails the generation, which end() then releases.
  error::Error begin(Handler& handler);

  // True once a claim's handler has returned, other than by a release: the
  // generation is over.
  bool claimReturned() const { return returned_.load(); }

  // On the consume-loop thread, right after parts was assigned: claims for
  // them, running at once once the generation has begun. A thread the
  // system cannot start ends the generation as a returned claim does.
  error::Error add(const rd_kafka_topic_partition_list_t* parts,
                   const rd_kafka_topic_partition_list_t* commitAtFirst = nullptr);

  // On the consume-loop thread, before parts are handed back: ends their
  // claims and waits for their handlers, as end() does for all, and when
  // commit is set commits what was stored. Marks of them count no more.
  void release(const rd_kafka_topic_partition_list_t* parts, bool commit);

  // On the consume-loop thread: ends every stream, waits for every
  // handler, calls Cleanup and, when commit is set, commits the stored
  // offsets. Returns Cleanup's error; a handler's error and a failed commit
  // go to report. A second call does nothing.
  error::Error end(bool commit);

  // From any claim thread.
  void MarkMessage(const ConsumerMessage& m, std::string_view metadata) override;
  void StoreOffset(std::string_view topic, int32_t partition, int64_t next) override;

 private:
  // A claim with its thread and its handler's result, written by that
  // thread before it is joined.
  struct Running {
    std::unique_ptr<PartitionClaim> claim;
    std::thread thread;
    error::Error result;
  };

  void tell(const error::Error& e) const;
  error::Error run(Running& r);
  // Ends, joins and reports the claims of running; the caller drops them.
  void finish(const std::vector<Running*>& running);

  rd_kafka_t* rk_;
  const Report report_;
  Handler* handler_ = nullptr;  // set once Setup has run
  std::vector<std::unique_ptr<Running>> claims_;
  std::atomic<bool> returned_{false};
  bool ended_ = false;
  // Orders partition keys by topic text and partition, so that a mark finds
  // its entry from the message's topic without building a key.
  struct KeyLess {
    using is_transparent = void;
    static std::pair<std::string_view, int32_t> view(const auto& k) { return {k.first, k.second}; }
    bool operator()(const auto& a, const auto& b) const { return view(a) < view(b); }
  };
  // True when next moves the partition's mark forward, which it then does.
  bool advanceLocked(std::string_view topic, int32_t partition, int64_t next) REQUIRES(mu_);
  void own(const rd_kafka_topic_partition_list_t* parts, bool owned) EXCLUDES(mu_);

  threads::Mutex mu_;  // held across each store so stores keep mark order
  std::map<std::pair<std::string, int32_t>, int64_t, KeyLess> marks_ GUARDED_BY(mu_);  // next offset to read
  // The partitions marks may move: added and not released.
  std::set<std::pair<std::string, int32_t>, KeyLess> owned_ GUARDED_BY(mu_);
};

// Commits the stored offsets of the assignment, in up to 4 attempts in a
// row; what is still uncommitted after that is given up, and the error says
// why ("commit of offsets failed: …"). Nothing stored is no error.
error::Error commitStored(rd_kafka_t* rk);

}  // namespace kafka
