// The tool's commands against the scripted module: each handler's calls with their exact
// command texts, what it shows and its JSON line on success, and on failure the error and the
// problem without any success line; the call texts the table makes for every command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "grammar.h"
#include "numbers.h"
#include "run.h"
#include "session.h"
#include "support/scripted_module.h"

namespace tarnix::tool {
namespace {

using test::ScriptedModule;
using Strings = std::vector<std::string>;

/// The node's reply line with a frame given as hex digits.
std::string reply(const std::string &frame) {
  // The length is written in decimal without padding, one digit for the eight-byte frames used
  // here: "4B171000E8030000" has 16 hex digits, which gives ">i0584B171000E8030000". The node in
  // the prefix is fixed, so a row for another node has to write out its own line.
  return ">i05" + std::to_string(frame.size() / 2) + frame;
}

struct Exchange {
  std::string command;
  Strings lines;
};

// The error and the failed flag are separate because they can differ: a sim command without the
// simulated module fails with no error at all. The sent texts leave out the C00, Egp and Q00 that
// run_rows() adds, so a row states just its command's own traffic.
struct Row {
  const char *line;
  std::vector<Exchange> script;
  Strings sent;           ///< what the command sent, between the link's configure and shutdown
  std::error_code error;  ///< none when it succeeded (or the tool refused it itself)
  bool failed;
  std::string text;     ///< the success line, or the problem said on failure
  // Ends with the closing brace, since it is appended to a head that opens the object.
  std::string members;  ///< the JSON line after "command" and "call"
};

/// A time-out or an error line of the module puts the link out of step; an abort does not.
bool ends_out_of_step(std::error_code error) {
  // The category is compared first, as the same number in another category means something else.
  // Module errors take up the thousand values from kModuleErrorBase, so module_error(4) counts.
  return error.category() == tarnix::category() &&
         (error.value() == RES_TIMEOUT ||
          (error.value() >= kModuleErrorBase && error.value() < kModuleErrorBase + 1000));
}

/// Runs each row on a configured link of a session against a fresh scripted module; objects
/// are named in the device files given.
void run_rows(std::span<const Row> rows, const DeviceFiles *files = nullptr) {
  // A terminal device passes the session's check; the scripted module stands in for it.
  ::setenv("TARNIX_COM0", "/dev/ptmx", 1);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.line);
    ScriptedModule module;
    // The link's own traffic is scripted for every row, needed or not: an entry that is never used
    // has no effect, since only the texts sent are compared. The last four digits of "^20000" are
    // a count of zero, so that list is empty.
    module.answer("C00", {">"});
    module.answer("Q00", {">"});
    module.answer("Egp", {"^20000"});
    for (const Exchange &exchange : row.script)
      module.answer(exchange.command, exchange.lines);
    Report report;
    const Request request = parse_request(split_words(row.line), files);
    {
      // The session has a scope of its own within the module's lifetime. What it sends as it
      // closes is therefore in module.sent() before the comparison, and goes to the scripted
      // platform, not to the restored one.
      Session session(SessionOptions{.simulate = false});
      report = run_command(request, session);
      EXPECT_FALSE(session.finish());
    }
    // The whole order is worked out from the row: "state 5" expects C00, M05, Q00, and "state 7",
    // answered with R04, expects C00, M07, Egp, Q00. A command that needs no link is expected to
    // send its own texts alone.
    Strings sent = row.sent;
    if (request.info->needs == Needs::link) {
      sent.insert(sent.begin(), "C00");
      // A command that failed at the module puts the link out of step: the shutdown follows
      // the barrier.
      if (ends_out_of_step(row.error)) sent.push_back("Egp");
      sent.push_back("Q00");
    }
    EXPECT_EQ(module.sent(), sent);
    EXPECT_EQ(report.error, row.error);
    EXPECT_EQ(report.failed, row.failed);
    // One column serves both outcomes. For a module error the problem is empty as well, and the
    // message stands in the error member of the JSON line.
    EXPECT_EQ(row.failed ? report.problem : report.shown.text, row.text);
    if (row.failed) {
      EXPECT_EQ(report.shown.text, "");
    }
    EXPECT_FALSE(report.received);  // a real module: nothing recorded
    const std::string line = json_text(json_line(report));
    // The head is built with call_text() and not spelled out in each row, so the wording of a call
    // is not checked here but in the CallText test, against fixed strings.
    const std::string head = "{\"command\":\"" + std::string(request.info->words) +
                             "\",\"call\":\"" + call_text(request) + "\",";
    EXPECT_EQ(line, head + row.members);
  }
}

const std::error_code kNone{};

TEST(Commands, AFailedAcknowledgementShowsNoSuccessLine) {
  // Each command the module answers with an error line: its text, the error, no success line.
  const auto failed = [](const char *line, std::string command, const char *answer, int number) {
    // The name comes from the library's own function, so its wording is not checked here; the
    // "state 7" row of the next test spells out the one for error 4.
    const std::string name(module_error_name(number));
    // The message puts a 0 before the number, which gives the two digits of the R line just for
    // numbers below 10, such as the 4, 7 and 8 used here.
    return Row{line,
               {{command, {answer}}},
               {command},
               module_error(number),
               true,
               "",
               "\"result\":" + std::to_string(number) + ",\"module_error\":\"" + name +
                   "\",\"ok\":false,\"error\":\"module error 0" + std::to_string(number) + ": " +
                   name + "\"}"};
  };
  // Numbers go into the texts as hex of fixed width, but object data goes low byte first. "guard 9
  // 100 3" gives g, 09, 0064 and 03, as 100 is 0x64. "ao 9 0 -1000" writes to 0x6411 sub-index 01:
  // 65536 - 1000 is 0xFC18, sent as 18FC. "emcyid 9 0x85" sends 85000080, which is 0x80000085 with
  // its top bit set.
  const Row rows[] = {
      failed("nmt 9 start", "M0901", "R04", 4),
      failed("node remove 9", "R09", "R04", 4),
      failed("guard 9 100 3", "g09006403", "R04", 4),
      failed("pdo response 9 0x185 1", "N0918510000", "R04", 4),
      failed("pdo remove 9 0x185 tx", "K09185t", "R07", 7),
      failed("pdo txtype 9 0x185 1", "T0918501", "R04", 4),
      failed("syncid 9 0x80", "s0910050004d80000000", "R04", 4),
      failed("emcyid 9 0x85", "s0910140004d85000080", "R04", 4),
      failed("do 9 0 0x55", "s0962000101d55", "R04", 4),
      failed("ao 9 0 -1000", "s0964110102d18FC", "R04", 4),
      failed("poll sdo add 9 0x6401 1 200 0", "Es0964010100C80", "R04", 4),
      failed("poll sdo del 9 0x6401 1", "ES09640101", "R07", 7),
      failed("poll pdo del 0x185", "EP185", "R07", 7),
      failed("sdo abort 9 0x1008 0", "O09100800", "R04", 4),
      failed("eeprom load", "ER", "R08", 8),
  };
  run_rows(rows);
}

// A read reply holds a command byte, the index low byte first, the sub-index and four data bytes.
// 0x4B says that two of the four are unused, so 4B171000E8030000 is 0x1017:00 with E8 03, or
// 0x03E8 = 1000; 0x43 uses all four. 0x80 marks an abort, whose code is also low byte first: 11 00
// 09 06 is 0x06090011, in JSON 101253137.
TEST(Commands, ShowWhatTheCallsGaveOrWhyNot) {
  // The failures come from different layers. When 0x1000 is read as u16, the call succeeds with
  // result 0 and the tool then refuses the four bytes, so no result_name is given. An abort has
  // result 11 with its code and meaning, and event fails with 49 though it sends nothing. JSON
  // gives numbers in decimal: index 0x1017 is 4119 and COB-ID 0x185 is 389.
  const Row rows[] = {
      {"nmt 5 start",
       {{"M0501", {">"}}},
       {"M0501"},
       kNone,
       false,
       "NMT start sent to node 5",
       R"("result":0,"result_name":"RES_OK","ok":true})"},
      {"state 5",
       {{"M05", {">M057F"}}},
       {"M05"},
       kNone,
       false,
       "node 5: pre-operational (0x7F)",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"state":127,"name":"pre-operational"})"},
      {"state 7",
       {{"M07", {"R04"}}},
       {"M07"},
       module_error(4),
       true,
       "",
       R"("result":4,"module_error":"node not in node list","ok":false,"error":"module error 04: node not in node list"})"},
      {"sdo read 5 0x1017 0 --type u16",
       {{"S05101700", {reply("4B171000E8030000")}}},
       {"S05101700"},
       kNone,
       false,
       "node 5  0x1017:00  u16 1000 (0x03E8)",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":4119,"subindex":0,"type":"u16","value":1000,"bytes":"E803","segmented":false})"},
      {"sdo read 5 0x1000 0 --type u16",
       {{"S05100000", {reply("4300100091010F00")}}},
       {"S05100000"},
       errc::wrong_size,
       true,
       "node 5  0x1000:00  4 bytes, not the 2 of u16: 91 01 0F 00",
       R"("result":0,"ok":false,"error":"the value's size is not the size of its type","node":5,"index":4096,"subindex":0,"type":"u16","bytes":"91010F00","problem":"node 5  0x1000:00  4 bytes, not the 2 of u16: 91 01 0F 00"})"},
      {"sdo read 5 0x1018 1 --type i16",
       {{"S05101801", {reply("4B18100118FC0000")}}},
       {"S05101801"},
       kNone,
       false,
       "node 5  0x1018:01  i16 -1000 (0xFC18)",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":4120,"subindex":1,"type":"i16","value":-1000,"bytes":"18FC","segmented":false})"},
      {"sdo read 5 0x1018 9",
       {{"S05101809", {reply("8018100911000906")}}},
       {"S05101809"},
       errc::sdo_abort,
       true,
       "node 5  0x1018:09  aborted: 0x06090011 sub-index does not exist",
       R"("result":11,"result_name":"RES_SDO_ABORT","ok":false,"error":"RES_SDO_ABORT: the node answered with an SDO abort frame","node":5,"index":4120,"subindex":9,"abort_code":101253137,"meaning":"sub-index does not exist","problem":"node 5  0x1018:09  aborted: 0x06090011 sub-index does not exist"})"},
      {"sdo write 5 0x1017 0 u16 1000",
       {{"s0510170002dE803", {reply("6017100000000000")}}},
       {"s0510170002dE803"},
       kNone,
       false,
       "node 5  0x1017:00  written: E8 03",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":4119,"subindex":0,"bytes":"E803"})"},
      {"sdo write 5 0x1000 0 u32 0",
       {{"s0510000004d00000000", {reply("8000100002000106")}}},
       {"s0510000004d00000000"},
       errc::sdo_abort,
       true,
       "node 5  0x1000:00  aborted: 0x06010002 attempt to write a read-only object",
       R"("result":11,"result_name":"RES_SDO_ABORT","ok":false,"error":"RES_SDO_ABORT: the node answered with an SDO abort frame","node":5,"index":4096,"subindex":0,"abort_code":100728834,"meaning":"attempt to write a read-only object","problem":"node 5  0x1000:00  aborted: 0x06010002 attempt to write a read-only object"})"},
      {"pdo remote 0x185",
       {{"P185", {">P1852AB01"}}},
       {"P185"},
       kNone,
       false,
       "PDO 0x185  [2]  AB 01",
       R"("result":0,"result_name":"RES_OK","ok":true,"cob_id":389,"length":2,"data":"AB01"})"},
      {"event",
       {},
       {},
       errc::no_message,
       true,
       "no message waiting",
       R"("result":49,"result_name":"RES_NO_MESSAGE","ok":false,"error":"RES_NO_MESSAGE: event retrieval found no usable message","problem":"no message waiting"})"},
      {"sim fault 5 0x2310",
       {},
       {},
       kNone,
       true,
       "the sim commands work with the simulated module only",
       R"("result":0,"result_name":"RES_OK","ok":false,"problem":"the sim commands work with the simulated module only"})"},
  };
  run_rows(rows);
}

/// tests/od/io_device.eds of this source tree.
/// A device file of tests/od/.
std::string test_file(const char *name) {
  // The path is built from __FILE__, so the source tree the tests were compiled from has to be in
  // place when they run.
  return (std::filesystem::path(__FILE__).parent_path() / "od" / name).string();
}

// Messages quote the path as files.add() was given it, so the expected text and node5_file() must
// build it in the same way, both through test_file().
std::string test_eds() {
  return test_file("io_device.eds");
}

/// Node 5 built from a test file, as --eds 5=tests/od/FILE gives it.
DeviceFiles node5_file(const char *name = "io_device.eds") {
  DeviceFiles files;
  // The prefix ties the file to node 5 alone. The refused read from node 2 depends on that, as
  // node 2 must have no file to search.
  files.add("5=" + test_file(name), nullptr);
  return files;
}

// A name takes the place of INDEX and SUB, is matched without regard to case and is shown as the
// file spells it: 'IDENTITY OBJECT.vendor-id' reads 0x1018:01 and prints Identity
// object.Vendor-ID. The file supplies the type too, so the bytes 4E 52 54 00 become UNSIGNED32
// 0x0054524E, or 5526094.
TEST(Commands, NameObjectsByTheNodesDeviceFileAndTypeThemByIt) {
  const DeviceFiles files = node5_file();
  // A written value is checked against the file unless the line gives a TYPE. 0x1F4 is 500, within
  // the Blink period limits of 50 to 5000, and goes out as F401. With u32 the value 10, below
  // those limits, is sent as four bytes all the same, and it is the node's abort that fails the
  // command. Four bytes read for an UNSIGNED16 end as wrong_size, with the bytes still shown.
  const Row rows[] = {
      {"sdo read 5 \"Producer heartbeat time\"",
       {{"S05101700", {reply("4B171000E8030000")}}},
       {"S05101700"},
       kNone,
       false,
       "node 5  0x1017:00  Producer heartbeat time  UNSIGNED16 0x03E8 (1000)",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":4119,"subindex":0,"name":"Producer heartbeat time","type":"UNSIGNED16","value":1000,"text":"0x03E8","bytes":"E803"})"},
      {"sdo read 5 'IDENTITY OBJECT.vendor-id'",
       {{"S05101801", {reply("431810014E525400")}}},
       {"S05101801"},
       kNone,
       false,
       "node 5  0x1018:01  Identity object.Vendor-ID  UNSIGNED32 0x0054524E (5526094)",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":4120,"subindex":1,"name":"Identity object.Vendor-ID","type":"UNSIGNED32","value":5526094,"text":"0x0054524E","bytes":"4E525400"})"},
      {"sdo read 5 0x1017 0",  // by index: the type is still the file's
       {{"S05101700", {reply("4B171000E8030000")}}},
       {"S05101700"},
       kNone,
       false,
       "node 5  0x1017:00  Producer heartbeat time  UNSIGNED16 0x03E8 (1000)",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":4119,"subindex":0,"name":"Producer heartbeat time","type":"UNSIGNED16","value":1000,"text":"0x03E8","bytes":"E803"})"},
      {"sdo read 5 \"Producer heartbeat time\"",  // a value of another size than the file's
       {{"S05101700", {reply("43171000E8030000")}}},
       {"S05101700"},
       errc::wrong_size,
       true,
       "node 5  Producer heartbeat time (0x1017:00, UNSIGNED16): UNSIGNED16 has 2 bytes, not 4: E8 "
       "03 00 00",
       R"("result":0,"ok":false,"error":"the value's size is not the size of its type","node":5,"index":4119,"subindex":0,"name":"Producer heartbeat time","type":"UNSIGNED16","bytes":"E8030000","problem":"node 5  Producer heartbeat time (0x1017:00, UNSIGNED16): UNSIGNED16 has 2 bytes, not 4: E8 03 00 00"})"},
      {"sdo write 5 'producer heartbeat time' 1000",
       {{"s0510170002dE803", {reply("6017100000000000")}}},
       {"s0510170002dE803"},
       kNone,
       false,
       "node 5  0x1017:00  Producer heartbeat time  written 0x03E8 (1000): E8 03",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":4119,"subindex":0,"name":"Producer heartbeat time","type":"UNSIGNED16","value":1000,"bytes":"E803"})"},
      {"sdo write 5 0x2000 0 0x1F4",  // by index, typed and checked by the file
       {{"s0520000002dF401", {reply("6000200000000000")}}},
       {"s0520000002dF401"},
       kNone,
       false,
       "node 5  0x2000:00  Blink period  written 0x01F4 (500): F4 01",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":8192,"subindex":0,"name":"Blink period","type":"UNSIGNED16","value":500,"bytes":"F401"})"},
      {"sdo write 5 'Blink period' u32 10",  // a TYPE given writes as it says, unchecked
       {{"s0520000004d0A000000", {reply("8000200030000906")}}},
       {"s0520000004d0A000000"},
       errc::sdo_abort,
       true,
       "node 5  0x2000:00  aborted: 0x06090030 invalid value for parameter",
       R"j("result":11,"result_name":"RES_SDO_ABORT","ok":false,"error":"RES_SDO_ABORT: the node answered with an SDO abort frame","node":5,"index":8192,"subindex":0,"abort_code":101253168,"meaning":"invalid value for parameter","problem":"node 5  0x2000:00  aborted: 0x06090030 invalid value for parameter"})j"},
  };
  run_rows(rows, &files);
}

/// A line the tool refuses before any command goes out, and its usage error.
struct Refused {
  const char *line;
  std::string message;
};

/// Each line is a usage error with its message, and the module sees nothing at all.
void expect_refused(std::span<const Refused> rows, const DeviceFiles &files) {
  ::setenv("TARNIX_COM0", "/dev/ptmx", 1);
  for (const Refused &row : rows) {
    SCOPED_TRACE(row.line);
    ScriptedModule module;
    try {
      // The result is dropped because the call is expected to throw. Another exception than
      // UsageError is not caught and ends the test with the remaining rows not run.
      parse_request(split_words(row.line), &files);
      ADD_FAILURE() << "no usage error";
    } catch (const UsageError &error) {
      EXPECT_EQ(error.what(), row.message);
    }
    // No session is opened here, so an empty list shows that parsing itself reached no module.
    EXPECT_EQ(module.sent(), Strings{});
  }
}

// A name has to lead to one entry: 'Mapping entry 1' is found in two objects and 'Identity object'
// has several entries, so both are refused with a hint at the Object.Entry form. A value must be a
// number, fit the type (70000 is over 65535) and keep the file's limits (10 is 0x000A, below
// 0x0032).
TEST(Commands, AWriteOrNameTheFileRefusesSendsNothing) {
  // Each line is a usage error before any command goes out: the module sees nothing at all.
  const DeviceFiles files = node5_file();
  const std::string read_usage = "\nusage: tarnix sdo read NODE INDEX SUB|NAME [--type TYPE]";
  const std::string write_usage = "\nusage: tarnix sdo write NODE INDEX SUB|NAME [TYPE] VALUE";
  // The last row asks for VALUE and not for TYPE: the name stands for index and sub-index and the
  // file gives the type, so the value is the one word left to supply.
  const Refused rows[] = {
      {"sdo read 5 'Producer hartbeat time'",
       "sdo read: 'Producer hartbeat time' names no entry of " + test_eds() +
           "; closest: 'Producer heartbeat time'" + read_usage},
      {"sdo read 5 'Mapping entry 1'",
       "sdo read: 'Mapping entry 1' names 2 entries: RPDO mapping parameter.Mapping entry 1 "
       "(0x1600:01) TPDO mapping parameter.Mapping entry 1 (0x1A00:01); name one as "
       "Object.Entry or by index" +
           read_usage},
      {"sdo read 5 'Identity object'",
       "sdo read: 'Identity object' is an object of 5 entries: name one as 'Identity "
       "object.Vendor-ID'" +
           read_usage},
      {"sdo read 2 'Producer heartbeat time'",
       "sdo read: 'Producer heartbeat time' is no index, and node 2 has no device file to find "
       "it in (--eds [NODE=]FILE before the command)" +
           read_usage},
      {"sdo write 5 'Device type' 0",
       "sdo write: Device type (0x1000:00, UNSIGNED32) is read-only (ro): it cannot be written" +
           write_usage},
      {"sdo write 5 'Manufacturer device name' x",
       "sdo write: Manufacturer device name (0x1008:00, VISIBLE_STRING) is constant (const): it "
       "cannot be written" +
           write_usage},
      {"sdo write 5 'Blink period' 10",
       "sdo write: Blink period (0x2000:00, UNSIGNED16): 0x000A is outside its limits 0x0032 to "
       "0x1388" +
           write_usage},
      {"sdo write 5 'Producer heartbeat time' 70000",
       "sdo write: Producer heartbeat time (0x1017:00, UNSIGNED16): '70000' is out of range 0 to "
       "65535 (0xFFFF)" +
           write_usage},
      {"sdo write 5 'Producer heartbeat time' -1",
       "sdo write: Producer heartbeat time (0x1017:00, UNSIGNED16): '-1' is out of range 0 to "
       "65535 "
       "(0xFFFF)" +
           write_usage},
      {"sdo write 5 'Producer heartbeat time' fast",
       "sdo write: Producer heartbeat time (0x1017:00, UNSIGNED16): 'fast' is no number (decimal, "
       "0x hex or 0 octal)" +
           write_usage},
      {"sdo write 5 'Producer heartbeat time'", "sdo write: missing VALUE" + write_usage},
  };
  expect_refused(rows, files);
}

// How a number after the node is taken depends on what follows it. Alone, 10 is looked up as a
// name and finds 0x2001:00; followed by 0 it is index 0x000A, sub-index 0. '3 second timer' as a
// whole is no number, so it stays a name even before the number 100.
TEST(Commands, ANameThatBeginsWithADigitIsANameUnlessANumberFollowsANumber) {
  // tests/od/digit_names.eds: objects named as many makers name them, with a number first.
  const DeviceFiles files = node5_file("digit_names.eds");
  // The dot after a leading number must not be taken for the one between object and entry: '1.
  // Receive PDO parameter.COB-ID used by PDO' has both. Spaces around the dividing dot do not
  // matter, as the second row shows. For INTEGER8, -5 is sent as 256 - 5 = 251, or FB. The file
  // has no type for 0x000A:00, so its single byte is shown as u8.
  const Row rows[] = {
      {"sdo read 5 '1. Receive PDO parameter.COB-ID used by PDO'",
       {{"S05140001", {reply("4300140105020000")}}},
       {"S05140001"},
       kNone,
       false,
       "node 5  0x1400:01  1. Receive PDO parameter.COB-ID used by PDO  UNSIGNED32 0x00000205 "
       "(517)",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":5120,"subindex":1,"name":"1. Receive PDO parameter.COB-ID used by PDO","type":"UNSIGNED32","value":517,"text":"0x00000205","bytes":"05020000"})"},
      {"sdo read 5 '2. receive pdo parameter . transmission type'",
       {{"S05140102", {reply("4F011402FF000000")}}},
       {"S05140102"},
       kNone,
       false,
       "node 5  0x1401:02  2. Receive PDO parameter.Transmission type  UNSIGNED8 0xFF (255)",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":5121,"subindex":2,"name":"2. Receive PDO parameter.Transmission type","type":"UNSIGNED8","value":255,"text":"0xFF","bytes":"FF"})"},
      {"sdo write 5 '3 second timer' 100",
       {{"s0520000002d6400", {reply("6000200000000000")}}},
       {"s0520000002d6400"},
       kNone,
       false,
       "node 5  0x2000:00  3 second timer  written 0x0064 (100): 64 00",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":8192,"subindex":0,"name":"3 second timer","type":"UNSIGNED16","value":100,"bytes":"6400"})"},
      {"sdo write 5 '0x10 offset' -5",  // a name that begins with 0x, followed by no number
       {{"s0520020001dFB", {reply("6002200000000000")}}},
       {"s0520020001dFB"},
       kNone,
       false,
       "node 5  0x2002:00  0x10 offset  written -5: FB",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":8194,"subindex":0,"name":"0x10 offset","type":"INTEGER8","value":-5,"bytes":"FB"})"},
      {"sdo read 5 10",  // a number alone that the file names an entry by
       {{"S05200100", {reply("4F01200007000000")}}},
       {"S05200100"},
       kNone,
       false,
       "node 5  0x2001:00  10  UNSIGNED8 0x07 (7)",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":8193,"subindex":0,"name":"10","type":"UNSIGNED8","value":7,"text":"0x07","bytes":"07"})"},
      {"sdo read 5 8193 0",  // the same entry by index and sub-index, typed by the file
       {{"S05200100", {reply("4F01200007000000")}}},
       {"S05200100"},
       kNone,
       false,
       "node 5  0x2001:00  10  UNSIGNED8 0x07 (7)",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":8193,"subindex":0,"name":"10","type":"UNSIGNED8","value":7,"text":"0x07","bytes":"07"})"},
      {"sdo read 5 10 0",  // a number followed by a number: index 0x000A, not in the file
       {{"S05000A00", {reply("4F0A000001000000")}}},
       {"S05000A00"},
       kNone,
       false,
       "node 5  0x000A:00  u8 1 (0x01)",
       R"("result":0,"result_name":"RES_OK","ok":true,"node":5,"index":10,"subindex":0,"type":"u8","value":1,"bytes":"01","segmented":false})"},
  };
  run_rows(rows, &files);

  // What cannot be told apart is refused before anything is sent.
  const std::string read_usage = "\nusage: tarnix sdo read NODE INDEX SUB|NAME [--type TYPE]";
  const std::string write_usage = "\nusage: tarnix sdo write NODE INDEX SUB|NAME [TYPE] VALUE";
  // The message tells which reading was chosen. 0x1400 names no entry, so it is an index and SUB
  // is missing. In "10 7" the numbers are index and sub-index, so TYPE is missing; read as the
  // entry named 10 and a value, the line would have written 7 to 0x2001:00. For '3 second timer'
  // the value 50 is 0x0032, under the limit 0x0064.
  const Refused refused[] = {
      {"sdo read 5 'COB-ID used by PDO'",
       "sdo read: 'COB-ID used by PDO' names 3 entries: 1. Receive PDO parameter.COB-ID used by "
       "PDO (0x1400:01) 2. Receive PDO parameter.COB-ID used by PDO (0x1401:01) 1. Transmit PDO "
       "Parameter.COB-ID used by PDO (0x1800:01); name one as Object.Entry or by index" +
           read_usage},
      {"sdo read 5 '1. Receive PDO parameter'",
       "sdo read: '1. Receive PDO parameter' is an object of 3 entries: name one as '1. Receive "
       "PDO parameter.COB-ID used by PDO'" +
           read_usage},
      {"sdo read 5 '1. Recieve PDO parameter.Transmission type'",
       "sdo read: '1. Recieve PDO parameter.Transmission type' names no entry of " +
           test_file("digit_names.eds") +
           "; closest: '1. Receive PDO parameter.Transmission type', '2. Receive PDO "
           "parameter.Transmission type', '1. Transmit PDO Parameter.Transmission type'" +
           read_usage},
      // A number that names no entry is an index: its sub-index is missing.
      {"sdo read 5 0x1400", "sdo read: missing SUB" + read_usage},
      {"sdo read 5 0x1400 first",
       "sdo read: subindex: 'first' is not a number (decimal or 0x hex)" + read_usage},
      // A number followed by a number is an index and its sub-index, even where a name fits
      // the first: 0x000A:07 is no entry of the file, so its type must be given.
      {"sdo write 5 10 7", "sdo write: missing TYPE" + write_usage},
      {"sdo write 5 '3 second timer' 50",
       "sdo write: 3 second timer (0x2000:00, UNSIGNED16): 0x0032 is outside its limits 0x0064 "
       "to 0xEA60" +
           write_usage},
  };
  expect_refused(refused, files);
}

TEST(Commands, ADeviceThatCannotBeThePortIsNamedAndNothingIsSent) {
  ScriptedModule module;
  ::setenv("TARNIX_COM0", "/nonexistent/tarnix-device", 1);
  const Request request = parse_request(split_words("state 5"));
  Session session(SessionOptions{.simulate = false});
  const Report report = run_command(request, session);
  EXPECT_EQ(report.error, errc::open_failed);
  EXPECT_EQ(report.problem,
            "cannot use the module's device /nonexistent/tarnix-device: No such file or directory");
  EXPECT_TRUE(module.sent().empty());
  // The scripted open would succeed with its default result of 0, so a count of 0 shows that the
  // path was refused before the port was opened.
  EXPECT_EQ(module.opens, 0);
}

TEST(CallText, FollowsTheParsedCommand) {
  struct CallRow {
    const char *line;
    const char *call;
  };
  // Each argument has its own form. A COB-ID has three hex digits, so 0x80 becomes 0x080; reset
  // becomes 129 and tx becomes 1; an ao value is decimal, 0x1234 giving 4660, while do keeps 0x55.
  // Data is listed low byte first, 0x60000108 as {08 01 00 60}. A sync without a period ends in 0,
  // 0, and one with 100 in 1, 100.
  const CallRow rows[] = {
      {"configure 5", "Tarnix_Configure(5)"},
      {"shutdown", "Tarnix_ShutdownMaster()"},
      {"nmt 0 reset", "Tarnix_ChangeState(0, 129)"},
      {"guard 3 1000 3", "Tarnix_Guarding(3, 1000, 3)"},
      {"sync 0x80", "Tarnix_SendSYNC(0x080, 0, 0)"},
      {"sync 0x80 100", "Tarnix_SendSYNC(0x080, 1, 100)"},
      {"sdo read 5 0x1018 1", "Tarnix_ReadSDO(5, 0x1018, 1)"},
      {"sdo write 5 0x1017 0 u16 1000", "Tarnix_WriteSDO(5, 0x1017, 0, 2, {E8 03})"},
      {"pdo install 5 0x185 tx 1 0x60000108", "Tarnix_InstallPDO(5, 0x185, 1, 1, {08 01 00 60})"},
      {"pdo remove 5 0x181 tx 2", "Tarnix_RemovePDO(5, 0x181, 1, 2)"},
      {"pdo write 0x201 0 AB01", "Tarnix_WritePDO(0x201, 0, 2, {AB 01})"},
      {"do 2 0 0x55", "Tarnix_WriteDO(2, 0, 0x55)"},
      {"ao 2 1 0x1234", "Tarnix_WriteAO(2, 1, 4660)"},
      {"ao 2 1 -1000", "Tarnix_WriteAO(2, 1, -1000)"},
      {"poll sdo add 5 0x6000 1 100 1", "Tarnix_SetSDOPolling(5, 0x6000, 1, 100, 1)"},
      {"poll cobids 0", "Tarnix_GetTotalCobIdList(0)"},
      {"event", "Tarnix_MsgResponse()"},
      {"sim fault 5 0x2310", "sim fault(5, 0x2310)"},
      {"sim di 5 0xA5", "sim di(5, 0xA5)"},
  };
  for (const CallRow &row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(call_text(parse_request(split_words(row.line))), row.call);
  }
  // Every command the table runs names its call with no placeholder left over.
  for (const CommandInfo &info : commands()) {
    SCOPED_TRACE(info.words);
    // A command lacks a handler exactly when its need is Needs::program, and such a command has no
    // call to name. Every other entry of the table must have one, including those added later.
    EXPECT_EQ(info.run == nullptr, info.needs == Needs::program);
    if (info.run == nullptr) continue;
    // Only info is set and the arguments keep their defaults, which must be enough to fill every
    // placeholder.
    Request request;
    request.info = &info;
    const std::string call = call_text(request);
    EXPECT_TRUE(call.starts_with("Tarnix_") || call.starts_with("sim ") ||
                call.starts_with("od ") || call.starts_with("dcf "))
        << call;
    // The search finds these words anywhere in the text, so a new placeholder has to be added to
    // the list to be noticed.
    for (const char *name : {"NODE", "INDEX", "SUB", "COBID", "BYTE", "WORD", "DIGIT", "DATA"})
      EXPECT_EQ(call.find(name), std::string::npos) << call;
  }
}

}  // namespace
}  // namespace tarnix::tool
