// The simulated module's protocol core on a clock the test moves: commands in, the lines it
// answers out, without their CR.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core.h"
#include "sim.h"

namespace tarnix::test {

using Lines = std::vector<std::string>;

/// Options of a module that answers at once, with the EEPROM in memory unless a file is named.
inline sim::Options quick(std::string eeprom = {}) {
  sim::Options o;
  o.line_rate = false;
  o.eeprom_path = std::move(eeprom);
  return o;
}

class Bench {
 public:
  explicit Bench(const sim::Options &o = quick()) : core(o) {}

  Lines send(const std::string &command) {
    core.receive(command + "\r", now);
    return wait(std::chrono::nanoseconds(0));
  }

  void send_all(const Lines &commands) {
    for (const auto &c : commands)
      send(c);
  }

  /// Moves the clock on and takes the lines due by then.
  Lines wait(sim::Nanos d) {
    now += d;
    core.advance(now);
    Lines lines;
    for (std::string &l : core.take_lines(now)) {
      EXPECT_EQ(l.back(), '\r') << l;
      l.pop_back();
      lines.push_back(std::move(l));
    }
    return lines;
  }

  sim::Core core;
  sim::Nanos now{0};
};

/// A command and the lines it gets.
struct Step {
  std::string command;
  Lines lines;
};

inline void run_steps(Bench &b, const std::vector<Step> &steps) {
  for (const Step &s : steps) {
    SCOPED_TRACE(s.command);
    EXPECT_EQ(b.send(s.command), s.lines);
  }
}

}  // namespace tarnix::test
