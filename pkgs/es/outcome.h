#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What a bulk item's status, or a whole bulk request's result, means for
// the documents in it, and the entry for a document indexed.

namespace es {

enum class Action {
  Done,        // indexed now or before
  Retry,       // sent again after a pause, without limit
  DeadLetter,  // Elasticsearch will never take it as it is
  Split,       // the request was too large: its halves are sent, each alone
};

struct Decision {
  Action action = Action::Retry;
  bool error = false;  // a failure an operator must fix: logged at error level
};

// One item of a 200 answer, by its status.
Decision decideItem(long status);

// A whole request of docs documents that got no usable answer: a
// transport failure or time-out (status 0), a non-2xx status, or a 2xx
// answer that does not decode. Every item in it is retried; httpStatus
// says whether that is worth an error entry. But a 413 (the body over the
// node's http.max_content_length) never passes as it is: a batch of more
// is split, a single document is a dead letter.
Decision decideRequest(long httpStatus, size_t docs);

// The dead letter's error type and reason for a single document refused
// with 413 in a request of bodyBytes: the answer's own type and reason
// when its body has them (it usually has none).
struct TooLarge {
  std::string type, reason;
};
TooLarge tooLarge(std::string_view answerBody, size_t bodyBytes);

// Tells the registry whether a request had documents done; the first
// request without any once delivery has made none for a while writes the
// one warning of that stall.
void deliveryProgress(bool progressed);

// The debug entry for one document indexed, by either kind of worker.
void logIndexed(const std::string& topic, const std::string& id, const std::string& index, const std::string& type);

}  // namespace es
