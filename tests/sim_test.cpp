// The simulated module: its protocol core driven in process on a clock the test moves, and a
// few runs of the real transport against the real library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core.h"
#include "eeprom.h"
#include "sim.h"
#include "support/sim_bench.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using tarnix::sim::Core;
using tarnix::sim::Nanos;
using tarnix::sim::Options;
using tarnix::test::Bench;
using tarnix::test::Lines;
using tarnix::test::quick;
using tarnix::test::run_steps;

// Configures the module and adds node 5. The order matters, since A05 before a C05 is answered
// R03. Node 5 is then pre-operational (M05 reads 7F), so tests that need PDO traffic also send
// M0501.
const Lines kLinked = {"C05", "A05"};

// Takes the first list by value, so appending to it leaves the shared kLinked as it was.
Lines with(Lines a, const Lines &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Answers: one command, after a setup, and the lines it gets ----------------------------

struct AnswerRow {
  // Becomes the last part of the gtest test name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char *name;
  Lines setup;
  std::string command;
  // The whole answer, in order. List answers hold zero bytes, so those rows use the s suffix:
  // "^00004\0\2\0\5"s is ten characters, six of header and then the digits 0 2 0 5 for nodes 02
  // and 05. A plain literal would end at the first zero byte.
  Lines lines;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of AnswerRow.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const AnswerRow &row, std::ostream *out) {
  *out << row.name;
}

class Answers : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(Answers, LinesForCommand) {
  const AnswerRow &row = GetParam();
  // A new bench for each row, so no row depends on what another one configured, installed or
  // saved.
  Bench b;
  b.send_all(row.setup);
  EXPECT_EQ(b.send(row.command), row.lines);
}

// SDO frames: byte 0 the command specifier, index low byte first, subindex, four data bytes.
INSTANTIATE_TEST_SUITE_P(
    SimCore, Answers,
    ::testing::Values(
        AnswerRow{"ConfigureAcknowledged", {}, "C05", {">"}},
        AnswerRow{"CommandBeforeConfigure", {}, "A05", {"R03"}},
        AnswerRow{"StopBeforeConfigure", {}, "Q00", {"R03"}},
        AnswerRow{"BitRateAboveSeven", {}, "C08", {"R02"}},
        AnswerRow{"UnknownLetters", kLinked, "X05", {"R01"}},
        AnswerRow{"UnknownLetterGroup", kLinked, "Ez", {"R01"}},
        AnswerRow{"LowercaseHex", kLinked, "S05100a00", {"R02"}},
        AnswerRow{"FieldMissing", kLinked, "S051008", {"R02"}},
        AnswerRow{"FieldTooMany", kLinked, "A055", {"R02"}},
        AnswerRow{"CommandTooLong", kLinked, std::string(300, 'S'), {"R02"}},
        AnswerRow{"AddNodeNotOnBus", kLinked, "A07", {"R05"}},
        AnswerRow{"AddNodeZero", kLinked, "A00", {"R02"}},
        AnswerRow{"AddNodeAgain", kLinked, "A05", {">"}},
        AnswerRow{"NodeNotInList", kLinked, "S02100000", {"R04"}},
        AnswerRow{"RemoveNode", kLinked, "R05", {">"}},
        AnswerRow{"RemoveUnlistedNode", kLinked, "R02", {"R04"}},
        AnswerRow{"StatePreOperational", kLinked, "M05", {">M057F"}},
        AnswerRow{"NmtUnknownCommand", kLinked, "M0503", {"R02"}},
        AnswerRow{"NmtUnlistedNode", kLinked, "M0201", {"R04"}},
        AnswerRow{"StopNotZero", kLinked, "Q01", {"R02"}},
        AnswerRow{"SyncCobIdTooLarge", kLinked, "Y800", {"R02"}},
        AnswerRow{"GuardingStoppedNode", with(kLinked, {"M0502"}), "g0500C803", {"R05"}},
        AnswerRow{"UploadDeviceType", kLinked, "S05100000", {">i0584300100091010F00"}},
        AnswerRow{"UploadVendorId", kLinked, "S05101801", {">i058431810014E525400"}},
        AnswerRow{"UploadU16", kLinked, "S05101700", {">i0584B17100000000000"}},
        AnswerRow{"UploadU8", kLinked, "S05100100", {">i0584F01100000000000"}},
        AnswerRow{"UploadNoObject", kLinked, "S05123400", {">i0588034120000000206"}},
        AnswerRow{"UploadNoSubindex", kLinked, "S05100001", {">i0588000100111000906"}},
        AnswerRow{"UploadWriteOnly", kLinked, "S05200000", {">i0588000200001000106"}},
        AnswerRow{"UploadStoppedNode", with(kLinked, {"M0502"}), "S05100000", {"R05"}},
        AnswerRow{"DownloadU16", kLinked, "s0510170002dE803", {">i0586017100000000000"}},
        AnswerRow{"DownloadReadOnly", kLinked, "s0510000004d00000000", {">i0588000100002000106"}},
        AnswerRow{"DownloadLength", kLinked, "s0562000102d5555", {">i0588000620110000706"}},
        AnswerRow{"DownloadValueRange", kLinked, "s0510050004d00000040", {">i0588005100030000906"}},
        AnswerRow{"DownloadPairsMissing", kLinked, "s0562000102d55", {"R02"}},
        AnswerRow{"AbortSdo", kLinked, "O05100800", {">"}},
        AnswerRow{"Scan", {"C05"}, "Ea", {"^00004\0\2\0\5"s, "R00"}},
        AnswerRow{"ScanAddsNodes", {"C05", "Ea"}, "M02", {">M027F"}},
        AnswerRow{"InstallExistingPdo", kLinked, "D05185t000000000", {">i0586000180100000000"}},
        AnswerRow{"InstallMappingEntry",
                  kLinked,
                  "D05185t108010060",
                  {">i0586000180100000000", ">i05860001A0000000000", ">i05860001A0100000000",
                   ">i05860001A0000000000", ">i0586000180100000000"}},
        AnswerRow{"InstallUnmappableObject",
                  kLinked,
                  "D05185t108000010",
                  {">i0586000180100000000", ">i05860001A0000000000", ">i05880001A0141000406"}},
        AnswerRow{"InstallNoFreePdo",
                  with(kLinked, {"D05190t000000000", "D05191t000000000"}),
                  "D05192t000000000",
                  {"R06"}},
        AnswerRow{"InstallEntryAboveEight", kLinked, "D05185t908010060", {"R02"}},
        AnswerRow{"RemoveMissingPdo", kLinked, "K05185t", {"R07"}},
        AnswerRow{"RemoveInstalledPdo", with(kLinked, {"D05185t000000000"}), "K05185t", {">"}},
        AnswerRow{
            "RemoveMappingEntryAbsent", with(kLinked, {"D05185t000000000"}), "K05185t2", {"R07"}},
        AnswerRow{"PdoResponseNotInstalled", kLinked, "N0518510000", {"R07"}},
        AnswerRow{"PdoResponseFlagTwo", kLinked, "N0518520000", {"R02"}},
        AnswerRow{"WritePdoNoData", kLinked, "p20500", {"R02"}},
        AnswerRow{"WritePdoNineBytes", kLinked, "p20509" + std::string(18, '0'), {"R02"}},
        AnswerRow{"RemoteRequestNodeNotOperational", kLinked, "P185", {"R05"}},
        AnswerRow{"RemoteRequestNoSuchPdo", with(kLinked, {"M0501"}), "P105", {"R05"}},
        AnswerRow{"TxTypeReserved", kLinked, "T05185F5", {"R02"}},
        AnswerRow{"TxTypeUnknownPdo", kLinked, "T05199FF", {"R07"}},
        AnswerRow{"TxType", kLinked, "T05185FF", {">"}},
        AnswerRow{"LoadNothingSaved", kLinked, "ER", {"R08"}},
        AnswerRow{"SdoPollListEmpty", kLinked, "Egs05", {"^10000"}},
        AnswerRow{"SdoPollListNodeZero", kLinked, "Egs00", {"R02"}},
        AnswerRow{"SdoPollUnlistedNode", kLinked, "Es0260000100641", {"R04"}},
        AnswerRow{"SdoPollPeriodZero", kLinked, "Es0560000100001", {"R02"}},
        AnswerRow{"DeleteMissingSdoPoll", kLinked, "ES05600001", {"R07"}},
        AnswerRow{"DeleteMissingPdoPoll", kLinked, "EP181", {"R07"}},
        AnswerRow{"CobIdListOfNode", kLinked, "Egc05", {"^30004\3\0\x8\x5"s}},
        AnswerRow{"CobIdListAll",
                  with(kLinked, {"D05185t000000000"}),
                  "Egc00",
                  {"^3000C\2\0\x8\0"s
                   "\3\0\x8\x5"s
                   "\0\1\x8\x5"s}}),
    [](const ::testing::TestParamInfo<AnswerRow> &row) { return std::string(row.param.name); });

// ---- Framing --------------------------------------------------------------------------------

TEST(SimCore, LinesEndInCrAndCommandsEndInCrOrLf) {
  Core core(quick());
  core.receive("C05\r", 0ns);
  core.advance(0ns);
  // Lines taken from the core directly still end in CR; those that Bench returns are compared
  // without it.
  EXPECT_EQ(core.take_lines(0ns), Lines{">\r"});
  core.receive("Q00\n", 0ns);
  core.advance(0ns);
  // One line and not two: take_lines hands a line over once, so the answer to C05 does not come
  // back here.
  EXPECT_EQ(core.take_lines(0ns), Lines{">\r"});
  // CR LF is one line end: the empty line between them gets no answer.
  core.receive("C05\r\nA05\r\n", 0ns);
  core.advance(0ns);
  EXPECT_EQ(core.take_lines(0ns), (Lines{">\r", ">\r"}));
}

TEST(SimCore, CommandSplitAcrossReadsIsTakenWhole) {
  Core core(quick());
  core.receive("C0", 0ns);
  core.advance(0ns);
  // Half a command gets neither an answer nor an error; it waits for its line end.
  EXPECT_TRUE(core.take_lines(0ns).empty());
  core.receive("5\r", 0ns);
  core.advance(0ns);
  EXPECT_EQ(core.take_lines(0ns), Lines{">\r"});
}

// The hook gets each command as it came off the line, without its line end, in order, once
// its line end is there: split across reads, after CR LF, one too long for the module (its
// first 255 characters) and one that a silence then drops. An empty line is no command.
TEST(SimCore, EveryCommandTakenFromTheLineReachesTheHookAsItCame) {
  // Declared before the core, because the hook holds a reference to it and must not outlive it.
  Lines seen;
  Options o = quick();
  o.on_command = [&](std::string_view command) { seen.emplace_back(command); };
  Core core(o);
  core.receive("C05\r\nA0", 0ns);
  // The hook has already run inside receive, before any advance. The pending "A0" is not reported
  // until its line end comes.
  EXPECT_EQ(seen, Lines{"C05"});
  // Finishes A05, sends a download, then an empty line (the second CR) and 300 characters in one
  // line. That makes three commands here, and with the earlier C05 four answers below.
  core.receive("5\ns0510170002dE803\r\r" + std::string(300, '7') + "\r", 0ns);
  core.advance(0ns);
  EXPECT_EQ(core.take_lines(0ns), (Lines{">\r", ">\r", ">i0586017100000000000\r", "R02\r"}));
  tarnix::sim::Fault silence;
  silence.kind = tarnix::sim::FaultKind::kSilence;
  silence.duration = 50ms;
  // The silence starts at 0 ns and lasts 50 ms, so the command received at 0 ns falls inside it.
  core.inject(silence, 0ns);
  core.receive("S05100800\r", 0ns);
  core.advance(0ns);
  EXPECT_TRUE(core.take_lines(0ns).empty());
  // The dropped command is counted, although the hook saw it too: the hook reports what came off
  // the line, not what was carried out.
  EXPECT_EQ(core.fault_counts().commands_ignored, 1u);
  EXPECT_EQ(seen, (Lines{"C05", "A05", "s0510170002dE803", std::string(255, '7'), "S05100800"}));
}

// The device name (25 characters) needs four segments: toggle in bit 4, unused bytes in bits
// 1 to 3, the last-segment bit in bit 0; no initiate reply comes before them.
TEST(SimCore, SegmentedUploadSendsSegmentFramesOnly) {
  Bench b;
  b.send_all(kLinked);
  // Seven data bytes fit in a segment, so 25 characters split as 7 + 7 + 7 + 4. The last specifier
  // is toggle 0x10, plus 3 unused bytes shifted left by one (0x06), plus the last bit 0x01, which
  // gives 0x17.
  EXPECT_EQ(b.send("S05100800"), (Lines{">s058005461726E697820",     // 00 "Tarnix "
                                        ">s0581073696D756C6174",     // 10 "simulat"
                                        ">s05800656420492F4F20",     // 00 "ed I/O "
                                        ">s058176E6F6465000000"}));  // 17 "node", 3 unused, last
}

// List payload bytes are digit values sent raw: 0x0D (the digit D) is payload, not a line end.
TEST(SimCore, ListMessageCarriesRawDigitValuesByCount) {
  Core core(quick());
  // The first entry's index 100D is what puts a raw 0x0D into the list; its CR-like byte must not
  // be mistaken for the end of the line.
  for (const char *c : {"C05\r", "A05\r", "Es05100D0003E80\r", "Es0560000100641\r"})
    core.receive(c, 0ns);
  core.receive("Egs05\r", 0ns);
  core.advance(0ns);
  const Lines lines = core.take_lines(0ns);
  // Stops the test here if a line is missing, since lines[4] would otherwise read past the end.
  // The five are four acknowledgements and the list.
  ASSERT_EQ(lines.size(), 5u);
  // The count 000C is 12 digits, six for each entry: index 100D with subindex 00, then 6000 with
  // 01. A reader has to go by this count and not look for the CR.
  EXPECT_EQ(lines[4],
            "^1000C\x1\0\0\xD\0\0"s
            "\x6\0\0\0\0\x1\r"s);
}

TEST(SimCore, PdoPollListAndReplacedEntry) {
  Bench b;
  // The third command names COB-ID 181 again and takes the place of the first entry, so the list
  // holds two entries in their old order: six digits, 181 then 201.
  b.send_all({"C05", "Ep18100648", "Ep20100640", "Ep18101F48"});
  EXPECT_EQ(b.send("Egp"), Lines{"^20006\1\x8\1\2\0\1"s});
}

// ---- Pacing at 115200 bit/s: 86806 ns a character -------------------------------------------

TEST(SimCore, LineRateTakesCommandWhenItsCharactersArrivedAndPacesAnswers) {
  Options o;
  o.line_rate = true;
  Core core(o);
  core.receive("C05\r", 0ns);  // 4 characters: taken at 347224 ns
  // One nanosecond before the last character is in, the command is not taken yet, and next_due
  // names the moment at which it will be.
  core.advance(347223ns);
  EXPECT_EQ(core.next_due(), std::optional<Nanos>(347224ns));
  core.advance(347224ns);
  EXPECT_TRUE(core.take_lines(347224ns).empty());
  // 347224 + 2 x 86806 = 520836: the two characters of the answer start once the command is taken.
  EXPECT_EQ(core.next_due(), std::optional<Nanos>(520836ns));  // ">" and CR leave by then
  EXPECT_TRUE(core.take_lines(520835ns).empty());
  EXPECT_EQ(core.take_lines(520836ns), Lines{">\r"});

  // A05 is taken at 1347224 ns; S05100800 (10 characters) at 2215284 ns. Its four segment
  // lines of 22 characters each leave 1909732 ns apart: by 4125016, 6034748, 7944480 and
  // 9854212 ns.
  core.receive("A05\rS05100800\r", 1'000'000ns);
  // At 3 ms the SDO command is already taken, but its first segment line is still leaving, so the
  // acknowledgement of A05 is the one line ready.
  core.advance(3'000'000ns);
  EXPECT_EQ(core.take_lines(3'000'000ns), Lines{">\r"});
  EXPECT_EQ(core.take_lines(4'125'015ns).size(), 0u);
  EXPECT_EQ(core.take_lines(4'125'016ns).size(), 1u);
  // The second and third segment lines are both out by 7944480 ns; the fourth needs one nanosecond
  // more.
  EXPECT_EQ(core.take_lines(9'854'211ns).size(), 2u);
  EXPECT_EQ(core.take_lines(9'854'212ns).size(), 1u);
}

// ---- NMT ------------------------------------------------------------------------------------

// The state line's bit 7 is the guarding toggle: it alternates, and starts at 0 after a reset.
TEST(SimCore, NmtTransitionsAndGuardingToggle) {
  Bench b;
  b.send_all({"C05", "A05", "A02"});
  // The toggle flips with each state read of node 5: 7F, FF, 05, 84, 7F, 85 carry bit 7 as 0, 1,
  // 0, 1, 0, 1. It runs per node, so node 2 reads 05 at its first request while node 5 goes on to
  // 85. Node number 00 addresses both listed nodes, and their boot lines come in node order.
  run_steps(b, {{"M05", {">M057F"}},
                {"M05", {">M05FF"}},
                {"M0501", {">"}},
                {"M05", {">M0505"}},
                {"M0502", {">"}},
                {"M05", {">M0584"}},
                {"M0580", {">"}},
                {"M05", {">M057F"}},
                {"M0501", {">"}},
                {"M05", {">M0585"}},
                {"M0581", {">", "<R02_05"}},
                {"M05", {">M057F"}},
                {"M0501", {">"}},
                {"M0582", {">", "<R02_05"}},
                {"M05", {">M057F"}},
                {"M0001", {">"}},
                {"M02", {">M0205"}},
                {"M05", {">M0585"}},
                {"M0081", {">", "<R02_02", "<R02_05"}},
                {"M02", {">M027F"}}});
}

TEST(SimCore, ResetCommunicationKeepsOutputsResetNodeClearsThem) {
  Bench b;
  b.send_all(kLinked);
  // Sets output 0x6200 to 55 and object 0x1017 to 03E8 (1000). Command 82 puts 0x1017 back to 0
  // and leaves the output at 55; command 81 then clears the output as well. The boot line <R02_05
  // follows both resets.
  run_steps(b, {{"s0562000101d55", {">i0586000620100000000"}},
                {"s0510170002dE803", {">i0586017100000000000"}},
                {"M0582", {">", "<R02_05"}},
                {"S05620001", {">i0584F00620155000000"}},
                {"S05101700", {">i0584B17100000000000"}},
                {"M0581", {">", "<R02_05"}},
                {"S05620001", {">i0584F00620100000000"}}});
}

// ---- PDOs, SYNC and emergencies -------------------------------------------------------------

TEST(SimCore, SynchronousTransmitPdoForwardedOnEverySync) {
  Bench b;
  // The transmission type 01 in T0518501 ties PDO 185 to each SYNC. The node must also be started
  // with M0501 before it sends PDOs.
  b.send_all({"C05", "A05", "D05185t000000000", "T0518501", "M0501"});
  b.core.set_digital_inputs(5, 0xA5, b.now);
  EXPECT_EQ(b.send("Y080"), (Lines{">", "<P1851A5"}));
  // With a period, 0064 = 100 ms, the first SYNC goes out one full period after the command.
  // Without one, as in the line before, a single SYNC goes out at once.
  EXPECT_EQ(b.send("Y0800064"), Lines{">"});
  EXPECT_EQ(b.wait(99ms), Lines{});
  EXPECT_EQ(b.wait(1ms), Lines{"<P1851A5"});
  EXPECT_EQ(b.wait(100ms), Lines{"<P1851A5"});
  // A SYNC on another COB-ID is not the node's: nothing is sent.
  EXPECT_EQ(b.send("Y081"), Lines{">"});
}

TEST(SimCore, ChangeDrivenTransmitPdoOnlyWhenInputsChange) {
  Bench b;
  b.send_all({"C05", "A05", "D05185t000000000", "M0501"});
  b.core.set_digital_inputs(5, 0x0F, b.now);
  EXPECT_EQ(b.wait(100ms), Lines{"<P18510F"});
  // The inputs stay at 0F for three more sample periods, and an unchanged value is not sent again.
  EXPECT_EQ(b.wait(300ms), Lines{});
  b.core.set_digital_inputs(5, 0x10, b.now);
  EXPECT_EQ(b.wait(100ms), Lines{"<P185110"});
  // Response flag 0: the node still sends, the module no longer forwards.
  EXPECT_EQ(b.send("N0518500000"), Lines{">"});
  b.core.set_digital_inputs(5, 0x11, b.now);
  EXPECT_EQ(b.wait(100ms), Lines{});
}

TEST(SimCore, SyncOverrunReportedOnceWhenTheLineCannotKeepUp) {
  Options o;
  o.line_rate = true;
  Core core(o);
  // The analogue PDO (0x285, four bytes) goes out on every SYNC: 15 characters, 1.3 ms a SYNC.
  core.receive("C05\rA05\rD05285t000000000\rT0528501\rM0501\rY0800001\r", 0ns);
  // A SYNC comes each millisecond while its PDO line needs 15 x 86806 = 1302090 ns to leave, so
  // the backlog grows for the whole 100 ms.
  core.advance(100ms);
  // Read at 1 s, long after the queued lines had time to leave, so that the overrun report is
  // among them.
  const Lines lines = core.take_lines(1s);
  int overruns = 0;
  for (const auto &l : lines)
    overruns += l == "<R04_00\r";
  // One report for the whole backlog, not one for each SYNC that came too soon.
  EXPECT_EQ(overruns, 1);
}

TEST(SimCore, ReceivePdoAppliedToOutputsAndShortPdoRaisesEmergency) {
  Bench b;
  b.send_all(kLinked);
  // PDO 305 carries two 16-bit outputs, so two bytes are too few: the node raises code 0x8210,
  // sent low byte first as 10 82, with error register 11. With four bytes, 18FC is 0xFC18 = -1000
  // for the first output and E803 is 1000 for the second.
  run_steps(b, {{"p20501FF", {">"}},
                {"S05620001", {">i0584F00620100000000"}},  // pre-operational: not taken
                {"M0501", {">"}},
                {"p20501FF", {">"}},
                {"S05620001", {">i0584F006201FF000000"}},
                {"p30502E803", {">", "<EM0508581082110000000000"}},
                {"p3050418FCE803", {">"}},
                {"S05641101", {">i0584B11640118FC0000"}},
                {"S05641102", {">i0584B116402E8030000"}}});
}

TEST(SimCore, RemotePdoAnsweredByOperationalNode) {
  Bench b;
  b.send_all({"C05", "A05", "M0501"});
  b.core.set_digital_inputs(5, 0x3C, b.now);
  // The line starts with ">P" because it was asked for; a PDO sent unasked starts with "<P".
  EXPECT_EQ(b.send("P185"), Lines{">P18513C"});
}

TEST(SimCore, InjectedFaultAndItsClearingAsEmergencies) {
  Bench b;
  b.send_all({"C05", "A05", "A02"});
  // Code 0x4210 (temperature): error register generic and temperature, bits 0 and 3.
  EXPECT_TRUE(b.core.fault(5, 0x4210, b.now));
  // After node 05, COB-ID 085 and length 8 come the code low byte first (10 42) and the error
  // register 09, which is bit 0 plus bit 3 (1 + 8).
  EXPECT_EQ(b.wait(0ms), Lines{"<EM0508581042090000000000"});
  EXPECT_EQ(b.send("S05100100"), Lines{">i0584F01100009000000"});
  // Code 0 clears the fault; the emergency that follows carries code 0000 and register 00. In the
  // steps after it, the EMCY COB-ID is first disabled by setting bit 31 (80000085) and then set to
  // A5, the order CiA 301 asks for. The last emergency therefore comes from 0A5.
  EXPECT_TRUE(b.core.fault(5, 0, b.now));
  EXPECT_EQ(b.wait(0ms), Lines{"<EM0508580000000000000000"});
  // Through the write-only object 0x2000, and with a new EMCY COB-ID set the CiA 301 way.
  run_steps(b, {{"s0510140004d85000080", {">i0586014100000000000"}},
                {"s0510140004dA5000000", {">i0586014100000000000"}},
                {"s0520000002d0010", {">i0586000200000000000", "<EM050A580010010000000000"}}});
  // There is no node 9 on the bus, so the call reports failure.
  EXPECT_FALSE(b.core.fault(9, 0x1000, b.now));
}

TEST(SimCore, EmergenciesOfNodesOutsideTheNodeListAreNotForwarded) {
  Bench b;
  b.send_all({"C05"});
  // The fault itself is accepted, as node 2 is on the bus; it was just not added with A02, so the
  // module keeps its emergency to itself.
  EXPECT_TRUE(b.core.fault(2, 0x1000, b.now));
  EXPECT_EQ(b.wait(0ms), Lines{});
}

// Input 1 follows 12000 sin(2 pi t / 20 s), sampled every 100 ms; the upper limit is 10000.
TEST(SimCore, AnalogueInputLeavingItsRangeRaisesEmergency) {
  Bench b;
  b.send_all(kLinked);
  EXPECT_EQ(b.wait(3100ms), Lines{});                            // 9925 at 3.1 s
  // The limit is crossed near 3.14 s, but the emergency waits for the sample at 3.2 s. Its value
  // 9427 is 0x2794 = 10132, low byte first.
  EXPECT_EQ(b.wait(100ms), Lines{"<EM05085801FF810194270000"});  // 10132 at 3.2 s
  EXPECT_EQ(b.wait(3600ms), Lines{});                            // 10132 at 6.8 s
  // The value falls below the limit near 6.86 s, and the sample at 6.9 s clears the error: code
  // 0000, register 00, value C526 = 0x26C5 = 9925.
  EXPECT_EQ(b.wait(100ms), Lines{"<EM05085800000001C5260000"});  // 9925 at 6.9 s
  EXPECT_EQ(b.send("S05640101"), Lines{">i0584B016401C5260000"});
}

// ---- Polling lists --------------------------------------------------------------------------

TEST(SimCore, SdoPollingForwardsEveryAnswerOrOnlyChanges) {
  Bench b;
  b.send_all(kLinked);
  b.core.set_digital_inputs(5, 0x5A, b.now);
  // The fields are node 05, index 6000, subindex 01, period 0064 (100 ms) and a last digit: 0
  // forwards each answer, 1 just the changed ones.
  EXPECT_EQ(b.send("Es0560000100640"), Lines{">"});
  EXPECT_EQ(b.wait(100ms), Lines{"<i0584F0060015A000000"});
  EXPECT_EQ(b.wait(100ms), Lines{"<i0584F0060015A000000"});
  EXPECT_EQ(b.send("Es0560000100641"), Lines{">"});  // same entry, now on change
  // The first answer after the entry is replaced is forwarded although the inputs did not change;
  // from then on, equal answers are held back.
  EXPECT_EQ(b.wait(100ms), Lines{"<i0584F0060015A000000"});
  EXPECT_EQ(b.wait(300ms), Lines{});
  b.core.set_digital_inputs(5, 0x5B, b.now);
  EXPECT_EQ(b.wait(100ms), Lines{"<i0584F0060015B000000"});
  EXPECT_EQ(b.send("ES05600001"), Lines{">"});
  // The input changes after the entry is deleted, so the silence below comes from the deletion and
  // not from an unchanged value.
  b.core.set_digital_inputs(5, 0x5C, b.now);
  EXPECT_EQ(b.wait(500ms), Lines{});
}

TEST(SimCore, PdoPollingRequestsTheTransmitPdo) {
  Bench b;
  b.send_all({"C05", "A05", "M0501"});
  b.core.set_digital_inputs(5, 0x01, b.now);
  EXPECT_EQ(b.send("Ep18500C80"), Lines{">"});  // every 200 ms
  // The first request goes out one full period after the command: 00C8 is 200 ms, so nothing comes
  // at 199 ms.
  EXPECT_EQ(b.wait(199ms), Lines{});
  EXPECT_EQ(b.wait(1ms), Lines{"<P185101"});
  EXPECT_EQ(b.wait(200ms), Lines{"<P185101"});
}

TEST(SimCore, StopSilencesUnaskedTrafficButCommandsAreStillAnswered) {
  Bench b;
  // Polling, SYNC and guarding all run at 100 ms (0064), so the stop has three kinds of periodic
  // work to end.
  b.send_all({"C05", "A05", "s0564230001d00", "M0501", "Es0560000100640", "Y0800064", "g0500640A"});
  b.core.set_digital_inputs(5, 0x01, b.now);
  EXPECT_EQ(b.wait(1s).size(), 10u);  // the polled inputs, every 100 ms
  EXPECT_EQ(b.send("Q00"), Lines{">"});
  // No timer at all is left after the stop, not merely none that produces a line.
  EXPECT_FALSE(b.core.next_due().has_value());
  EXPECT_EQ(b.wait(2s), Lines{});
  EXPECT_EQ(b.send("M05"), Lines{">M0505"});  // ten guards flipped the toggle back to 0
  // A new configure brings polling back; SYNC stays off until asked for again.
  EXPECT_EQ(b.send("C05"), Lines{">"});
  // Polling resumes without A05 or Es being sent again: the node list and the polling list outlive
  // the stop.
  EXPECT_EQ(b.wait(100ms), Lines{"<i0584F00600101000000"});
}

// ---- A node unplugged -----------------------------------------------------------------------

TEST(SimCore, UnpluggedGuardedNodeIsReportedLostThenBackAfterItBoots) {
  Bench b;
  b.send_all(kLinked);
  EXPECT_EQ(b.send("g05006403"), Lines{">"});  // 100 ms, life time factor 3
  EXPECT_EQ(b.wait(1s), Lines{});
  EXPECT_TRUE(b.core.unplug(5, b.now));
  run_steps(b, {{"S05100000", {"R05"}}, {"M05", {"R05"}}, {"A05", {"R05"}}});
  EXPECT_EQ(b.wait(250ms), Lines{});
  // The life time is 100 ms x 3 = 300 ms after the unplugging at 1 s, so the loss is reported at
  // 250 + 50 ms and not earlier.
  EXPECT_EQ(b.wait(50ms), Lines{"<R01_05"});
  EXPECT_EQ(b.wait(1s), Lines{});
  EXPECT_TRUE(b.core.plug(5, b.now));
  EXPECT_EQ(b.wait(0ms), Lines{"<R02_05"});
  // The node boots at 2.3 s, and the next guard, at 2.4 s, gets an answer again and ends the loss.
  EXPECT_EQ(b.wait(100ms), Lines{"<R03_05"});
  EXPECT_EQ(b.send("M05"), Lines{">M05FF"});  // the guard at 2.4 s had the toggle at 0
}

TEST(SimCore, PlugAddsANewNodeToTheBus) {
  Bench b;
  b.send_all({"C05"});
  EXPECT_EQ(b.send("A07"), Lines{"R05"});
  EXPECT_TRUE(b.core.plug(7, b.now));
  EXPECT_EQ(b.send("A07"), Lines{">"});
  // Node number 0 cannot be plugged, and node 9 cannot be unplugged because it is not on the bus;
  // both calls return false.
  EXPECT_FALSE(b.core.plug(0, b.now));
  EXPECT_FALSE(b.core.unplug(9, b.now));
}

TEST(SimCore, HostGoneDropsUnsentLinesAndStopsTraffic) {
  Options o;
  o.line_rate = true;
  Core core(o);
  core.receive("C05\rA05\rS05100800\r", 0ns);
  core.advance(5ms);
  // At 5 ms two acknowledgements and one segment line have had time to leave and the rest still
  // wait. None was taken, so the empty result below covers both kinds.
  core.host_gone(5ms);
  EXPECT_FALSE(core.active());
  EXPECT_TRUE(core.take_lines(1s).empty());
}

// ---- Malformed input ------------------------------------------------------------------------

TEST(SimCore, RandomBytesGetAnswersNeverACrash) {
  // The fixed seed repeats the same input on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 300);
  Bench b;
  // One bench serves all rounds, so state left by commands that happen to be valid carries over
  // into later rounds.
  b.send_all(kLinked);
  const std::string alphabet = "CQARMgYEaWRsSpPegcONDKTdrt0123456789ABCDEF";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = length(random);
    for (int k = 0; k < n; ++k) {
      const int v = byte(random);
      // Values below 128 pick a command letter or hex digit, so many texts come close to real
      // commands; the others go in as raw high bytes.
      const char c =
          v < 128 ? alphabet[static_cast<std::size_t>(v) % alphabet.size()] : static_cast<char>(v);
      if (c != '\r' && c != '\n') text.push_back(c);
    }
    // An empty line gets no answer, which would fail the check below.
    if (text.empty()) continue;
    const Lines lines = b.send(text);
    ASSERT_FALSE(lines.empty()) << text;
    // An answer opens with one of four characters: > for an accepted command, R for an error, <
    // for an unasked line and ^ for a list.
    for (const auto &l : lines)
      ASSERT_NE(std::string(">R<^").find(l.front()), std::string::npos) << text << " -> " << l;
  }
}

// ---- EEPROM ---------------------------------------------------------------------------------

class SimEeprom : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char name[] = "/tmp/sim_eeprom_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    // Just the folder exists at this point; the file appears with the first EW or write_file.
    path_ = (dir_ / "eeprom").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read_file() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_file(const std::string &bytes) const {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a bench reads it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }
  /// The names in the folder, sorted.
  Lines files() const {
    Lines names;
    for (const auto &entry : std::filesystem::directory_iterator(dir_))
      names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(SimEeprom, PollingListsSurviveARestart) {
  {
    // The inner block destroys the first module before the second one starts from the same file.
    Bench first(quick(path_));
    first.send_all({"C05", "A05", "Es0560000100641", "Es0510180103E80", "Ep18500648"});
    EXPECT_EQ(first.send("EW"), Lines{">"});
  }
  EXPECT_EQ(files(), Lines{"eeprom"}) << "nothing written aside is left";
  // The first 67 characters are the header (23) and two sdo records (22 each); the pdo record and
  // checksum after them are not compared here.
  EXPECT_EQ(read_file().substr(0, 67),
            "tarnix-modsim eeprom 1\nsdo 05 6000 01 0064 1\nsdo 05 1018 01 03E8 0\n");
  Bench second(quick(path_));
  EXPECT_TRUE(second.core.notice().empty());
  // Node 5 is not added again: the lists come back from the file, and reading them does not need
  // the node list.
  second.send_all({"C05"});
  EXPECT_EQ(second.send("Egs05"), Lines{"^1000C\6\0\0\0\0\1\1\0\1\x8\0\1"s});
  EXPECT_EQ(second.send("Egp"), Lines{"^20003\1\x8\x5"s});
  // Load brings back what was saved, dropping what was added since.
  EXPECT_EQ(second.send("EP185"), Lines{">"});
  EXPECT_EQ(second.send("ER"), Lines{">"});
  EXPECT_EQ(second.send("Egp"), Lines{"^20003\1\x8\x5"s});
}

TEST_F(SimEeprom, DamagedOrTruncatedFileIsReportedAndIgnored) {
  {
    Bench first(quick(path_));
    first.send_all({"C05", "A05", "Es0560000100641", "Ep18500648", "EW"});
  }
  const std::string good = read_file();
  // Four kinds of damage: the end of the checksum line cut off, a cut inside the first record, one
  // changed digit, and an empty file. Character 30 is the 6 of index 6000; with a 7 there the
  // record is still well formed, so it takes the checksum to find it.
  for (const std::string &bad : {good.substr(0, good.size() - 5), good.substr(0, 40),
                                 std::string(good).replace(30, 1, "7"), std::string()}) {
    SCOPED_TRACE(bad);
    write_file(bad);
    Bench restarted(quick(path_));
    EXPECT_NE(restarted.core.notice().find("EEPROM damaged"), std::string::npos);
    restarted.send_all({"C05"});
    EXPECT_EQ(restarted.send("Egs05"), Lines{"^10000"});
    EXPECT_EQ(restarted.send("Egp"), Lines{"^20000"});
    // A damaged file counts as nothing saved, so a load gives R08 just as it does with no image.
    EXPECT_EQ(restarted.send("ER"), Lines{"R08"});
  }
}

TEST_F(SimEeprom, DocumentedImageLoads) {
  // Written out by hand with its checksum, so a change to the file format fails here even if the
  // writer and reader change together.
  write_file("tarnix-modsim eeprom 1\nsdo 05 6000 01 0064 1\npdo 185 03E8 0\ncrc EB983287\n");
  Bench b(quick(path_));
  EXPECT_EQ(b.core.notice(), "");
  b.send_all({"C05"});
  EXPECT_EQ(b.send("Egs05"), Lines{"^10006\6\0\0\0\0\1"s});
  EXPECT_EQ(b.send("Egp"), Lines{"^20003\1\x8\x5"s});
}

TEST_F(SimEeprom, ImageWithMoreEntriesThanTheListHoldsIsRefusedWhole) {
  tarnix::sim::PollingLists lists;
  for (uint16_t k = 0; k < 17; ++k)
    lists.sdo.push_back({5, static_cast<uint16_t>(0x2100 + k), 0, 100, 0});
  std::string reason;
  EXPECT_FALSE(tarnix::sim::decode_eeprom(tarnix::sim::encode_eeprom(lists), &reason));
  EXPECT_EQ(reason, "bad record on line 18");
  // With 16 entries the same image decodes to an equal list, which puts the limit exactly there.
  lists.sdo.pop_back();
  EXPECT_EQ(tarnix::sim::decode_eeprom(tarnix::sim::encode_eeprom(lists), &reason), lists);
}

TEST_F(SimEeprom, FileThatCannotBeWrittenGivesEepromError) {
  // The folder "missing" is never created, so the new file cannot be opened.
  Bench b(quick((dir_ / "missing" / "eeprom").string()));
  b.send_all({"C05"});
  EXPECT_EQ(b.send("EW"), Lines{"R08"});
  EXPECT_NE(b.core.notice().find("cannot create"), std::string::npos);
}

// A save writes a new file aside with mode 0644 and renames it over the old one: a reader that
// holds the old file keeps the old image whole. The path comes from the options alone: no
// command carries a name, and one written after the letters is malformed and opens nothing.
TEST_F(SimEeprom, SaveReplacesTheFileWholeWithMode0644AndNoCommandNamesAFile) {
  // Fixes the mask, since a stricter one in the caller's shell, such as 077, could turn 0644 into
  // 0600.
  const mode_t mask = ::umask(022);
  Bench b(quick(path_));
  b.send_all({"C05", "A05", "Ep18500648"});
  ASSERT_EQ(b.send("EW"), Lines{">"});
  const std::string first = read_file();
  // The second name holds on to the old file. Had the save written in place, this name would show
  // the new image too.
  std::filesystem::create_hard_link(path_, dir_ / "held");
  b.send("Ep20100648");
  ASSERT_EQ(b.send("EW"), Lines{">"});
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask 07777 strips the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::ifstream held(dir_ / "held", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), first);
  EXPECT_NE(read_file(), first);
  const std::string named = (dir_ / "other").string();
  for (const std::string &command : Lines{"EW" + named, "ER" + named, "EW../eeprom", "ER%s%n"})
    EXPECT_EQ(b.send(command), Lines{"R02"}) << command;
  // Neither a file named in a command nor one written aside by the save is left in the folder.
  EXPECT_EQ(files(), (Lines{"eeprom", "held"}));
  ::umask(mask);
}

TEST(SimCore, WithoutAFileTheEepromIsKeptInMemory) {
  Bench b;
  b.send_all({"C05", "Ep18500648"});
  EXPECT_EQ(b.send("EW"), Lines{">"});
  // Deletes the entry after the save, so the list read below can only have come from the load.
  EXPECT_EQ(b.send("EP185"), Lines{">"});
  EXPECT_EQ(b.send("ER"), Lines{">"});
  EXPECT_EQ(b.send("Egp"), Lines{"^20003\1\x8\x5"s});
}

}  // namespace
