#pragma once

#include <string>

#include "tools/es-standin/answer.h"
#include "tools/es-standin/controls.h"
#include "tools/es-standin/decide.h"
#include "tools/es-standin/doc_id.h"
#include "tools/es-standin/journal.h"
#include "tools/es-standin/settings.h"

namespace tools {

// Writes the whole answer for decision into out (scratch is reused space
// for its body) and stores the documents of an index or bulk request in
// journal; controls gives the draws of the bulk faults.
void respond(const Decision& decision, const RequestView& request, const Settings& settings,
             ConnectionHeader connection, Controls& controls, Journal& journal, IdGenerator& ids,
             std::string& scratch, std::string& out);

}  // namespace tools
