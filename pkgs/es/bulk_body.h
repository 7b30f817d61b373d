#pragma once

#include <string>

#include "pkgs/es/document.h"

namespace es {

// Appends one document to an NDJSON _bulk body: a create action naming its
// topic as the index and its id, then the very body the single-document
// index request sends, each line ending in "\n". Create rather than index,
// so that a redelivered message finds its id taken instead of writing a
// second copy.
void appendBulkItem(std::string& out, const LogData& d);

// What appendBulkItem adds for d, estimated from its fields without
// encoding them: close for plain text, short by what escapes add.
size_t estimateBulkItem(const LogData& d);

}  // namespace es
