#pragma once

// What the stand-in has seen: counters, the requests as they arrived and
// the documents of every index. Safe for any number of threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkgs/threads/mutex.h"
#include "tools/es-standin/http_head.h"

namespace tools {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;      // after de-chunking; empty for a request that was reset
  bool chunked = false;  // the body came with chunked transfer encoding
  std::optional<std::string> pipeline;  // ?pipeline=, percent-decoded
  bool gzip = false;     // it came gzip-compressed; body holds what it inflated to, if it did
  size_t wireBytes = 0;  // its bytes as sent, after de-chunking, before inflating
};

struct StoredDocument {
  std::string id;
  std::string source;  // the body as it arrived
};

// The primary term of every shard here, as every answer says.
constexpr std::int64_t kPrimaryTerm = 1;

// One write of a bulk request.
struct Write {
  std::string_view index;
  std::string_view id;
  std::string_view source;
  bool create = true;  // fails for an id the index has; otherwise it overwrites
  // Compare and set: fails unless the document is there with this _seq_no
  // and _primary_term (always 1 here).
  std::optional<std::int64_t> ifSeqNo, ifPrimaryTerm;
};

struct Written {
  enum class Result { created, updated, exists, seqNoConflict };
  Result result = Result::created;
  std::uint64_t version = 1;  // the document's version after the write (the current one when it exists)
  std::uint64_t seqNo = 0;    // after the write; for seqNoConflict the document's, when found
  bool found = true;          // seqNoConflict: whether the document is there
};

class Journal {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Told index, id and source of every document stored or overwritten, in
  // the order they are, under the journal's lock: it must not call back.
  using Observer = std::function<void(std::string_view index, std::string_view id, std::string_view source)>;

  explicit Journal(Observer observer = {}) : observer_(std::move(observer)) {}

  void connectionAccepted();

  // Counts a request; keeps a copy of it when keep is set.
  // wireBytes: the body's size as sent, when gzip made it differ.
  void requestArrived(bool keep, const RequestHead& head, std::string_view body, bool chunked, bool gzip = false,
                      size_t wireBytes = 0);

  // Counts a document of index and returns its _seq_no there (0, 1, ...);
  // keeps it when keep is set.
  std::uint64_t documentIndexed(std::string_view index, std::string_view id, std::string_view source,
                                bool keep);

  // Applies writes in order under one lock, each result into out (cleared
  // first); keeps the documents when keep is set. Ids are remembered
  // whether or not documents are kept.
  void write(const std::vector<Write>& writes, bool keep, std::vector<Written>& out);

  // Makes index, empty; false when it is there already.
  bool createIndex(std::string_view index);
  // How many indices there are.
  std::uint64_t indexCount() const;

  // Documents in index, none when it has never been used.
  std::optional<std::uint64_t> count(std::string_view index) const;
  // The kept documents of index in arrival order, none when it has never been used.
  std::optional<std::vector<StoredDocument>> documents(std::string_view index) const;

  std::vector<RecordedRequest> requests() const;
  std::uint64_t connectionCount() const;
  std::uint64_t requestCount() const;
  std::uint64_t indexedCount() const;

  // Wait until at least n requests (documents) have arrived; false when the
  // deadline came first.
  bool waitRequests(std::uint64_t n, Deadline deadline) const;
  bool waitIndexed(std::uint64_t n, Deadline deadline) const;

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The counts that waiting threads wait for, so that a count is announced
  // only when one of them has been reached, not on every request.
  struct Waiters {
    std::multiset<std::uint64_t> targets;
    bool due(std::uint64_t count) const { return !targets.empty() && *targets.begin() <= count; }
  };
  enum class Counter { requests, indexed };
  bool waitFor(Counter which, std::uint64_t n, Deadline deadline) const;

  struct Known {
    std::uint64_t version = 1;
    std::uint64_t seqNo = 0;  // of its last write
    size_t slot = 0;  // in documents, kNotKept when it is not there
  };
  static constexpr size_t kNotKept = size_t(-1);
  // Node-chosen ids (the _doc path) are not remembered: they are random,
  // and remembering them would only grow a long run's memory.
  struct Index {
    std::uint64_t nextSeqNo = 0;
    std::uint64_t count = 0;
    std::vector<StoredDocument> documents;
    std::unordered_map<std::string, Known, NameHash, std::equal_to<>> known;
  };
  Index& indexNamed(std::string_view name) REQUIRES(mu_);

  const Observer observer_;
  // Guards everything below; no other lock is taken while it is held.
  mutable threads::Mutex mu_;
  mutable threads::CondVar changed_;
  std::uint64_t connections_ GUARDED_BY(mu_) = 0;
  std::uint64_t requests_ GUARDED_BY(mu_) = 0;
  std::uint64_t indexed_ GUARDED_BY(mu_) = 0;
  mutable Waiters requestWaiters_ GUARDED_BY(mu_);
  mutable Waiters indexedWaiters_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> recorded_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Index, NameHash, std::equal_to<>> indices_ GUARDED_BY(mu_);
};

}  // namespace tools
