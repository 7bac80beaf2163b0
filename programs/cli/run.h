// Runs one parsed command against the module through the library's exports and prints what it
// gave: text for a person or one JSON object a line, the result on stderr when it failed.
#pragma once

#include <functional>
#include <string>

#include "events.h"
#include "format.h"
#include "grammar.h"
#include "session.h"

namespace tarnix::tool {

/// What one command gave.
struct Report {
  const Request *request = nullptr;
  int result = 0;
  /// The command failed although the call returned RES_OK (a read answered by an abort, an
  /// event retrieval that found nothing).
  bool failed = false;
  Shown shown;
  /// Said after the result on stderr when the command failed: "node 5 aborted ...".
  std::string problem;
  /// The RES_ codes the result is named from when it came from another call than the
  /// command's own (the configure before it); empty for the command's own codes.
  std::span<const int> codes{};
};

/// Runs a command of the link, nmt, sdo, pdo, io, poll families, event or events.
Report run_command(const Request &request, Session &session);

/// Prints a report (stdout for the result, stderr for a failure); the exit status, 0 or 1.
int emit(const Report &report, bool json);

}  // namespace tarnix::tool
