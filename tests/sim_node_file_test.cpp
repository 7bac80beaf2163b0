// Simulated nodes built from device files (EDS and DCF): the protocol core answering reads and
// writes of a file's objects with their values, access, sizes and limits, the CiA 401 I/O where
// the file has its objects, "[NODE=]FILE" as --eds takes it, and tarnix-modsim refusing a file
// with errors (status 2, file, line and what) or starting with only warnings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim.h"
#include "support/program_run.h"
#include "support/sim_bench.h"

namespace {

using namespace std::chrono_literals;
using tarnix::sim::NodeFile;
using tarnix::sim::Options;
using tarnix::test::Bench;
using tarnix::test::Lines;
using tarnix::test::run_steps;

/// A device of every access and several types. Manufacturer objects: 0x2000 write-only,
/// 0x2001 INTEGER8 within -5 to 5, 0x2002 a default of $NODEID+0x100, 0x2003 a VISIBLE_STRING,
/// 0x2004 an OCTET_STRING of 3 bytes, 0x2005 an UNSIGNED64, 0x2006 a REAL32 within 0.5 to 1.5,
/// 0x2007 a UNICODE_STRING, 0x2008 a RECORD of one entry.
constexpr char kBench[] = R"([FileInfo]
FileName=bench.eds
CreatedBy=tarnix tests

[DeviceInfo]
VendorName=Tarnix tests
VendorNumber=0x12345678
ProductName=Bench node
ProductNumber=0x0000ABCD
RevisionNumber=0x00020001

[MandatoryObjects]
SupportedObjects=3
1=0x1000
2=0x1001
3=0x1018

[1000]
ParameterName=Device type
DataType=0x0007
AccessType=ro
DefaultValue=0x00020191

[1001]
ParameterName=Error register
DataType=0x0005
AccessType=ro
DefaultValue=0

[1018]
ParameterName=Identity object
ObjectType=0x9
SubNumber=5

[1018sub0]
ParameterName=Highest sub-index supported
DataType=0x0005
AccessType=ro
DefaultValue=4

[1018sub1]
ParameterName=Vendor-ID
DataType=0x0007
AccessType=ro
DefaultValue=0x12345678

[1018sub2]
ParameterName=Product code
DataType=0x0007
AccessType=ro
DefaultValue=0x0000ABCD

[1018sub3]
ParameterName=Revision number
DataType=0x0007
AccessType=ro
DefaultValue=0x00020001

[1018sub4]
ParameterName=Serial number
DataType=0x0007
AccessType=ro
DefaultValue=$NODEID+0x5000

[OptionalObjects]
SupportedObjects=2
1=0x1008
2=0x1017

[1008]
ParameterName=Manufacturer device name
DataType=0x0009
AccessType=const
DefaultValue=Bench node

[1017]
ParameterName=Producer heartbeat time
DataType=0x0006
AccessType=rw
DefaultValue=0

[ManufacturerObjects]
SupportedObjects=9
1=0x2000
2=0x2001
3=0x2002
4=0x2003
5=0x2004
6=0x2005
7=0x2006
8=0x2007
9=0x2008

[2000]
ParameterName=Command
DataType=0x0006
AccessType=wo

[2001]
ParameterName=Trim
DataType=0x0002
AccessType=rw
DefaultValue=0
LowLimit=-5
HighLimit=5

[2002]
ParameterName=Node address
DataType=0x0007
AccessType=rw
DefaultValue=$NODEID+0x100

[2003]
ParameterName=Label
DataType=0x0009
AccessType=rw
DefaultValue=abc

[2004]
ParameterName=Key
DataType=0x000A
AccessType=rw
DefaultValue=01 02 03

[2005]
ParameterName=Counter
DataType=0x001B
AccessType=ro
DefaultValue=0x1122334455667788

[2006]
ParameterName=Gain
DataType=0x0008
AccessType=rw
DefaultValue=1.0
LowLimit=0.5
HighLimit=1.5

[2007]
ParameterName=Unit
DataType=0x000B
AccessType=rw
DefaultValue=A

[2008]
ParameterName=Settings
ObjectType=0x9
SubNumber=2

[2008sub0]
ParameterName=Highest sub-index supported
DataType=0x0005
AccessType=ro
DefaultValue=1

[2008sub1]
ParameterName=Mode
DataType=0x0005
AccessType=rw
DefaultValue=3
)";

/// Two errors, each on its line: a default beyond UNSIGNED16 (line 42) and an AccessType that
/// is none (line 25).
constexpr char kBad[] = R"([DeviceInfo]
VendorName=Tarnix tests
VendorNumber=0x12345678
ProductNumber=0x0000ABCD

[MandatoryObjects]
SupportedObjects=2
1=0x1000
2=0x1018

[1000]
ParameterName=Device type
DataType=0x0007
AccessType=ro
DefaultValue=0x00020191

[1018]
ParameterName=Identity object
ObjectType=0x9
SubNumber=2

[1018sub0]
ParameterName=Highest sub-index supported
DataType=0x0005
AccessType=read
DefaultValue=1

[1018sub1]
ParameterName=Vendor-ID
DataType=0x0007
AccessType=ro
DefaultValue=0x12345678

[OptionalObjects]
SupportedObjects=1
1=0x1017

[1017]
ParameterName=Producer heartbeat time
DataType=0x0006
AccessType=rw
DefaultValue=70000
)";

/// Read all the same, with a warning: 0x1017 (line 16) is in no object list.
constexpr char kWarning[] = R"([DeviceInfo]
VendorName=Tarnix tests
VendorNumber=0x12345678
ProductNumber=0x0000ABCD

[MandatoryObjects]
SupportedObjects=1
1=0x1000

[1000]
ParameterName=Device type
DataType=0x0007
AccessType=ro
DefaultValue=0x00020191

[1017]
ParameterName=Producer heartbeat time
DataType=0x0006
AccessType=rw
DefaultValue=0
)";

/// A folder with the test's files and the test device's EDS and DCF (tests/od), removed after.
class Files {
 public:
  // Lays out the device files the rows name, except missing.eds, which must not exist. Each test
  // so gets copies of its own and leaves tests/od untouched. A constructor cannot use ASSERT,
  // which returns from its function, so a failed mkdtemp is thrown and GoogleTest reports it as a
  // failure of the test.
  Files() {
    // mkdtemp overwrites the six X's in place, so this must be a writable array, and dir_ can take
    // the name only after the call.
    char name[] = "/tmp/sim_node_file_XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = name;
    // The test device's files are looked up beside this source, by the path the compiler was
    // given. If that path is relative, it counts from the working directory of the test run.
    const auto od = std::filesystem::path(__FILE__).parent_path() / "od";
    for (const char *file : {"io_device.eds", "io_device.dcf"})
      std::filesystem::copy_file(od / file, dir_ / file);
    std::ofstream(dir_ / "bench.eds") << kBench;
    std::ofstream(dir_ / "bad.eds") << kBad;
    std::ofstream(dir_ / "warning.eds") << kWarning;
    // The same contents as bench.eds under a name with an equals sign, for the row where
    // "DIR/a=b.eds" must be taken whole as a path and not split into a node and a file.
    std::ofstream(dir_ / "a=b.eds") << kBench;
  }
  // Takes the folder with everything in it. The tests declare their Files before the module that
  // uses it, so the folder is destroyed last.
  ~Files() { std::filesystem::remove_all(dir_); }
  // A copy would share the folder, and whichever object went first would remove it under the
  // other.
  Files(const Files &) = delete;
  Files &operator=(const Files &) = delete;

  /// The text with every "DIR" replaced by the folder's path. The search goes on after each
  /// replacement: the folder's random name can itself hold "DIR".
  std::string fill(std::string text) const {
    const std::string dir = dir_.string();
    // In "5=DIR/bench.eds" the match is at 2. The path has 25 characters, so the next search
    // starts at 27, on "/bench.eds". A text without "DIR" comes back unchanged, so callers can
    // pass every argument, path and message through here.
    for (std::size_t at = 0; (at = text.find("DIR", at)) != std::string::npos; at += dir.size())
      text.replace(at, 3, dir);
    return text;
  }

 private:
  std::filesystem::path dir_;
};

/// Options of a module that answers at once, with these nodes and device files (--eds
/// arguments, "DIR" standing for the folder).
Options with_files(const Files &files, const std::vector<uint8_t> &nodes, const Lines &eds) {
  // The module reads no file itself here: each argument is read into a NodeFile first, and the
  // options carry the results in the order given. The expectation is an EXPECT because ASSERT
  // cannot be used in a function that returns a value; a failed read therefore fails the test but
  // lets it run on.
  Options o = tarnix::test::quick();
  o.nodes = nodes;
  for (const std::string &argument : eds) {
    NodeFile f;
    std::string error;
    // bad.eds has to pass here too: its two errors only set values aside, and three rows read from
    // the node it builds. The null pointer means that this caller does not ask for warnings.
    EXPECT_TRUE(tarnix::sim::read_node_file(files.fill(argument), f, &error, nullptr)) << error;
    o.node_files.push_back(f);
  }
  return o;
}

// ---- Reads and writes: a command, after a setup, and the lines it gets ----------------------

struct ObjectRow {
  // Becomes part of the test's name through the lambda at the end of the table, so it must be
  // unique there and hold only letters, digits and underscores.
  const char *name;
  /// Device files as --eds names them, "DIR" standing for the folder.
  Lines files;
  // The nodes on the simulated bus. A file given without a node serves each of them with its own
  // node-ID: 0x2002 defaults to $NODEID+0x100, so node 5 answers 0x105 and node 2 answers 0x102.
  std::vector<uint8_t> nodes;
  // Commands that bring the module to the state the row needs. The reset row, for instance, writes
  // 0 to 0x1017 and resets the node with M0581; the read that follows must give E803, which is
  // 1000 from the DCF, and not the 0 written before.
  Lines setup;
  // Reads are S, node, index, subindex; writes are s with the same, then the byte count, d and the
  // data, low byte first. "s0520010001dFA" writes one byte to 0x2001:00 of node 5: FA is -6 as
  // INTEGER8, below the limit of -5, and is refused, while FB is -5 and is taken. The REAL32 row
  // sends 0000803E, which is 0x3E800000 or 0.25, below 0.5.
  std::string command;
  // ">i0584F01200005000000" is node 05, length 8, then 4F (one data byte), 0x2001:00 and the value
  // 5. In segments, each ">s" line has a control byte and up to seven data bytes. "Bench node" has
  // ten characters: the first line has seven after 00; the second has control byte 19, which is
  // the toggle bit, four unused bytes and the last-segment bit, so three characters remain.
  Lines lines;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const ObjectRow &row, std::ostream *out) {
  *out << row.name;
}

// Empty on purpose of the parameter alone: the folder and the module are locals of the test body,
// so no row sees values written by another.
class Objects : public ::testing::TestWithParam<ObjectRow> {};

TEST_P(Objects, LinesForCommand) {
  const ObjectRow &row = GetParam();
  const Files files;
  Bench b(with_files(files, row.nodes, row.files));
  b.send_all(row.setup);
  // The whole answer is compared, in order. One command can get several lines: "D05185t110001710"
  // is answered for 0x1800:01 and 0x1A00:00, which are accepted, and then with the abort at
  // 0x1A00:01, after which nothing more may come.
  EXPECT_EQ(b.send(row.command), row.lines);
}

// No node before the path, so the file applies to every node on the bus. A row that wants it for
// one node writes "5=DIR/bench.eds", and node 2 then keeps the built-in device with its own
// vendor-ID.
const Lines kBenchFile = {"DIR/bench.eds"};
const Lines kIoEds = {"DIR/io_device.eds"};
// Its rows read values that the DCF sets: serial number 39300000 is 0x3039 or 12345, and 0CFE at
// 0x6411:02 is 0xFE0C, which is -500 as a signed 16-bit value.
const Lines kIoDcf = {"DIR/io_device.dcf"};
// C05 sets the bit rate and A05 adds node 5 to the module's list, in that order: before C05 the
// module answers A05 with R03, and before A05 it answers a read with R04.
const Lines kLinked = {"C05", "A05"};

// SDO frames: the command specifier, index low byte first, subindex, four data bytes; an abort
// frame (80) carries the abort code low byte first: 01 00 01 06 is 0x06010001.
INSTANTIATE_TEST_SUITE_P(
    SimNodeFile, Objects,
    ::testing::Values(
        ObjectRow{"DeviceTypeFromTheFile",
                  kBenchFile,
                  {5},
                  kLinked,
                  "S05100000",
                  {">i0584300100091010200"}},
        ObjectRow{"VendorIdFromTheFile",
                  kBenchFile,
                  {5},
                  kLinked,
                  "S05101801",
                  {">i0584318100178563412"}},
        // A file with values set aside builds its node all the same: the rest of the file
        // answers, an entry without its default answers zeros.
        ObjectRow{"VendorIdOfAFileWithValuesSetAside",
                  {"DIR/bad.eds"},
                  {5},
                  kLinked,
                  "S05101801",
                  {">i0584318100178563412"}},
        ObjectRow{"AnEntryWhoseDefaultWasSetAsideAnswersZeros",
                  {"DIR/bad.eds"},
                  {5},
                  kLinked,
                  "S05101700",
                  {">i0584B17100000000000"}},
        ObjectRow{"AnEntryWhoseAccessWasSetAsideIsReadOnly",
                  {"DIR/bad.eds"},
                  {5},
                  kLinked,
                  "s0510180001d05",
                  {">i0588018100002000106"}},
        ObjectRow{"SerialNumberWithTheNodeId",
                  kBenchFile,
                  {5},
                  kLinked,
                  "S05101804",
                  {">i0584318100405500000"}},
        ObjectRow{"DeviceNameFromTheFileInSegments",
                  kBenchFile,
                  {5},
                  kLinked,
                  "S05100800",
                  {">s0580042656E6368206E", ">s058196F646500000000"}},
        ObjectRow{"ReadOfAWriteOnlyObject",
                  kBenchFile,
                  {5},
                  kLinked,
                  "S05200000",
                  {">i0588000200001000106"}},
        ObjectRow{"WriteOfAReadOnlyObject",
                  kBenchFile,
                  {5},
                  kLinked,
                  "s0510000004d00000000",
                  {">i0588000100002000106"}},
        ObjectRow{"WriteOfAConstObject",
                  kBenchFile,
                  {5},
                  kLinked,
                  "s0510080001d41",
                  {">i0588008100002000106"}},
        ObjectRow{"WriteTooLong",
                  kBenchFile,
                  {5},
                  kLinked,
                  "s0510170003d010203",
                  {">i0588017100012000706"}},
        ObjectRow{
            "WriteTooShort", kBenchFile, {5}, kLinked, "s0510170001d01", {">i0588017100013000706"}},
        ObjectRow{"OctetStringKeepsTheLengthOfItsDefault",
                  kBenchFile,
                  {5},
                  kLinked,
                  "s0520040002d0102",
                  {">i0588004200013000706"}},
        ObjectRow{"UnicodeStringOfAnOddByteCount",
                  kBenchFile,
                  {5},
                  kLinked,
                  "s0520070003d410042",
                  {">i0588007200010000706"}},
        ObjectRow{"WriteAboveTheHighLimit",
                  kBenchFile,
                  {5},
                  kLinked,
                  "s0520010001d06",
                  {">i0588001200031000906"}},
        ObjectRow{"WriteBelowTheLowLimit",
                  kBenchFile,
                  {5},
                  kLinked,
                  "s0520010001dFA",
                  {">i0588001200032000906"}},
        ObjectRow{"WriteAtTheLowLimit",
                  kBenchFile,
                  {5},
                  kLinked,
                  "s0520010001dFB",
                  {">i0586001200000000000"}},
        ObjectRow{"RealBelowItsLowLimit",
                  kBenchFile,
                  {5},
                  kLinked,
                  "s0520060004d0000803E",
                  {">i0588006200032000906"}},
        ObjectRow{"WrittenValueReadBack",
                  kBenchFile,
                  {5},
                  {"C05", "A05", "s0520010001d05"},
                  "S05200100",
                  {">i0584F01200005000000"}},
        ObjectRow{"StringLongerThanItsDefaultWrittenAndReadBack",
                  kBenchFile,
                  {5},
                  {"C05", "A05", "s0520030005d68656C6C6F"},
                  "S05200300",
                  {">s0580568656C6C6F0000"}},
        ObjectRow{"Unsigned64InSegments",
                  kBenchFile,
                  {5},
                  kLinked,
                  "S05200500",
                  {">s0580088776655443322", ">s0581D11000000000000"}},
        ObjectRow{"NoSuchObject", kBenchFile, {5}, kLinked, "S05300000", {">i0588000300000000206"}},
        ObjectRow{
            "NoSuchSubIndex", kBenchFile, {5}, kLinked, "S05200802", {">i0588008200211000906"}},
        ObjectRow{"DefaultWithTheNodeId",
                  kBenchFile,
                  {5},
                  kLinked,
                  "S05200200",
                  {">i0584302200005010000"}},
        ObjectRow{"DefaultWithAnotherNodesId",
                  kBenchFile,
                  {2, 5},
                  {"C05", "A02"},
                  "S02200200",
                  {">i0284302200002010000"}},
        ObjectRow{"NodeWithoutAFileOfItsOwnIsTheBuiltInOne",
                  {"5=DIR/bench.eds"},
                  {2, 5},
                  {"C05", "A02"},
                  "S02101801",
                  {">i028431810014E525400"}},
        ObjectRow{"ObjectNamedLikeTheFaultObjectRaisesNoEmergency",
                  kIoEds,
                  {5},
                  kLinked,
                  "s0520000002d6400",
                  {">i0586000200000000000"}},
        ObjectRow{"LimitsOfTheTestDevice",
                  kIoEds,
                  {5},
                  kLinked,
                  "s0520000002d0A00",
                  {">i0588000200032000906"}},
        ObjectRow{"InstallPdoMappingAnEntryTheFileDoesNotMap",
                  kIoEds,
                  {5},
                  kLinked,
                  "D05185t110001710",
                  {">i0586000180100000000", ">i05860001A0000000000", ">i05880001A0141000406"}},
        ObjectRow{"InstallPdoPastTheFilesMappingEntries",
                  kIoEds,
                  {5},
                  kLinked,
                  "D05185t208010060",
                  {">i0586000180100000000", ">i05860001A0000000000", ">i05880001A0211000906"}},
        ObjectRow{"DcfSerialNumber", kIoDcf, {5}, kLinked, "S05101804", {">i0584318100439300000"}},
        ObjectRow{"DcfOutputs", kIoDcf, {5}, kLinked, "S05620001", {">i0584F00620155000000"}},
        ObjectRow{"DcfValueOfACompactArray",
                  kIoDcf,
                  {5},
                  kLinked,
                  "S05641102",
                  {">i0584B1164020CFE0000"}},
        ObjectRow{"DcfValueAgainAfterResetNode",
                  kIoDcf,
                  {5},
                  {"C05", "A05", "s0510170002d0000", "M0581"},
                  "S05101700",
                  {">i0584B171000E8030000"}}),
    [](const ::testing::TestParamInfo<ObjectRow> &row) { return std::string(row.param.name); });

// ---- CiA 401 I/O where the file has its objects ---------------------------------------------

// The test device has 0x6000, 0x6200, 0x6401 and 0x6411, transmit PDO 1 (0x185, 0x6000:1) and
// receive PDO 1 (0x205, 0x6200:1), and no 0x1014: emergencies go out on 0x80 + node.
TEST(SimNodeFile, InputsOutputsPdosAndEmergenciesOfTheTestDevice) {
  const Files files;
  Bench b(with_files(files, {5}, kIoEds));
  b.send_all(kLinked);
  // Sets the inputs in the core directly, as the simulated field side would, with no command on
  // the serial line. The read that follows shows them at 0x6000:01.
  b.core.set_digital_inputs(5, 0xA5, b.now);
  run_steps(b, {{"S05600001", {">i0584F006001A5000000"}}});
  // No line may come in these five seconds: the changed inputs send no PDO while the node is not
  // started and its PDO not installed. The wait also brings the clock to the 5 s the analogue
  // value below depends on: a quarter of the 20 s period, so the sine is 1 and the value 12000, or
  // 0x2EE0, sent as E02E.
  EXPECT_EQ(b.wait(5000ms), Lines{});
  // Analogue input 1 at 5 s: 12000 sin(2 pi 5 / 20).
  run_steps(b, {{"S05640101", {">i0584B016401E02E0000"}},
                {"M0501", {">"}},
                {"D05185t000000000", {">i0586000180100000000"}}});
  // PDO 0x185 with one byte, A5. The inputs have not changed since they were set, so this shows
  // that a newly started and installed PDO sends the current value.
  EXPECT_EQ(b.wait(100ms), Lines{"<P1851A5"});
  // The other direction: one byte, 3C, goes to the node as PDO 0x205, and the read of 0x6200:01
  // proves that it reached the output.
  run_steps(b, {{"p205013C", {">"}}, {"S05620001", {">i0584F0062013C000000"}}});
  // 0x2310 (current): error register generic and current.
  EXPECT_TRUE(b.core.fault(5, 0x2310, b.now));
  // Node 05, identifier 085 (0x80 + 5), length 8, then the error code low byte first (1023), the
  // error register 03 and five zero bytes. It leaves without the clock moving.
  EXPECT_EQ(b.wait(0ms), Lines{"<EM0508581023030000000000"});
  // The register in the emergency must also be what object 0x1001 holds afterwards.
  run_steps(b, {{"S05100100", {">i0584F01100003000000"}}});
}

TEST(SimNodeFile, AFileForANodeNotOnTheBusBuildsItWhenPlugged) {
  const Files files;
  // Node 5 is on the bus, but the file is for node 7. The options accept that: the file waits
  // until node 7 is plugged.
  Bench b(with_files(files, {5}, {"7=DIR/bench.eds"}));
  b.send_all({"C05"});
  // Adding a node that is not on the bus gets R05. The same command succeeds after the plug, so
  // the refusal must leave nothing behind that blocks it.
  EXPECT_EQ(b.send("A07"), Lines{"R05"});
  EXPECT_TRUE(b.core.plug(7, b.now));
  // 78563412 is the vendor-ID 0x12345678 of bench.eds. The built-in device would answer 4E525400,
  // so this tells which of the two was built.
  run_steps(b, {{"A07", {">"}}, {"S07101801", {">i0784318100178563412"}}});
}

// The in-process module refuses what tarnix-modsim refuses before it starts, and starts nothing.
TEST(SimNodeFile, ModuleRefusesTwoFilesForANodeAndAFileNotRead) {
  const Files files;
  // "5" and "0x5" are the same node, so duplicates must be found by number and not by spelling.
  // The reason names the second file.
  Options twice = with_files(files, {5}, {"5=DIR/bench.eds", "0x5=DIR/io_device.eds"});
  Options unread = tarnix::test::quick();
  // A null dictionary stands for a file that was named but not read with read_node_file.
  unread.node_files.push_back(NodeFile{5, "bench.eds", nullptr});
  // Both pairs must have the same type for the braced list to compile, hence the std::string
  // around the second reason: a bare literal would make it a pair with a const char pointer.
  for (const auto &[options, reason] :
       {std::pair{twice, files.fill("two device files for node 5: DIR/io_device.eds")},
        std::pair{unread, std::string("device file bench.eds was not read")}}) {
    tarnix::sim::Module module(options);
    std::string error;
    EXPECT_FALSE(module.start(&error));
    EXPECT_EQ(error, reason);
    EXPECT_EQ(module.device_path(), "");
  }
}

// ---- [NODE=]FILE ----------------------------------------------------------------------------

struct ArgumentRow {
  const char *name;
  /// "DIR" stands for the folder, in the argument, the path and the reason.
  std::string argument;
  /// The node and path read, or the reason when the argument is refused.
  std::optional<uint8_t> node;
  // The argument without its "NODE=" part. Empty for a refused argument, as the NodeFile must then
  // still have its defaults.
  std::string path;
  // The exact error text. Empty when the argument is read, because a successful read must leave
  // the error string empty.
  std::string refused;
};

void PrintTo(const ArgumentRow &row, std::ostream *out) {
  *out << row.name;
}

class Arguments : public ::testing::TestWithParam<ArgumentRow> {};

TEST_P(Arguments, NodeAndFileOrTheReason) {
  const ArgumentRow &row = GetParam();
  const Files files;
  NodeFile out;
  std::string error;
  std::vector<std::string> warnings;
  // Unlike with_files, this passes a list for warnings, which must stay empty in every row,
  // whether the argument is read or refused.
  const bool read = tarnix::sim::read_node_file(files.fill(row.argument), out, &error, &warnings);
  EXPECT_EQ(read, row.node.has_value());
  EXPECT_EQ(error, files.fill(row.refused));
  // Node 0 means two things here: the file is for every node, or the argument was refused. The
  // return value and the dictionary pointer, checked beside it, tell them apart.
  EXPECT_EQ(out.node, row.node.value_or(0));
  EXPECT_EQ(out.path, files.fill(row.path));
  EXPECT_EQ(out.dictionary != nullptr, read);
  EXPECT_EQ(warnings, Lines{});
}

// The rows take both edges of the node range: 127, written as 0x7F, is read, while 0 and 128 are
// refused with the whole argument quoted. An empty file name after the equals sign is refused
// before a missing file is, with a reason of its own.
INSTANTIATE_TEST_SUITE_P(
    SimNodeFile, Arguments,
    ::testing::Values(ArgumentRow{"EveryNode", "DIR/bench.eds", 0, "DIR/bench.eds", ""},
                      ArgumentRow{"DecimalNode", "5=DIR/bench.eds", 5, "DIR/bench.eds", ""},
                      ArgumentRow{"HexNode", "0x7F=DIR/bench.eds", 127, "DIR/bench.eds", ""},
                      ArgumentRow{"EqualsInTheFileName", "DIR/a=b.eds", 0, "DIR/a=b.eds", ""},
                      ArgumentRow{"NodeZero", "0=DIR/bench.eds", std::nullopt, "",
                                  "node 0 in '0=DIR/bench.eds' is not 1 to 127"},
                      ArgumentRow{"NodeAbove127", "128=DIR/bench.eds", std::nullopt, "",
                                  "node 128 in '128=DIR/bench.eds' is not 1 to 127"},
                      ArgumentRow{"NoFile", "5=", std::nullopt, "", "no file in '5='"},
                      ArgumentRow{
                          "Missing", "DIR/missing.eds", std::nullopt, "",
                          "DIR/missing.eds: error: cannot be opened: No such file or directory"}),
    [](const ::testing::TestParamInfo<ArgumentRow> &row) { return std::string(row.param.name); });

// ---- tarnix-modsim --eds --------------------------------------------------------------------

/// Longer than a start and a quit take: past it the test calls the program blocked.
constexpr auto kBound = 10000ms;

struct ProgramRow {
  const char *name;
  /// --eds arguments, "DIR" standing for the folder, as in the lines of standard error.
  Lines eds;
  // The exit status: 0 for a program that started and then took "quit", 2 for one that refused its
  // arguments.
  int status;
  // Everything expected on standard error, one entry a line and in order. Empty means that the
  // program must print nothing there.
  Lines err;
};

void PrintTo(const ProgramRow &row, std::ostream *out) {
  *out << row.name;
}

class Program : public ::testing::TestWithParam<ProgramRow> {};

TEST_P(Program, StartsOrRefusesWithStatus2) {
  const ProgramRow &row = GetParam();
  const Files files;
  std::vector<std::string> arguments{"--no-line-rate"};
  for (const std::string &eds : row.eds) {
    // Each file gets its own --eds, in the order of the row. The order matters for duplicates,
    // where the message names the later file.
    arguments.push_back("--eds");
    arguments.push_back(files.fill(eds));
  }
  // The "quit" on standard input ends a program that started. One that refuses its files has to
  // end by itself with status 2.
  const tarnix::test::ProgramRun run =
      tarnix::test::run_program(TARNIX_MODSIM_PROGRAM, arguments, "quit\n", kBound);
  // Both assertions must come before the status is read: a program still running has no status
  // yet, and WEXITSTATUS has a meaning only after a normal exit, not after a signal.
  ASSERT_TRUE(run.exited) << "still running after " << kBound.count() << " ms: " << run.err;
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), row.status);
  std::string err;
  for (const std::string &line : row.err)
    err += files.fill(line) + "\n";
  // Compared as one text, so an extra, missing or reordered message fails the row.
  EXPECT_EQ(run.err, err);
  if (row.status == 0) {
    EXPECT_TRUE(run.out.starts_with("/dev/pts/") && run.out.ends_with("\n")) << run.out;
    // The checks of the start and the end would also pass for several lines. Counting the newlines
    // makes sure the terminal's path is the only one.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  } else {
    // A refused start must not print a path, so whoever reads standard output cannot take it for a
    // running module.
    EXPECT_EQ(run.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    SimNodeFile, Program,
    ::testing::Values(
        ProgramRow{"CleanFileStarts", {"DIR/bench.eds", "5=DIR/io_device.dcf"}, 0, {}},
        ProgramRow{"FileWithOnlyWarningsStarts",
                   {"DIR/warning.eds"},
                   0,
                   {"tarnix-modsim: DIR/warning.eds:16: warning: [1017] is in no object list: "
                    "read all the same"}},
        ProgramRow{"FileWithValuesSetAsideStartsAndTellsEach",
                   {"DIR/bad.eds"},
                   0,
                   {"tarnix-modsim: DIR/bad.eds:42: error: [1017] DefaultValue=70000: "
                    "Producer heartbeat time (0x1017:00, UNSIGNED16): '70000' is out of range 0 "
                    "to 65535 (0xFFFF): set aside, the entry has no default",
                    "tarnix-modsim: DIR/bad.eds:25: error: [1018sub0] AccessType=read is "
                    "none of ro, wo, rw, rwr, rww, const: set aside, read as ro"}},
        ProgramRow{"MissingFileIsRefused",
                   {"5=DIR/missing.eds"},
                   2,
                   {"tarnix-modsim: --eds: DIR/missing.eds: error: cannot be opened: No such file "
                    "or directory"}},
        ProgramRow{"TwoFilesForOneNodeAreRefused",
                   {"5=DIR/bench.eds", "0x05=DIR/io_device.eds"},
                   2,
                   {"tarnix-modsim: --eds: two device files for node 5: DIR/io_device.eds"}},
        ProgramRow{"TwoFilesForEveryNodeAreRefused",
                   {"DIR/bench.eds", "DIR/io_device.eds"},
                   2,
                   {"tarnix-modsim: --eds: two device files for every node: DIR/io_device.eds"}},
        ProgramRow{"FileForANodeNotOnTheBusStartsWithAWarning",
                   {"9=DIR/bench.eds"},
                   0,
                   {"tarnix-modsim: --eds 9=DIR/bench.eds: node 9 is not on the simulated bus "
                    "(plug 9 brings it)"}}),
    [](const ::testing::TestParamInfo<ProgramRow> &row) { return std::string(row.param.name); });

}  // namespace
