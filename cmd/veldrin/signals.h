#pragma once

// How the main thread waits for the end of the running service: SIGINT or
// SIGTERM, or another thread that failed and wakes it.

#include "pkgs/error/error.h"

namespace signals {

// Creates the wake-up pipe, then takes SIGINT and SIGTERM: the first of
// them wakes waitForStop, later ones are dropped. Until this runs, the two
// keep their default effect and end the process.
error::Error listenForStop();

// Any thread, once listenForStop succeeded: wakes waitForStop as a signal
// does, without taking its place.
void wake();

// On the main thread: blocks until the first signal or a wake.
void waitForStop();

}  // namespace signals
