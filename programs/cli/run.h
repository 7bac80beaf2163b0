// Runs one parsed command through its handler in the table and prints what it gave: text for a
// person or one JSON object a line, the reason on stderr when it failed. Against the simulated
// module the JSON line also holds the command texts the module received.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "format.h"
#include "grammar.h"
#include "session.h"

namespace tarnix::tool {

/// What one command gave.
struct Report {
  const Request *request = nullptr;
  /// The error of the failed call; none on success, and none when the tool itself refused.
  std::error_code error;
  bool failed = false;
  Shown shown;
  /// Said on stderr when the command failed, in place of the error's message:
  /// "node 5  0x1018:09  aborted: 0x06090011 sub-index does not exist".
  std::string problem;
  /// What the simulated module received while the command ran; nothing against a real module.
  std::optional<std::vector<std::string>> received;
};

/// Prepares what a command needs: the module, and the link for most; throws CommandFailed
/// when the simulated module does not start or the link cannot be made. A handler that needs
/// the link only sometimes (dcf apply --dry-run needs none) calls it itself.
void prepare(Needs needs, Session &s);

/// Runs a command whose handler is in the table (not help, shell, demo or gateway).
Report run_command(const Request &request, Session &session);

/// The report as one JSON object: the command, its call, the C result and its name, ok, the
/// error, what the command showed, the problem and what the simulated module received.
Json json_line(const Report &report);

/// Prints a report (stdout for the result, stderr for a failure); the exit status, 0 or 1.
int emit(const Report &report, bool json);

/// What a command set up that ends with the link ("SYNC production on 0x080", "guarding of
/// node 5", "PDO 0x185 on node 5"); empty when it set up nothing of the kind (a single SYNC,
/// period 0, guard time 0).
std::string lasts_with_link(const Request &request);

/// Holds the link open after such a command succeeded, saying so on stderr: for its --seconds,
/// else, when the session runs this one command, until SIGINT or SIGTERM (the shell returns at
/// once). Returns at once for any other command.
void hold_link(const Request &request, const Session &session);

/// Flushes standard output; after a failed write the reason is said once on stderr and the
/// status is at least 1.
int check_output(int status);

}  // namespace tarnix::tool
