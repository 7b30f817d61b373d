#pragma once

// Whether a dead letter is its message, unchanged, with headers that say
// where Kafka holds it and why the stand-in refused it.

#include <string>

#include "tools/kafka-local/read_topic.h"
#include "tools/soak/layout.h"
#include "tools/soak/witness.h"

namespace soak {

// What is wrong with letter, empty when nothing: the key must name a
// message of the layout byte for byte; a poison one's value must be the
// message's as Kafka holds it, and its headers exactly those naming an
// offset that holds it, with the stand-in's mapping failure. A good
// message's letter is the tally's to count.
std::string deadLetterProblem(const Layout& layout, const tools::ReadRecord& letter, const Witness::Record& held);

}  // namespace soak
