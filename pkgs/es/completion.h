#pragma once

// How at-least-once delivery tells intake what became of a document,
// without knowing where the document came from.

#include <cstdint>
#include <memory>
#include <string>

namespace es {

struct LogData;

// What delivery tells of one document.
struct DeliveryReport {
  enum class Kind {
    Indexed,     // created, or there already (409 on create)
    DeadLetter,  // Elasticsearch can never take it
  };
  Kind kind = Kind::Indexed;
  int status = 0;      // the item's HTTP status
  std::string type;    // Elasticsearch's error type and reason, for a dead letter
  std::string reason;
  // The document itself, for a dead letter: its key (MsgId) and value
  // (Data) go to the dead-letter topic. Valid during done() only.
  const LogData* doc = nullptr;
};

class Completion {
 public:
  virtual ~Completion() = default;
  // On a worker thread, once per document that carried it.
  virtual void done(int64_t token, const DeliveryReport& report) = 0;
  // The same for one of a run of documents, such as one answer's: what it
  // would tell others may wait for settle(), which the same thread calls
  // once the run is over.
  virtual void doneInRun(int64_t token, const DeliveryReport& report) { done(token, report); }
  virtual void settle() {}
};

// Set by intake on each document in at-least-once mode; empty otherwise.
struct Ack {
  std::shared_ptr<Completion> to;
  int64_t token = 0;  // the completion's own reference to the document
};

}  // namespace es
