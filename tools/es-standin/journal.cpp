/*
 * Keeps the counters, the recorded requests and each index's documents behind one mutex, and wakes
 * threads that wait for a count. Documents come in two ways: documentIndexed always adds one,
 * while write looks ids up and may create, overwrite or refuse. Both draw sequence numbers from
 * the same counter of the index. Those that raise an awaited count check for a reached target
 * under the lock and notify after releasing it. Readers return copies, which stay valid once the
 * lock is gone.
 */
#include "tools/es-standin/journal.h"

#include "tools/es-standin/route.h"

namespace tools {

void Journal::connectionAccepted() {
  threads::MutexLock lock(mu_);
  ++connections_;
}

void Journal::requestArrived(bool keep, const RequestHead& head, std::string_view body, bool chunked, bool gzip,
                             size_t wireBytes) {
  RecordedRequest r;
  if (keep) {
    // Copied before taking the lock, which every connection shares.
    r.method = head.method;
    r.target = head.target;
    r.headers.reserve(head.headers.size());
    for (const Header& h : head.headers) r.headers.emplace_back(h.name, h.value);
    r.body = body;
    r.chunked = chunked;
    if (auto raw = queryParameter(head.target, "pipeline")) {
      r.pipeline.emplace();
      // A value that does not decode is recorded raw, replacing whatever the failed attempt left
      // in the string.
      if (!percentDecode(*raw, *r.pipeline)) r.pipeline = std::string(*raw);
    }
    r.gzip = gzip;
    // Without gzip the wireBytes argument is ignored and the body's own size is recorded.
    r.wireBytes = gzip ? wireBytes : body.size();
  }
  bool due;
  {
    threads::MutexLock lock(mu_);
    ++requests_;
    if (keep) recorded_.push_back(std::move(r));
    // Asked under the same lock as the increment: a waiter has either registered already and is
    // seen here, or will see the new count itself.
    due = requestWaiters_.due(requests_);
  }
  if (due) changed_.notifyAll();
}

// The id is not entered in known, so a later write() with the same id creates a second document.
std::uint64_t Journal::documentIndexed(std::string_view index, std::string_view id,
                                       std::string_view source, bool keep) {
  std::uint64_t seqNo;
  bool due;
  {
    threads::MutexLock lock(mu_);
    Index& in = indexNamed(index);
    seqNo = in.nextSeqNo++;
    ++in.count;
    if (keep) in.documents.push_back({std::string(id), std::string(source)});
    if (observer_) observer_(index, id, source);
    ++indexed_;
    due = indexedWaiters_.due(indexed_);
  }
  if (due) changed_.notifyAll();
  return seqNo;
}

Journal::Index& Journal::indexNamed(std::string_view name) {
  // The transparent hash lets the view be looked up directly; a string is built only for a new
  // index.
  auto it = indices_.find(name);
  if (it == indices_.end()) it = indices_.emplace(std::string(name), Index{}).first;
  return it->second;
}

void Journal::write(const std::vector<Write>& writes, bool keep, std::vector<Written>& out) {
  out.clear();
  out.reserve(writes.size());
  bool due;
  {
    threads::MutexLock lock(mu_);
    // Kept across iterations, which is sound because an unordered_map does not move its elements
    // when it grows.
    Index* in = nullptr;
    std::string_view inName;
    for (const Write& w : writes) {
      // A bulk request mostly writes to one index.
      if (in == nullptr || w.index != inName) {
        in = &indexNamed(w.index);
        inName = w.index;
      }
      // Checked before the id is inserted below, so a failed comparison leaves no entry behind. An
      // unset ifPrimaryTerm compares unequal to 1 and also counts as a conflict.
      if (w.ifSeqNo) {
        auto had = in->known.find(w.id);
        const bool found = had != in->known.end();
        if (!found || std::int64_t(had->second.seqNo) != *w.ifSeqNo || w.ifPrimaryTerm != kPrimaryTerm) {
          out.push_back({Written::Result::seqNoConflict, found ? had->second.version : 0,
                         found ? had->second.seqNo : 0, found});
          continue;
        }
      }
      auto [it, added] = in->known.try_emplace(std::string(w.id));
      Known& k = it->second;
      // A refused create changes neither version nor sequence number, and its result carries 0 as
      // seqNo.
      if (!added && w.create) {
        out.push_back({Written::Result::exists, k.version, 0});
        continue;
      }
      if (added) {
        k.slot = kNotKept;
        ++in->count;
      } else {
        // A new entry starts at version 1, so an id written three times is at version 3.
        ++k.version;
      }
      if (keep) {
        // Also true for an id first written while nothing was kept; its document then joins the
        // list at this later write.
        if (k.slot == kNotKept) {
          // Taken before the push_back, so it is the new element's position. Documents are not
          // removed, so slots stay valid.
          k.slot = in->documents.size();
          in->documents.push_back({std::string(w.id), std::string(w.source)});
        } else {
          in->documents[k.slot].source.assign(w.source);
        }
      }
      if (observer_) observer_(w.index, w.id, w.source);
      k.seqNo = in->nextSeqNo++;
      out.push_back({added ? Written::Result::created : Written::Result::updated, k.version, k.seqNo});
      // Counts successful writes, not distinct documents: writing one id twice adds 2 here but 1
      // to the index's count.
      ++indexed_;
    }
    due = indexedWaiters_.due(indexed_);
  }
  if (due) changed_.notifyAll();
}

// Lookup and insertion share one lock, so of two threads creating the same index just one gets
// true.
bool Journal::createIndex(std::string_view index) {
  threads::MutexLock lock(mu_);
  if (indices_.contains(index)) return false;
  indexNamed(index);
  return true;
}

std::uint64_t Journal::indexCount() const {
  threads::MutexLock lock(mu_);
  return indices_.size();
}

std::optional<std::uint64_t> Journal::count(std::string_view index) const {
  threads::MutexLock lock(mu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return std::nullopt;
  return it->second.count;
}

std::optional<std::vector<StoredDocument>> Journal::documents(std::string_view index) const {
  threads::MutexLock lock(mu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return std::nullopt;
  // An index used only while nothing was kept gives an empty list, not nullopt.
  return it->second.documents;
}

std::vector<RecordedRequest> Journal::requests() const {
  threads::MutexLock lock(mu_);
  return recorded_;
}

std::uint64_t Journal::connectionCount() const {
  threads::MutexLock lock(mu_);
  return connections_;
}

std::uint64_t Journal::requestCount() const {
  threads::MutexLock lock(mu_);
  return requests_;
}

std::uint64_t Journal::indexedCount() const {
  threads::MutexLock lock(mu_);
  return indexed_;
}

bool Journal::waitFor(Counter which, std::uint64_t n, Deadline deadline) const {
  threads::MutexLock lock(mu_);
  // A reference, so the loop below sees the counter grow while the wait has released the lock.
  const std::uint64_t& counter = which == Counter::requests ? requests_ : indexed_;
  Waiters& waiters = which == Counter::requests ? requestWaiters_ : indexedWaiters_;
  // Registered before the first check, because writers notify only for targets they find here.
  auto mine = waiters.targets.insert(n);
  // Both counters share one condition variable, so a wake-up may be meant for another waiter and
  // the count is tested again.
  while (counter < n && changed_.waitUntil(mu_, deadline)) {
  }
  // Read once more because the count may have been reached just as the deadline passed.
  const bool reached = counter >= n;
  // Erases by iterator; erasing by value would also drop equal targets of other waiting threads,
  // which might then not be woken.
  waiters.targets.erase(mine);
  return reached;
}

bool Journal::waitRequests(std::uint64_t n, Deadline deadline) const {
  return waitFor(Counter::requests, n, deadline);
}

bool Journal::waitIndexed(std::uint64_t n, Deadline deadline) const {
  return waitFor(Counter::indexed, n, deadline);
}

}  // namespace tools
