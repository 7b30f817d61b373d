#pragma once

// The switches of a stand-in that runs as its own process, changed by
// lines on its standard input (as kafka-local takes "down"/"up").

#include "tools/es-standin/es_standin.h"

namespace tools {

// Applies each line read from input to server and answers it on output
// ("ok: LINE" or "error: WHY"), until stop becomes readable; when input
// ends, only waits for stop. Runs on the caller's thread.
void runControlInput(EsStandin& server, int input, int stop, int output);

}  // namespace tools
