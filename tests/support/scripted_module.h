// A scripted module in place of the serial device, and a counting pause in place of real
// sleeps: budgets are checked by count, in no time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/platform.h"

namespace tarnix::test {

class ScriptedModule {
 public:
  /// Puts itself in place of the platform, with the queues empty and the link state as at load.
  ScriptedModule();
  ~ScriptedModule();
  ScriptedModule(const ScriptedModule &) = delete;
  ScriptedModule &operator=(const ScriptedModule &) = delete;

  /// When the library sends `command`, the module answers with `lines`, filed after `delay`
  /// further pauses (0: already filed when the send returns). Each send uses the next script
  /// entry for its text; a text without one gets no answer.
  void answer(const std::string &command, std::vector<std::string> lines, uint64_t delay = 0);
  /// The next send whose text has no script entry of its own, whatever it is, is answered so.
  void answer_next(std::vector<std::string> lines, uint64_t delay = 0);
  /// The next send, whatever its text, runs `file` once it is sent: for records that no line
  /// of the module can make, filed straight into their queue.
  void answer_next_by(std::function<void()> file);

  /// Files a line now, straight into its queue, as if it had waited there.
  static void deliver(const std::string &line);
  /// Files a line now as the receive thread does, noting whether a command was outstanding and
  /// when the line came. The module's answers to commands and lines due at a pause come so.
  static void arrive(const std::string &line);
  /// The module's clock: each pause counts 100 us and each send 10 ms, so that an answer to a
  /// later command never comes within one line's time of an earlier one.
  static uint64_t now();
  static constexpr uint64_t kPauseNanos = 100'000;
  static constexpr uint64_t kSendNanos = 10'000'000;
  /// A line that reaches the host at pause `reaches_host` (counted then among the bytes the port
  /// has received; now, if that pause is past) and that the receive thread files only at pause
  /// `filed`, as a receive thread that was not given the processor in between would.
  void read_late(uint64_t reaches_host, uint64_t filed, std::string line);
  /// Files a line just before the look that follows pause number `pause` (1 for the first).
  void deliver_at_pause(uint64_t pause, std::string line);

  /// Texts handed to Send_Cmd, in order.
  const std::vector<std::string> &sent() const { return sent_; }
  /// Pauses made, all lengths together, and those of one length (a pause that may end early
  /// counts with its longest length).
  uint64_t pauses() const { return pauses_; }
  uint64_t pauses_of(uint32_t ms) const;

  int opens = 0;
  int closes = 0;
  int thread_starts = 0;
  int open_result = 0;
  int send_result = 0;
  int thread_result = 0;

 private:
  struct Pending {
    uint64_t pause;
    std::string line;
    uint64_t reaches_host = 0;  ///< 0: when it is filed
    uint64_t end = 0;           ///< bytes received through it, once it has reached the host
  };
  /// Files a line as the receive thread does, the port having received `end` bytes through it.
  static void file_received(const std::string &line, uint64_t end);
  /// Counts the lines read late whose time to reach the host has come.
  void reach_host();
  static uint64_t received_so_far();
  static uint64_t line_end_offset();

  static int open_com(uint32_t, uint8_t, uint8_t, uint8_t);
  static int close_com();
  static int send_cmd(const char *text);
  static int receive_cmd(char *, uint32_t);
  static void sleep_ms(uint32_t ms);
  /// Counts as a pause of ms: lines due then are filed, and the look follows.
  static void sleep_until_ready(uint32_t ms, bool (*ready)());
  static int start_thread(void *(*)(void *));

  static ScriptedModule *current_;
  const link::Platform *previous_ = nullptr;
  uint64_t (*previous_clock_)() = nullptr;
  using Answer = std::pair<std::vector<std::string>, uint64_t>;
  std::multimap<std::string, Answer> script_;
  std::deque<Answer> next_answers_;
  std::function<void()> next_filing_;
  std::vector<std::string> sent_;
  std::vector<Pending> pending_;
  std::map<uint32_t, uint64_t> pauses_by_length_;
  uint64_t pauses_ = 0;
  /// Bytes that have reached the host, and the end of the line being filed.
  uint64_t received_ = 0;
  uint64_t line_end_ = 0;
};

}  // namespace tarnix::test
