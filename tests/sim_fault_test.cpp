// The simulated module's injected faults, in its protocol core on a clock the test moves: what
// each fault does to the lines the module sends and to the commands it takes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core.h"
#include "sim.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using tarnix::sim::Core;
using tarnix::sim::Fault;
using tarnix::sim::FaultKind;
using tarnix::sim::Nanos;
using tarnix::sim::Options;
using Lines = std::vector<std::string>;

Options paced(bool line_rate) {
  Options o;
  o.line_rate = line_rate;
  return o;
}

Fault fault(FaultKind kind, std::chrono::milliseconds duration = 0ms,
            std::chrono::milliseconds delay = 0ms) {
  Fault f;
  f.kind = kind;
  f.duration = duration;
  f.delay = delay;
  return f;
}

/// A core on a clock the test moves; what leaves the line is kept as one byte stream.
class Line {
 public:
  explicit Line(bool line_rate = false) : core(paced(line_rate)) {}

  /// Sends a command now and moves the clock by `d`; returns the lines that left meanwhile.
  Lines send(const std::string &command, Nanos d = 0ns) {
    core.receive(command + "\r", now);
    return wait(d);
  }

  Lines wait(Nanos d) {
    now += d;
    core.advance(now);
    Lines lines;
    for (std::string &l : core.take_lines(now)) {
      stream += l;
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(std::move(l));
    }
    return lines;
  }

  void inject(const Fault &f) { core.inject(f, now); }

  Core core;
  Nanos now{0};
  std::string stream;
};

const Lines kLinked = {"C05", "A05"};

void link(Line &line) {
  for (const std::string &c : kLinked)
    EXPECT_EQ(line.send(c, 1ms), Lines{">"}) << c;
}

TEST(SimFault, SilenceTakesNoCommandAndSendsNothingUntilItEnds) {
  Line line;
  link(line);
  line.inject(fault(FaultKind::kSilence, 100ms));
  EXPECT_TRUE(line.core.fault_active(line.now));
  EXPECT_EQ(line.send("S05100000", 99ms), Lines{});
  EXPECT_EQ(line.send("M05", 1ms), Lines{});
  EXPECT_FALSE(line.core.fault_active(line.now));
  EXPECT_EQ(line.send("S05100000"), Lines{">i0584300100091010F00"});
  EXPECT_EQ(line.core.fault_counts().commands_ignored, 2u);
}

// A line keeps the first half of its text, rounded up, and its line end: an acknowledgement
// stays whole.
TEST(SimFault, CutLinesLoseTheSecondHalfOfTheirText) {
  Line line;
  link(line);
  line.inject(fault(FaultKind::kCutLines, 50ms));
  EXPECT_EQ(line.send("S05100000"), Lines{">i058430010"});
  EXPECT_EQ(line.send("M05"), Lines{">M0"});
  EXPECT_EQ(line.send("A05"), Lines{">"});
  EXPECT_EQ(line.send("X"), Lines{"R0"});
  EXPECT_EQ(line.core.fault_counts().lines_cut, 3u);
  line.wait(50ms);
  EXPECT_EQ(line.send("M05"), Lines{">M05FF"});  // the guarding toggle flipped with the first
}

// Answers go out twice; what the module sends unasked does not.
TEST(SimFault, DoubledRepliesAreSentTwiceUnaskedLinesOnce) {
  Line line;
  link(line);
  line.inject(fault(FaultKind::kDoubledReplies, 50ms));
  EXPECT_EQ(line.send("A05"), (Lines{">", ">"}));
  EXPECT_EQ(line.send("S05100000"), (Lines{">i0584300100091010F00", ">i0584300100091010F00"}));
  EXPECT_TRUE(line.core.plug(5, line.now));
  EXPECT_EQ(line.wait(0ms), Lines{"<R02_05"});
  EXPECT_EQ(line.core.fault_counts().replies_doubled, 2u);
  line.wait(50ms);
  EXPECT_EQ(line.send("A05"), Lines{">"});
}

// A command taken in the window waits out the delay; one taken after it is answered in turn.
TEST(SimFault, LateRepliesLeaveAfterTheDelayAndInOrder) {
  Line line;
  link(line);
  line.inject(fault(FaultKind::kLateReplies, 100ms, 2500ms));
  EXPECT_EQ(line.send("A05", 150ms), Lines{});
  EXPECT_TRUE(line.core.fault_active(line.now));  // the window is over, its command waits
  EXPECT_EQ(line.send("M05", 2349ms), Lines{});
  EXPECT_EQ(line.wait(1ms), (Lines{">", ">M057F"}));
  EXPECT_FALSE(line.core.fault_active(line.now));
  EXPECT_EQ(line.core.fault_counts().commands_delayed, 1u);
  EXPECT_EQ(line.send("M05"), Lines{">M05FF"});
}

// Faults ended early: silence takes commands again at once.
TEST(SimFault, SilenceEndedEarlyTakesCommandsAgain) {
  Line line;
  link(line);
  line.inject(fault(FaultKind::kSilence, 60000ms));
  EXPECT_EQ(line.send("S05100000", 1000ms), Lines{});
  line.core.end_faults(line.now);
  EXPECT_FALSE(line.core.fault_active(line.now));
  EXPECT_EQ(line.send("S05100000"), Lines{">i0584300100091010F00"});
  EXPECT_EQ(line.core.fault_counts().commands_ignored, 1u);
}

// Late replies ended early: the module answers at once, in order, what the fault held back and
// what waits behind it; a command still arriving then is answered when its last character has
// come.
TEST(SimFault, HeldRepliesLeaveWhenTheFaultsEnd) {
  Line line(true);
  link(line);
  line.inject(fault(FaultKind::kLateReplies, 100ms, 60000ms));
  EXPECT_EQ(line.send("A05", 10ms), Lines{});
  EXPECT_EQ(line.send("M05", 1000ms), Lines{});
  line.core.receive("A05\r", line.now);
  EXPECT_TRUE(line.core.fault_active(line.now));
  line.core.end_faults(line.now);
  EXPECT_FALSE(line.core.fault_active(line.now));
  EXPECT_EQ(line.wait(5ms), (Lines{">", ">M057F", ">"}));
  EXPECT_EQ(line.core.fault_counts().commands_delayed, 2u);
  EXPECT_EQ(line.send("M05", 5ms), Lines{">M05FF"});
}

// At line rate the first two segments leave (22 characters and CR each, 1.9966 ms), then the
// module resets: the last two never come. It boots for 20 ms, ignoring commands, then sends
// its boot-up and needs the bit-rate command again.
TEST(SimFault, ResetInTheMiddleOfASegmentedUploadForgetsTransferAndState) {
  Line line(true);
  link(line);
  line.inject(fault(FaultKind::kResetInUpload));
  EXPECT_TRUE(line.core.fault_active(line.now));
  EXPECT_EQ(line.send("S05100800", 10ms),
            (Lines{">s058005461726E697820", ">s0581073696D756C6174"}));
  EXPECT_EQ(line.core.fault_counts().resets, 1u);
  EXPECT_EQ(line.send("A05", 10ms), Lines{});
  EXPECT_EQ(line.wait(10ms), Lines{"<R02_00"});
  EXPECT_FALSE(line.core.fault_active(line.now));
  EXPECT_EQ(line.send("A05", 5ms), Lines{"R03"});
  EXPECT_EQ(line.core.fault_counts().commands_ignored, 1u);
  // Configured again, the node list is empty: the node must be added again.
  EXPECT_EQ(line.send("C05", 5ms), Lines{">"});
  EXPECT_EQ(line.send("S05100000", 5ms), Lines{"R04"});
  EXPECT_EQ(line.send("A05", 5ms), Lines{">"});
  EXPECT_EQ(line.send("S05100800", 10ms).size(), 4u);
}

TEST(SimFault, ResetKeepsTheSavedPollingListsAndForgetsTheRest) {
  Line line;
  link(line);
  for (const char *c : {"Ep18503E80", "EW", "Ep20103E80", "D05185t000000000", "Y0800064"})
    line.send(c);
  line.inject(fault(FaultKind::kReset));
  EXPECT_EQ(line.wait(20ms), Lines{"<R02_00"});
  EXPECT_EQ(line.send("C05"), Lines{">"});
  EXPECT_EQ(line.send("Egp"), Lines{"^20003\1\x8\x5"s});
  EXPECT_EQ(line.send("Egc00"), Lines{"^30004\2\0\x8\0"s});
}

// 100 ms of flood at line rate: an event of 22 characters and CR takes 1.9965 ms of the line.
// Their data carry the sequence number and its complement, low byte first. An answer taken
// meanwhile leaves right after the event on the line: its 7 characters (0.6076 ms) push the
// rest back, so 50 events start within the window, the last at 100.44 ms.
TEST(SimFault, EventFloodFillsTheLineWithNumberedEventsAndAnswersBetween) {
  Line line(true);
  link(line);
  line.inject(fault(FaultKind::kEventFlood, 100ms));
  Lines lines = line.send("M05", 50ms);
  const Lines rest = line.wait(60ms);
  lines.insert(lines.end(), rest.begin(), rest.end());
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[0], "<P7E0800000000FFFFFFFF");
  EXPECT_EQ(lines[1], ">M057F");
  EXPECT_EQ(lines[2], "<P7E0801000000FEFFFFFF");
  EXPECT_EQ(lines[3], "<P7E0802000000FDFFFFFF");
  EXPECT_EQ(lines[50], "<P7E0831000000CEFFFFFF");
  EXPECT_EQ(line.core.fault_counts().flood_events, 50u);
  EXPECT_FALSE(line.core.fault_active(line.now));
}

// 50 ms of line is 576 characters. Noise fills them in bursts of random bytes, up to 32 each,
// the last one started before the window ends; the module's own lines go out between bursts,
// here a reply of 22 characters. So the noise is at least 554 and under 586 bytes.
TEST(SimFault, NoiseSendsRandomBytesAtLineRateWithTheLinesBetween) {
  Line line(true);
  link(line);
  const std::size_t before = line.stream.size();
  line.inject(fault(FaultKind::kNoise, 50ms));
  line.send("S05100000", 20ms);
  line.wait(40ms);
  const uint64_t noise = line.core.fault_counts().noise_bytes;
  EXPECT_GE(noise, 554u);
  EXPECT_LT(noise, 586u);
  EXPECT_EQ(line.stream.size() - before, noise + 22u);
  EXPECT_NE(line.stream.find(">i0584300100091010F00\r"), std::string::npos);
  EXPECT_EQ(line.send("S05100000", 5ms), Lines{">i0584300100091010F00"});
}

TEST(SimFault, NoiseIsTheSameForTheSameSeed) {
  std::string streams[2];
  for (std::string &s : streams) {
    Line line;
    line.inject(fault(FaultKind::kNoise, 10ms));
    line.wait(20ms);
    s = line.stream;
  }
  EXPECT_GT(streams[0].size(), 100u);
  EXPECT_EQ(streams[0], streams[1]);
}

}  // namespace
