// A program run as a process with a standard input of the test's, its output and its exit
// status collected, within a bound.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tarnix::test {

struct ProgramRun {
  /// False when it still ran after the bound and was killed.
  bool exited = false;
  /// As waitpid gives it.
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs the program with the arguments and this on its standard input (then closed), until it
/// has closed its output and error, at most `bound`.
ProgramRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                       const std::string &input, std::chrono::milliseconds bound);

}  // namespace tarnix::test
