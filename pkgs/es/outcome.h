#pragma once

// What a bulk item's status, or a whole bulk request's result, means for
// the documents in it.

namespace es {

enum class Action {
  Done,        // indexed now or before
  Retry,       // sent again after a pause, without limit
  DeadLetter,  // Elasticsearch will never take it as it is
};

struct Decision {
  Action action = Action::Retry;
  bool error = false;  // a failure an operator must fix: logged at error level
};

// One item of a 200 answer, by its status.
Decision decideItem(long status);

// A whole request that got no usable answer: a transport failure or
// time-out (status 0), a non-2xx status, or a 2xx answer that does not
// decode. Every item in it is retried; httpStatus says whether that is
// worth an error entry.
Decision decideRequest(long httpStatus);

}  // namespace es
