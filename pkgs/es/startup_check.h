#pragma once

// The start-up check over the node list. Each node is tried as one node
// alone always was: HEAD until it answers 2xx or the check's time is up.
// With several nodes each is tried on its own thread, side by side, so a
// slow or black-holed node adds nothing to the others' time; the first
// node to pass ends the check for all: no node tries again, and an attempt
// still in flight the start-up grace later is given up.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/es/http.h"
#include "pkgs/es/url.h"

namespace es {

struct Timing;

// What the check saw of one node.
struct NodeStart {
  bool passed = false;
  error::Error last;  // kept by the one-node rule: an error, or the 401 status error
  bool lastIsFinal = false;
  std::chrono::steady_clock::time_point lastAt{};
  std::string why;  // what the node gave last: an error or a status error; empty: nothing yet
};

// Tries every node; conn serves the first (with one node, the only one),
// so that its connection is kept for the initial health check.
std::vector<NodeStart> checkAtStart(const std::vector<Node>& nodes, const Timing& timing, HttpConn& conn);

// The verdict when no node passed, from what each gave. One node: the
// text one address always had. Several: that of the node whose error came
// last, named.
error::Error startupFailure(const std::vector<Node>& nodes, const std::vector<NodeStart>& starts);

// The warning for a node that had not answered when another passed.
std::string missedAtStart(const Node& node, const NodeStart& start);

}  // namespace es
