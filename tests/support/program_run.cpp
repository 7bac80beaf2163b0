/*
 * Runs a child process with its three standard streams on pipes and gathers what it prints until
 * both output pipes end or the bound passes. The parent writes the input and closes that pipe,
 * then polls output and error in one loop, so that neither fills up while the other is waited for.
 * A child that still holds a pipe open at the deadline is killed.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tarnix::test {

ProgramRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                       const std::string &input, std::chrono::milliseconds bound) {
  int in[2], out[2], err[2];
  // The flag keeps these descriptors out of the child, while the dup2 copies on 0, 1 and 2 survive
  // the exec. A child that inherited in[1] would never see the end of its input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held out[1] or err[1], the reads below would never reach end of file.
  for (int fd : {in[0], out[1], err[1]})
    ::close(fd);
  ProgramRun run;
  if (spawned == 0) {
    // A program that refused at once has closed its input already.
    ::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const ssize_t n = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *texts[2] = {&run.out, &run.err};
  while (spawned == 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    // Rounded up, so that a remainder of 0.4 ms still polls for 1 ms.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char chunk[512];
      const ssize_t n = ::read(fds[k].fd, chunk, sizeof chunk);
      if (n > 0) texts[k]->append(chunk, static_cast<std::size_t>(n));
      // poll ignores a negative descriptor and clears its revents.
      if (n <= 0) fds[k].fd = -1;
    }
  }
  run.exited = spawned == 0 && fds[0].fd < 0 && fds[1].fd < 0;
  if (spawned == 0 && !run.exited) ::kill(pid, SIGKILL);
  if (spawned == 0) ::waitpid(pid, &run.status, 0);
  ::close(out[0]);
  ::close(err[0]);
  return run;
}

}  // namespace tarnix::test
