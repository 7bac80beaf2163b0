// tarnix demo: every family against the simulated module, one line a step with the call, the
// command texts the module received and the result, then a summary.
#pragma once

#include "session.h"

namespace tarnix::tool {

/// Runs the demo on a simulated module of its own; 0 when every step passed, else 1.
int run_demo(SessionOptions options);

}  // namespace tarnix::tool
