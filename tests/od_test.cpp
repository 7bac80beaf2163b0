// The object-dictionary reader: file text to entries, warnings and errors with their lines.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarnix_od.hpp"

namespace tarnix::od {
namespace {

using namespace std::string_literals;

/// One line a person checks at a glance: names, place, type, access and the values as written.
std::string summary(const Entry &entry) {
  // describe() gives the name with its object before it, the place and the type: "TPDO.COB-ID
  // (0x1800:01, UNSIGNED32)" for a sub-entry, and the parameter name alone for a VAR.
  std::string text = entry.describe() + " " + std::string(access_name(entry.access));
  // Written only when mapping is allowed, so an expected line without "pdo" also checks that the
  // entry is not mappable.
  if (entry.pdo_mapping) text += " pdo";
  // An optional without a value adds nothing, while an empty text adds "default=" with nothing
  // after it. That is how the rows tell a string whose default is empty from a number that has no
  // default.
  if (entry.default_value) text += " default=" + *entry.default_value;
  if (entry.low_limit) text += " low=" + *entry.low_limit;
  if (entry.high_limit) text += " high=" + *entry.high_limit;
  // The text stays as the file writes it: $NODEID forms and hex digits are neither resolved nor
  // rewritten, so a row can check that the reader keeps them unchanged.
  if (entry.parameter_value) text += " value=" + *entry.parameter_value;
  if (entry.denotation) text += " denotation=" + *entry.denotation;
  // The line is that of the section header the entry was read from. Entries of a compact array
  // therefore share their object's line, and dummy entries share the line of [DummyUsage].
  return text + " @" + std::to_string(entry.line);
}

// Keeps the order of entries(), so comparing the result with a list also checks the order, and a
// missing or extra entry shows up as a difference.
std::vector<std::string> summaries(const Dictionary &dictionary) {
  std::vector<std::string> lines;
  for (const Entry &entry : dictionary.entries())
    lines.push_back(summary(entry));
  return lines;
}

// Each text has the form "row.eds:8: error: ...", or "row.eds: warning: ..." without a line when
// the message concerns the file as a whole.
std::vector<std::string> texts(const Diagnostics &diagnostics) {
  std::vector<std::string> lines;
  for (const Diagnostic &diagnostic : diagnostics)
    lines.push_back(diagnostic.to_string());
  return lines;
}

/// A row's file: its text, then [DeviceInfo] and, unless the row writes its own lists, an
/// [OptionalObjects] naming each object section of the text, so that a row's lines are the
/// file's lines and only what the row is about is reported.
std::string file_of(const std::string &text, bool own_lists) {
  // The leading newline ends the row's last line should it lack an end, and otherwise leaves a
  // blank line. Everything added comes after the row's text, because a line put before it would
  // shift the line numbers the row expects.
  std::string file = text + "\n[DeviceInfo]\nProductName=Row\n";
  // Rows about the object lists still get [DeviceInfo], but no list that would hide the warning
  // they are about.
  if (own_lists) return file;
  // The mark is cut from a copy used for the scan; the file returned keeps it. With the mark in
  // front, the first line would not begin with '[' and its object would be missing from the list,
  // which the reader reports as an object in no list.
  const std::string plain = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  std::vector<std::string> indexes;
  for (std::size_t at = 0; at < plain.size();) {
    // Either CR or LF ends a line here, so all three line endings work. A CR LF pair gives an
    // additional empty line between the two characters, which the test for a header below turns
    // down. Without a further line end, min() takes the rest of the text.
    const std::size_t end = std::min(plain.find_first_of("\r\n", at), plain.size());
    const std::string line = plain.substr(at, end - at);
    // For the last line this may be one past the size of the text; the loop condition then ends
    // the scan before substr() is called with it.
    at = end + 1;
    // One to four hex digits in brackets: "[1017]" has 6 characters and passes, "[1600sub0]" is
    // too long, and "[Tools]" fails on its length too. The size is tested first, so front() and
    // back() are not called on an empty line. The cast is needed because isxdigit() is undefined
    // for a negative char, which a byte above 0x7F can be.
    const bool object =
        line.size() >= 3 && line.size() <= 6 && line.front() == '[' && line.back() == ']' &&
        std::all_of(line.begin() + 1, line.end() - 1,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // Drops the two brackets: "[1017]" becomes "1017".
    const std::string index = object ? line.substr(1, line.size() - 2) : "";
    // An object whose section stands twice in a row's text is listed once. The row about a
    // repeated section would otherwise also hold a list that names its object at two positions.
    if (object && std::find(indexes.begin(), indexes.end(), index) == indexes.end())
      indexes.push_back(index);
  }
  // The count is taken from the indexes collected, so it agrees with the lines that follow and the
  // reader has no mismatch to report. A text without object sections gets SupportedObjects=0.
  file += "[OptionalObjects]\nSupportedObjects=" + std::to_string(indexes.size()) + "\n";
  // Positions in an object list start at 1, hence k + 1: with sections 2000 and 2001 the lines are
  // "1=0x2000" and "2=0x2001".
  for (std::size_t k = 0; k < indexes.size(); ++k)
    file += std::to_string(k + 1) + "=0x" + indexes[k] + "\n";
  return file;
}

// One text and what reading it must give. Both lists are compared whole, so an empty one means
// that there must be no entry or no message, not that the row leaves the matter open.
struct ReaderRow {
  const char *name;
  std::string text;
  std::vector<std::string> entries;      ///< summary() of each entry
  std::vector<std::string> diagnostics;  ///< to_string() of each, in order
  // Set by the rows whose subject is the object lists themselves: a missing object, an unlisted
  // one, a wrong count, no lists or a repeated position.
  bool own_lists = false;
};

// Has a failing case shown by its name; GoogleTest would otherwise print the row as bytes. It has
// to stay in the namespace of ReaderRow to be found.
void PrintTo(const ReaderRow &row, std::ostream *out) {
  *out << row.name;
}

class ReaderTest : public testing::TestWithParam<ReaderRow> {};

// Parses from memory, so no file is needed, and the name "row.eds" given to parse() is what the
// expected messages start with. A problem in the text is reported in the diagnostics and does not
// throw.
TEST_P(ReaderTest, GivesTheEntriesAndTheProblemsWithTheirLines) {
  const ReaderRow &row = GetParam();
  Diagnostics diagnostics;
  const Dictionary dictionary =
      Dictionary::parse(file_of(row.text, row.own_lists), "row.eds", diagnostics);
  // On a difference GoogleTest prints both lists, which shows a shifted line number next to the
  // expected one.
  EXPECT_EQ(summaries(dictionary), row.entries);
  EXPECT_EQ(texts(diagnostics), row.diagnostics);
}

const std::string kHeartbeat =
    "[1017]\nParameterName=Producer heartbeat time\nObjectType=0x7\nDataType=0x0006\n"
    "AccessType=rw\nDefaultValue=1000\nPDOMapping=0\n";
// Fits rows where [1017] opens the text. Rows that put other lines first write the entry out with
// its own line, such as "@3" after two lines.
const std::string kHeartbeatEntry =
    "Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @1";

/// A VAR of a type with a default: the text of a section at line 1.
std::string var(const std::string &type, const std::string &default_value,
                const std::string &more = "") {
  return "[2000]\nParameterName=Setting\nDataType=" + type +
         "\nAccessType=rw\nDefaultValue=" + default_value + "\n" + more;
}

const ReaderRow kReaderRows[] = {
    {"Var", kHeartbeat, {kHeartbeatEntry}, {}},
    {"KeysAndValuesInAnyCaseWithBlanksAroundTheEquals",
     "[1017]\nparametername = Producer heartbeat time\n  DATATYPE= 0X0006\naccesstype =RW\n"
     "defaultvalue = 1000 \n",
     {kHeartbeatEntry},
     {}},
    {"CrLfAndAByteOrderMark",
     "\xEF\xBB\xBF[1017]\r\nParameterName=Producer heartbeat time\r\nDataType=0x0006\r\n"
     "AccessType=rw\r\nDefaultValue=1000\r\n",
     {kHeartbeatEntry},
     {}},
    {"LinesEndingInCrAlone",
     "[1017]\rParameterName=Producer heartbeat time\rDataType=0x0006\rAccessType=rw\r"
     "DefaultValue=1000\r",
     {kHeartbeatEntry},
     {}},
    {"WholeLineCommentsAndASemicolonInsideAValue",
     "; written by hand\n[1008]\n  ; the name a node reports\nParameterName=Manufacturer device "
     "name\nDataType=0x0009\nAccessType=const\nDefaultValue=TX-401; 8 DI ; 8 DO\n",
     {"Manufacturer device name (0x1008:00, VISIBLE_STRING) const default=TX-401; 8 DI ; 8 DO "
      "@2"},
     {}},
    {"ALongLine",
     var("0x0009", std::string(20000, 'x')),
     {"Setting (0x2000:00, VISIBLE_STRING) rw default=" + std::string(20000, 'x') + " @1"},
     {}},
    {"UnknownKeysAndSectionsAreKept",
     "[Tools]\nEditor=vi\n" + kHeartbeat + "Colour=blue\n",
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @3"},
     {}},
    {"ObjectTypeOmittedIsAVarAndPdoMappingIsRead",
     "[6000]\nParameterName=Inputs\nDataType=0x0005\nAccessType=ro\nPDOMapping=1\n",
     {"Inputs (0x6000:00, UNSIGNED8) ro pdo @1"},
     {}},
    {"EveryAccessTypeInAnyCase",
     "[2000]\nParameterName=A\nDataType=5\nAccessType=RO\n[2001]\nParameterName=B\nDataType=5\n"
     "AccessType=Wo\n[2002]\nParameterName=C\nDataType=5\nAccessType=rwr\n[2003]\nParameterName=D"
     "\nDataType=5\nAccessType=RWW\n[2004]\nParameterName=E\nDataType=5\nAccessType=Const\n",
     {"A (0x2000:00, UNSIGNED8) ro @1", "B (0x2001:00, UNSIGNED8) wo @5",
      "C (0x2002:00, UNSIGNED8) rwr @9", "D (0x2003:00, UNSIGNED8) rww @13",
      "E (0x2004:00, UNSIGNED8) const @17"},
     {}},
    {"NumbersInDecimalHexAndOctal",
     "[2000]\nParameterName=Octal type\nDataType=07\nAccessType=rw\nDefaultValue=0777\n"
     "LowLimit=8\nHighLimit=0x1FF\n",
     {"Octal type (0x2000:00, UNSIGNED32) rw default=0777 low=8 high=0x1FF @1"},
     {}},
    {"NegativeDecimalsForSignedTypes",
     var("0x0003", "-1000", "LowLimit=-10000\nHighLimit=10000\n"),
     {"Setting (0x2000:00, INTEGER16) rw default=-1000 low=-10000 high=10000 @1"},
     {}},
    {"NodeIdForms",
     "[1800]\nParameterName=TPDO\nObjectType=0x9\nSubNumber=3\n[1800sub1]\nParameterName=COB-ID"
     "\nDataType=0x0007\nAccessType=rw\nDefaultValue=$NODEID+0x180\n[1800sub2]\nParameterName=Next"
     "\nDataType=0x0007\nAccessType=rw\nDefaultValue=0x280 + $nodeid\n[1800sub3]\nParameterName="
     "Node\nDataType=0x0005\nAccessType=ro\nDefaultValue=$NodeID\n",
     {"TPDO.COB-ID (0x1800:01, UNSIGNED32) rw default=$NODEID+0x180 @5",
      "TPDO.Next (0x1800:02, UNSIGNED32) rw default=0x280 + $nodeid @10",
      "TPDO.Node (0x1800:03, UNSIGNED8) ro default=$NodeID @15"},
     {}},
    {"EmptyDefaultOfANumberIsNone",
     var("0x0007", ""),
     {"Setting (0x2000:00, UNSIGNED32) rw @1"},
     {}},
    {"EmptyDefaultOfAStringIsEmptyText",
     var("0x0009", ""),
     {"Setting (0x2000:00, VISIBLE_STRING) rw default= @1"},
     {}},
    {"RecordWithSubIndexSectionsInHex",
     "[1600]\nParameterName=RPDO mapping\nObjectType=0x9\nSubNumber=2\n[1600sub0]\nParameterName="
     "Count\nDataType=0x0005\nAccessType=rw\nDefaultValue=10\n[1600subA]\nParameterName=Entry 10\n"
     "DataType=0x0007\nAccessType=rw\nDefaultValue=0x62000108\n",
     {"RPDO mapping.Count (0x1600:00, UNSIGNED8) rw default=10 @5",
      "RPDO mapping.Entry 10 (0x1600:0A, UNSIGNED32) rw default=0x62000108 @10"},
     {}},
    {"CompactArrayNamedByItsNameSection",
     "[6000]\nParameterName=Digital inputs\nObjectType=0x8\nDataType=0x0005\nAccessType=ro\n"
     "PDOMapping=1\nCompactSubObj=2\n[6000Name]\nNrOfEntries=2\n1=Inputs 1-8\n2=Inputs 9-16\n",
     {"Digital inputs.Number of entries (0x6000:00, UNSIGNED8) ro default=2 @1",
      "Digital inputs.Inputs 1-8 (0x6000:01, UNSIGNED8) ro pdo @1",
      "Digital inputs.Inputs 9-16 (0x6000:02, UNSIGNED8) ro pdo @1"},
     {}},
    {"CompactArrayWithoutNamesAndWithDcfValues",
     "[6411]\nParameterName=Outputs\nObjectType=0x8\nDataType=0x0003\nAccessType=rww\n"
     "DefaultValue=0\nCompactSubObj=2\n[6411Value]\nNrOfEntries=2\n1=-5\n2=0x7FFF\n",
     {"Outputs.Number of entries (0x6411:00, UNSIGNED8) ro default=2 @1",
      "Outputs.Outputs1 (0x6411:01, INTEGER16) rww default=0 value=-5 @1",
      "Outputs.Outputs2 (0x6411:02, INTEGER16) rww default=0 value=0x7FFF @1"},
     {}},
    {"DcfValuesAndDenotations",
     "[DeviceComissioning]\nNodeID=0x05\n" + kHeartbeat +
         "ParameterValue=$NODEID+995\nDenotationValue=Heartbeat of the door\n",
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 value=$NODEID+995 "
      "denotation=Heartbeat of the door @3"},
     {}},
    {"DuplicateKeyWithTheSameValue",
     kHeartbeat + "DataType=0x0006\n",
     {kHeartbeatEntry},
     {"row.eds:8: warning: [1017] DataType again, with the same value (first at line 4)"}},
    {"DuplicateKeyWithAnotherValue",
     kHeartbeat + "DefaultValue=2000\n",
     {kHeartbeatEntry},
     {"row.eds:8: error: [1017] DefaultValue=2000 contradicts line 6 (1000): which one is meant "
      "cannot be told; the first is kept"}},
    {"DuplicateSectionAddsItsKeys",
     "[1017]\nParameterName=Producer heartbeat time\nDataType=0x0006\n[1017]\nAccessType=rw\n"
     "DefaultValue=1000\n",
     {kHeartbeatEntry},
     {"row.eds:4: warning: section [1017] again (first at line 1): its keys are added to the "
      "first"}},
    {"SectionInTheListButNotInTheFile",
     "[OptionalObjects]\nSupportedObjects=2\n1=0x1017\n2=0x1A00\n" + kHeartbeat,
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @5"},
     {"row.eds:4: warning: [OptionalObjects] 2=0x1A00 names object 0x1A00, which has no "
      "section: skipped"},
     true},
    {"ObjectInNoList",
     "[OptionalObjects]\nSupportedObjects=0\n" + kHeartbeat,
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @3"},
     {"row.eds:3: warning: [1017] is in no object list: read all the same"},
     true},
    {"ListCountThatDisagrees",
     "[OptionalObjects]\nSupportedObjects=3\n1=0x1017\n" + kHeartbeat,
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @4"},
     {"row.eds:2: warning: [OptionalObjects] SupportedObjects=3, objects listed: 1"},
     true},
    {"NoListsAtAll",
     kHeartbeat,
     {kHeartbeatEntry},
     {"row.eds: warning: no object lists ([MandatoryObjects], [OptionalObjects], "
      "[ManufacturerObjects]): every object section is read"},
     true},
    {"DataTypeThatIsNoNumber",
     "[1017]\nParameterName=Producer heartbeat time\nDataType=UNSIGNED16\nAccessType=rw\n",
     {},
     {"row.eds:3: error: [1017] DataType=UNSIGNED16 is no data type number (0x0007 for "
      "UNSIGNED32): the entry is left out"}},
    {"NoDataTypeLeavesTheEntryOut",
     "[1017]\nParameterName=Producer heartbeat time\nAccessType=readwrite\n",
     {},
     {"row.eds:1: error: [1017] has no DataType: the entry is left out"}},
    {"AccessTypeThatIsUnknownIsSetAsideAndTheEntryReadOnly",
     "[1017]\nParameterName=Producer heartbeat time\nDataType=0x0006\nAccessType=readwrite\n"
     "DefaultValue=1000\n",
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) ro default=1000 @1"},
     {"row.eds:4: error: [1017] AccessType=readwrite is none of ro, wo, rw, rwr, rww, const: "
      "set aside, read as ro"}},
    {"NoAccessTypeReadsAsReadOnly",
     "[1017]\nParameterName=Producer heartbeat time\nDataType=0x0006\nDefaultValue=1000\n",
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) ro default=1000 @1"},
     {"row.eds:1: error: [1017] has no AccessType: read as ro"}},
    {"DataTypeThatIsNoBasicType",
     "[2000]\nParameterName=Blob\nDataType=0x0040\nAccessType=rw\nDefaultValue=0102\n",
     {"Blob (0x2000:00, 0x0040) rw default=0102 @1"},
     {"row.eds:3: warning: [2000] DataType=0x0040 is no basic data type: its values are taken "
      "as bytes"}},
    {"DefaultThatDoesNotFitItsType",
     var("0x0005", "256"),
     {"Setting (0x2000:00, UNSIGNED8) rw @1"},
     {"row.eds:5: error: [2000] DefaultValue=256: Setting (0x2000:00, UNSIGNED8): '256' is out "
      "of range 0 to 255 (0xFF): set aside, the entry has no "
      "default"}},
    {"NegativeDefaultOfAnUnsignedType",
     var("0x0006", "-1"),
     {"Setting (0x2000:00, UNSIGNED16) rw @1"},
     {"row.eds:5: error: [2000] DefaultValue=-1: Setting (0x2000:00, UNSIGNED16): '-1' is out "
      "of range 0 to 65535 (0xFFFF): set aside, the entry has no "
      "default"}},
    {"DefaultThatIsNoNumber",
     var("0x0007", "12ab"),
     {"Setting (0x2000:00, UNSIGNED32) rw @1"},
     {"row.eds:5: error: [2000] DefaultValue=12ab: Setting (0x2000:00, UNSIGNED32): '12ab' is no "
      "number (decimal, 0x hex or 0 octal): set aside, the entry has no "
      "default"}},
    {"OctalWithADigitEight",
     var("0x0007", "018"),
     {"Setting (0x2000:00, UNSIGNED32) rw @1"},
     {"row.eds:5: error: [2000] DefaultValue=018: Setting (0x2000:00, UNSIGNED32): '018' is no "
      "number (decimal, 0x hex or 0 octal): set aside, the entry has no "
      "default"}},
    {"NodeIdFormThatCannotBeRead",
     var("0x0007", "$NODEID-1"),
     {"Setting (0x2000:00, UNSIGNED32) rw @1"},
     {"row.eds:5: error: [2000] DefaultValue=$NODEID-1: Setting (0x2000:00, UNSIGNED32): "
      "'$NODEID-1' is no $NODEID form ($NODEID, $NODEID+0x180, 0x180+$NODEID): set aside, the "
      "entry has no "
      "default"}},
    {"NodeIdFormPastTheTypeForTheHighestNode",
     var("0x0005", "$NODEID+0x81"),
     {"Setting (0x2000:00, UNSIGNED8) rw @1"},
     {"row.eds:5: error: [2000] DefaultValue=$NODEID+0x81: Setting (0x2000:00, UNSIGNED8): "
      "'$NODEID+0x81' is out of range 0 to 255 (0xFF): set aside, the entry has no "
      "default"}},
    {"LowLimitAboveHighLimit",
     var("0x0006", "100", "LowLimit=200\nHighLimit=100\n"),
     {"Setting (0x2000:00, UNSIGNED16) rw default=100 @1"},
     {"row.eds:6: error: [2000] LowLimit=200 is above HighLimit=100: both set aside, the entry "
      "has no limits"}},
    {"LimitsThatContradictOnceReadSayHowEachWasRead",
     var("0x0002", "1", "LowLimit=0x00\nHighLimit=0xFF\n"),
     {"Setting (0x2000:00, INTEGER8) rw default=1 @1"},
     {"row.eds:6: error: [2000] LowLimit=0x00 read as 0 for INTEGER8 is above HighLimit=0xFF "
      "read as -1 for INTEGER8: both set aside, the entry has no limits"}},
    {"LimitThatDoesNotFitItsType",
     var("0x0002", "0", "HighLimit=300\nLowLimit=-5\n"),
     {"Setting (0x2000:00, INTEGER8) rw default=0 low=-5 @1"},
     {"row.eds:6: error: [2000] HighLimit=300: Setting (0x2000:00, INTEGER8): '300' is out of "
      "range -128 to 127: set aside, the entry has no high limit"}},
    {"DefaultOutsideTheLimits",
     var("0x0006", "10", "LowLimit=50\nHighLimit=5000\n"),
     {"Setting (0x2000:00, UNSIGNED16) rw low=50 high=5000 @1"},
     {"row.eds:5: error: [2000] DefaultValue=10 is outside the limits 50 to 5000: set aside, the "
      "entry has no default"}},
    {"LimitThatFollowsTheNodeId",
     var("0x0007", "$NODEID+0x180", "LowLimit=$NODEID+0x180\n"),
     {"Setting (0x2000:00, UNSIGNED32) rw default=$NODEID+0x180 low=$NODEID+0x180 @1"},
     {"row.eds:6: warning: [2000] LowLimit=$NODEID+0x180 follows the node ID: it is not "
      "checked"}},
    {"SubIndexSectionOfAVar",
     kHeartbeat + "[1017sub0]\nParameterName=Extra\nDataType=0x0005\nAccessType=ro\n",
     {kHeartbeatEntry},
     {"row.eds:8: error: [1017sub0]: object 0x1017 is a VAR, which has no sub-index sections: "
      "set aside"}},
    {"SubIndexSectionWithoutItsObject",
     "[1018sub1]\nParameterName=Vendor-ID\nDataType=0x0007\nAccessType=ro\n" + kHeartbeat,
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @5"},
     {"row.eds:1: warning: [1018sub1]: object 0x1018 has no section: skipped"}},
    {"OnlySubIndexSectionsIsNoDeviceFile",
     "[1018sub1]\nParameterName=Vendor-ID\nDataType=0x0007\nAccessType=ro\n",
     {},
     {"row.eds: error: no object sections ([1000], [6000], ...): no device file; not read"}},
    {"SubIndexPastFF",
     "[1018sub100]\nParameterName=Far\nDataType=0x0007\nAccessType=ro\n" + kHeartbeat,
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @5"},
     {"row.eds:1: error: [1018sub100]: the sub-index is no hex number from 0 to FF; set aside"}},
    {"SubNumberThatDisagrees",
     "[1018]\nParameterName=Identity object\nObjectType=0x9\nSubNumber=5\n[1018sub1]\n"
     "ParameterName=Vendor-ID\nDataType=0x0007\nAccessType=ro\n",
     {"Identity object.Vendor-ID (0x1018:01, UNSIGNED32) ro @5"},
     {"row.eds:4: warning: [1018] SubNumber=5, sub-index sections found: 1"}},
    {"SubNumberAbove256",
     "[1018]\nParameterName=Identity object\nObjectType=0x9\nSubNumber=300\n",
     {},
     {"row.eds:4: error: [1018] SubNumber=300 is no number from 0 to 256: set aside"}},
    {"CompactSubObjAbove255",
     "[6000]\nParameterName=Inputs\nObjectType=0x8\nDataType=0x0005\nAccessType=ro\n"
     "CompactSubObj=256\n",
     {},
     {"row.eds:6: error: [6000] CompactSubObj=256 is no number from 0 to 255: set aside"}},
    {"CompactSubObjOfARecordIsReadAsForAnArray",
     "[1600]\nParameterName=RPDO mapping\nObjectType=0x09\nDataType=0x0007\nAccessType=rw\n"
     "CompactSubObj=2\n[1600Value]\nNrOfEntries=1\n1=0x62000108\n",
     {"RPDO mapping.Number of entries (0x1600:00, UNSIGNED8) ro default=2 @1",
      "RPDO mapping.RPDO mapping1 (0x1600:01, UNSIGNED32) rw value=0x62000108 @1",
      "RPDO mapping.RPDO mapping2 (0x1600:02, UNSIGNED32) rw @1"},
     {"row.eds:6: warning: [1600] CompactSubObj=2 for a RECORD: read as for an ARRAY, each "
      "sub-index of the object's DataType"}},
    {"CompactSubObjBesideSubIndexSectionsIsSetAside",
     "[6000]\nParameterName=Inputs\nObjectType=0x8\nSubNumber=1\nCompactSubObj=2\n[6000sub0]\n"
     "ParameterName=Count\nDataType=0x0005\nAccessType=ro\nDefaultValue=0\n",
     {"Inputs.Count (0x6000:00, UNSIGNED8) ro default=0 @6"},
     {"row.eds:5: error: [6000] CompactSubObj and sub-index sections too: CompactSubObj set "
      "aside, the sub-index sections read"}},
    {"NameSectionOfAnObjectThatIsNotCompact",
     kHeartbeat + "[1017Name]\n1=Other\n",
     {kHeartbeatEntry},
     {"row.eds:8: warning: [1017Name]: object 0x1017 is no compact array: ignored"}},
    {"ObjectTypeThatIsUnknown",
     "[1017]\nParameterName=Producer heartbeat time\nObjectType=0x3\nDataType=0x0006\n"
     "AccessType=rw\n",
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw @1"},
     {"row.eds:3: error: [1017] ObjectType=0x3 is no object type (0x2 DOMAIN, 0x5 DEFTYPE, 0x6 "
      "DEFSTRUCT, 0x7 VAR, 0x8 ARRAY, 0x9 RECORD): set aside, read as VAR"}},
    {"ObjectTypeThatIsUnknownOfAnObjectWithSubIndexSections",
     "[1018]\nParameterName=Identity object\nObjectType=0xA\nSubNumber=1\n[1018sub1]\n"
     "ParameterName=Vendor-ID\nDataType=0x0007\nAccessType=ro\n",
     {"Identity object.Vendor-ID (0x1018:01, UNSIGNED32) ro @5"},
     {"row.eds:3: error: [1018] ObjectType=0xA is no object type (0x2 DOMAIN, 0x5 DEFTYPE, 0x6 "
      "DEFSTRUCT, 0x7 VAR, 0x8 ARRAY, 0x9 RECORD): set aside, read as RECORD, since it has "
      "sub-index sections"}},
    {"PdoMappingThatIsNeitherZeroNorOne",
     "[1017]\nParameterName=Producer heartbeat time\nDataType=0x0006\nAccessType=rw\n"
     "PDOMapping=2\n",
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw @1"},
     {"row.eds:5: error: [1017] PDOMapping=2 is neither 0 nor 1: set aside, not mapped"}},
    {"LineThatIsNoKey",
     "[1017]\nParameterName=Producer heartbeat time\nDataType 0x0006\nAccessType=rw\n",
     {},
     {"row.eds:3: error: 'DataType 0x0006' is no key=value line, section header or ; comment: "
      "set aside",
      "row.eds:1: error: [1017] has no DataType: the entry is left out"}},
    {"SectionHeaderThatIsNotClosed",
     "[1017\nParameterName=Producer heartbeat time\n" + kHeartbeat,
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @3"},
     {"row.eds:1: error: '[1017' is no section header ([name]): its keys are set aside"}},
    {"KeyBeforeAnySection",
     "EDSVersion=4.0\n" + kHeartbeat,
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @2"},
     {"row.eds:1: warning: key 'EDSVersion' before any section: ignored"}},
    {"NodeIdOfACommissioningThatIsOutOfRange",
     "[DeviceComissioning]\nNodeID=128\n" + kHeartbeat,
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @3"},
     {"row.eds:2: error: [DeviceComissioning] NodeID=128 is no node ID from 1 to 127: set aside"}},
    // Forms of whole files and sections that real files write.
    {"EmptyDeviceInfoNumbersAreNotGiven",
     "[DeviceInfo]\nVendorName=Maker\nVendorNumber=\nProductNumber=\nRevisionNumber=0x10\n" +
         kHeartbeat,
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @6"},
     {"row.eds:14: warning: section [DeviceInfo] again (first at line 1): its keys are added to "
      "the first",
      "row.eds:3: warning: [DeviceInfo] VendorNumber= is empty: not given; an identity check "
      "skips it",
      "row.eds:4: warning: [DeviceInfo] ProductNumber= is empty: not given; an identity check "
      "skips it"}},
    {"NodeIdFFAndBitRateZeroSetNone",
     "[DeviceComissioning]\nNodeID=0xFF\nBaudrate=0\n" + kHeartbeat +
         "ParameterValue=$NODEID+0x10\n",
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 value=$NODEID+0x10 @4"},
     {"row.eds:2: warning: [DeviceComissioning] NodeID=0xFF: no node ID set; $NODEID values "
      "take the node the file is given for",
      "row.eds:3: warning: [DeviceComissioning] Baudrate=0: no bit rate set"}},
    {"NodeIdZeroInTheOtherSpellingSetsNone",
     "[DeviceCommissioning]\nNodeId=0\nBaudRate=0\n" + kHeartbeat,
     {"Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @4"},
     {"row.eds:2: warning: [DeviceCommissioning] NodeId=0: no node ID set; $NODEID values take "
      "the node the file is given for",
      "row.eds:3: warning: [DeviceCommissioning] BaudRate=0: no bit rate set"}},
    {"ListPositionGivenTwiceReadsBothObjects",
     "[ManufacturerObjects]\nSupportedObjects=2\n1=0x2000\n1=0x2001\n" + var("0x0005", "1") +
         "[2001]\nParameterName=Other\nDataType=0x0005\nAccessType=ro\n",
     {"Setting (0x2000:00, UNSIGNED8) rw default=1 @5", "Other (0x2001:00, UNSIGNED8) ro @10"},
     {"row.eds:4: warning: [ManufacturerObjects] 1=0x2001: position 1 again (0x2000 at line 3): "
      "each object listed is read from its section"},
     true},
    {"ObjectTypeMissingOfAnObjectWithSubIndexSectionsIsARecord",
     "[1018]\nParameterName=Identity object\nSubNumber=1\n[1018sub1]\nParameterName=Vendor-ID\n"
     "DataType=0x0007\nAccessType=ro\n",
     {"Identity object.Vendor-ID (0x1018:01, UNSIGNED32) ro @4"},
     {"row.eds:1: warning: [1018] has no ObjectType: read as RECORD, since it has sub-index "
      "sections"}},
    {"Windows1252TextIsReadAsSuchAndShownInUtf8",
     "[2000]\nParameterName=Temperatur in \xB0"
     "C, \x84gr\xFC\xDF"
     "e\x93\nDataType=0x0009\n"
     "AccessType=ro\nDefaultValue=\x80 5\n",
     {"Temperatur in \xC2\xB0"
      "C, \xE2\x80\x9Egr\xC3\xBC\xC3\x9F"
      "e\xE2\x80\x9C (0x2000:00, "
      "VISIBLE_STRING) ro default=\xE2\x82\xAC 5 @1"},
     {"row.eds: warning: not UTF-8: read as Windows-1252, its names and values shown in UTF-8"}},
    {"Utf8TextIsReadAsItIs",
     "[2000]\nParameterName=Temperatur in \xC2\xB0"
     "C\nDataType=0x0005\nAccessType=ro\n",
     {"Temperatur in \xC2\xB0"
      "C (0x2000:00, UNSIGNED8) ro @1"},
     {}},
    {"DummyUsageGivesTheDummyEntriesForMapping",
     "[DummyUsage]\nDummy0001=1\nDummy0002=0\nDummy0005=1\nDummy0007=1\n" + kHeartbeat,
     {"BOOLEAN (0x0001:00, BOOLEAN) wo pdo @1", "UNSIGNED8 (0x0005:00, UNSIGNED8) wo pdo @1",
      "UNSIGNED32 (0x0007:00, UNSIGNED32) wo pdo @1",
      "Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @6"},
     {}},
    {"DummyUsageBesideASectionOfTheFilesOwn",
     "[DummyUsage]\nDummy0006=1\nDummy0007=1\n[0007]\nParameterName=U32\nObjectType=0x5\n"
     "DataType=0x0007\n",
     {"UNSIGNED16 (0x0006:00, UNSIGNED16) wo pdo @1", "U32 (0x0007:00, UNSIGNED32) ro @4"},
     {}},
    // A DCF written from the file has no section for an object left out: the dummy is read
    // from [DummyUsage] there, and so it is here.
    {"DummyUsageOverASectionOfTheFilesOwnThatIsLeftOut",
     "[DummyUsage]\nDummy0006=1\n[0006]\nParameterName=U16\nObjectType=0x5\n",
     {"UNSIGNED16 (0x0006:00, UNSIGNED16) wo pdo @1"},
     {"row.eds:3: error: [0006] has no DataType: the entry is left out"}},
};

// Names the cases after their rows, as in
// Rows/ReaderTest.GivesTheEntriesAndTheProblemsWithTheirLines/Var, so one row can be picked with a
// filter. GoogleTest accepts letters, digits and underscores in such a name and wants each one
// unique.
INSTANTIATE_TEST_SUITE_P(Rows, ReaderTest, testing::ValuesIn(kReaderRows),
                         [](const auto &row) { return std::string(row.param.name); });

/// One form a file writes: the lines as written in an object of a type, what the default reads
/// as for node 5 ("none" when it was set aside or is none), the warning or error, and that the
/// object after it (0x1017) loads all the same.
struct FormRow {
  const char *name;
  // The text of the DataType line, put into the file as it stands.
  const char *type;
  // Each line must end in a newline: the header of the next object is appended directly after the
  // last one, and the test counts the newlines to find that header's line.
  std::string lines;  ///< from line 5 of the file
  // As format_value() writes it: unsigned integers in hex at the full width of their type, so 10
  // of an UNSIGNED16 is "0x000A", signed integers and reals in decimal, and a time as 12 hex
  // digits.
  std::string read;
  std::vector<std::string> diagnostics;
  // Left empty, the test does not look at the limits. The texts are those kept from the file, so
  // "100U" still has the suffix that was dropped when its number was read.
  std::vector<std::string> limits = {};  ///< low and high as kept, when the row is about them
};

void PrintTo(const FormRow &row, std::ostream *out) {
  *out << row.name;
}

class FormTest : public testing::TestWithParam<FormRow> {};

// Checks four things for one form: the messages, the status of the load, the value the form stands
// for, and that the object after it is read as if nothing had happened.
TEST_P(FormTest, ReadsTheFormAsItMeansAndTheRestOfTheFile) {
  const FormRow &row = GetParam();
  const std::string text = "[2000]\nParameterName=Setting\nDataType=" + std::string(row.type) +
                           "\nAccessType=rw\n" + row.lines + kHeartbeat;
  Diagnostics diagnostics;
  // With false, file_of() lists both objects itself, so no warning about lists mixes with those of
  // the form.
  const Dictionary dictionary = Dictionary::parse(file_of(text, false), "row.eds", diagnostics);
  EXPECT_EQ(texts(diagnostics), row.diagnostics);
  const bool errors = has_errors(diagnostics);
  // Warnings alone leave the status at loaded; an error in the list goes with values_set_aside. In
  // both cases the dictionary can be used.
  EXPECT_EQ(dictionary.status(), errors ? LoadStatus::values_set_aside : LoadStatus::loaded);
  // Both objects must be there even when the default or a limit was set aside. Stopping here also
  // protects the access to entries()[0] below.
  ASSERT_EQ(dictionary.entries().size(), 2u);
  ASSERT_NE(dictionary.find(0x2000, 0), nullptr);
  const Entry &entry = *dictionary.find(0x2000, 0);
  // A default is asked for node 5 only if there is one. $NODEID+0x180U then gives 0x180 + 5, shown
  // as "0x00000185". A default that was set aside and one that means none both read "none"; the
  // diagnostics tell them apart.
  EXPECT_EQ(entry.default_value ? format_value(entry, entry.default_for(5)) : "none", row.read);
  if (!row.limits.empty()) {
    // A limit that was dropped or set aside has no value and becomes "none", so a single
    // comparison covers both limits.
    EXPECT_EQ((std::vector<std::string>{entry.low_limit.value_or("none"),
                                        entry.high_limit.value_or("none")}),
              row.limits);
  }
  const auto heartbeat_line = 5 + std::count(row.lines.begin(), row.lines.end(), '\n');
  // The heartbeat stands second in the file but first here, because entries() is ordered by index
  // and 0x1017 comes before 0x2000.
  EXPECT_EQ(summary(dictionary.entries()[0]),
            "Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=1000 @" +
                std::to_string(heartbeat_line));
}

// Some values worked out: 365 43200000 becomes 0x016D for the days followed by 0x02932E00 for the
// milliseconds. 0x3FC00000 has exponent 127 and half a unit of fraction, which is 1.5. 0xFF
// depends on the type: it is -1 for an INTEGER8, where as a high limit it contradicts a low limit
// of 0, but 255 for an INTEGER16, where as a default it lies above the limit of 10. That last row
// gives two messages for one line, first how the text was read, then why it was set aside.
const FormRow kFormRows[] = {
    {"IntegerWithTheCSuffixLL",
     "0x0015",
     "DefaultValue=0x1234567890ABCDEFLL\n",
     "1311768467294899695",
     {"row.eds:5: warning: [2000] DefaultValue=0x1234567890ABCDEFLL: read as 1311768467294899695 "
      "(the C suffix LL dropped)"}},
    {"UnsignedWithTheCSuffixU",
     "0x0006",
     "DefaultValue=10U\n",
     "0x000A",
     {"row.eds:5: warning: [2000] DefaultValue=10U: read as 0x000A (the C suffix U dropped)"}},
    {"UnsignedWithTheCSuffixUL",
     "0x0007",
     "DefaultValue=5UL\n",
     "0x00000005",
     {"row.eds:5: warning: [2000] DefaultValue=5UL: read as 0x00000005 (the C suffix UL "
      "dropped)"}},
    {"NodeIdFormWithTheCSuffixU",
     "0x0007",
     "DefaultValue=$NODEID+0x180U\n",
     "0x00000185",
     {"row.eds:5: warning: [2000] DefaultValue=$NODEID+0x180U: read as $NODEID+0x180U (the C "
      "suffix U dropped)"}},
    {"RealWithTheCSuffixF",
     "0x0008",
     "DefaultValue=0.0f\n",
     "0",
     {"row.eds:5: warning: [2000] DefaultValue=0.0f: read as 0 (the C suffix f dropped)"}},
    {"Real32AsItsBitPattern",
     "0x0008",
     "DefaultValue=0x3FC00000\n",
     "1.5",
     {"row.eds:5: warning: [2000] DefaultValue=0x3FC00000: read as 1.5 (the bit pattern of a "
      "REAL32)"}},
    {"Real64AsItsBitPattern",
     "0x0011",
     "DefaultValue=0x400921FB54442D18\n",
     "3.141592653589793",
     {"row.eds:5: warning: [2000] DefaultValue=0x400921FB54442D18: read as 3.141592653589793 (the "
      "bit pattern of a REAL64)"}},
    {"RealAsHexOfAnotherLengthIsSetAside",
     "0x0008",
     "DefaultValue=0x3FC0\n",
     "none",
     {"row.eds:5: error: [2000] DefaultValue=0x3FC0: Setting (0x2000:00, REAL32): '0x3FC0' is no "
      "decimal number, nor the bit pattern of a REAL32 (0x and 8 hex digits): set aside, the "
      "entry has no default"}},
    {"TimeOfDayAsDaysAndMilliseconds",
     "0x000C",
     "DefaultValue=365 43200000\n",
     "0x016D02932E00",
     {"row.eds:5: warning: [2000] DefaultValue=365 43200000: read as 0x016D02932E00 (365 days and "
      "43200000 ms)"}},
    {"TimeDifferenceAsOneNumber", "0x000D", "DefaultValue=0x2EE00003E8\n", "0x002EE00003E8", {}},
    {"CommentAfterANumber",
     "0x0006",
     "DefaultValue=0x3ED ; prevent homing\n",
     "0x03ED",
     {"row.eds:5: warning: [2000] DefaultValue=0x3ED ; prevent homing: read as 0x03ED (the "
      "comment '; prevent homing' dropped)"}},
    {"CommentAfterAStringIsText",
     "0x0009",
     "DefaultValue=0x3ED ; prevent homing\n",
     "0x3ED ; prevent homing",
     {}},
    {"DomainDefaultZeroIsNone",
     "0x000F",
     "DefaultValue=0\n",
     "none",
     {"row.eds:5: warning: [2000] DefaultValue=0: read as no default of a DOMAIN"}},
    {"OctetStringDefaultZeroIsNone",
     "0x000A",
     "DefaultValue=0\n",
     "none",
     {"row.eds:5: warning: [2000] DefaultValue=0: read as no default of an OCTET_STRING"}},
    {"DomainDefaultEmptyIsNone", "0x000F", "DefaultValue=\n", "none", {}},
    {"DomainDefaultThatIsNoHexBytesIsSetAside",
     "0x000F",
     "DefaultValue=@ABCD\n",
     "none",
     {"row.eds:5: error: [2000] DefaultValue=@ABCD: Setting (0x2000:00, DOMAIN): '@ABCD' is no hex "
      "bytes (pairs of hex digits: 0102AB or 01 02 AB): set aside, the entry has no default"}},
    {"LimitsOfBytesAreDropped",
     "0x000A",
     "DefaultValue=0102\nLowLimit=0\nHighLimit=0xFF\n",
     "0102",
     {"row.eds:6: warning: [2000] LowLimit=0: limits of an OCTET_STRING mean nothing: dropped",
      "row.eds:7: warning: [2000] HighLimit=0xFF: limits of an OCTET_STRING mean nothing: "
      "dropped"},
     {"none", "none"}},
    {"LimitsThatContradictAreSetAsideAndTheDefaultKept",
     "0x0002",
     "DefaultValue=1\nLowLimit=0x00\nHighLimit=0xFF\n",
     "1",
     {"row.eds:6: error: [2000] LowLimit=0x00 read as 0 for INTEGER8 is above HighLimit=0xFF read "
      "as -1 for INTEGER8: both set aside, the entry has no limits"},
     {"none", "none"}},
    {"LimitWithACSuffix",
     "0x0006",
     "DefaultValue=10\nHighLimit=100U\n",
     "0x000A",
     {"row.eds:6: warning: [2000] HighLimit=100U: read as 0x0064 (the C suffix U dropped)"},
     {"none", "100U"}},
    {"DefaultOutsideItsLimitsIsSetAside",
     "0x0003",
     "LowLimit=-10\nHighLimit=10\nDefaultValue=0xFF ; all bits\n",
     "none",
     {"row.eds:7: warning: [2000] DefaultValue=0xFF ; all bits: read as 255 (the comment '; all "
      "bits' dropped)",
      "row.eds:7: error: [2000] DefaultValue=0xFF ; all bits is outside the limits -10 to 10: set "
      "aside, the entry has no default"},
     {"-10", "10"}},
};

INSTANTIATE_TEST_SUITE_P(Forms, FormTest, testing::ValuesIn(kFormRows),
                         [](const auto &row) { return std::string(row.param.name); });

/// tests/od/ of this source tree.
std::filesystem::path od_dir() {
  // Built from this source file's path, so the data files are looked for beside the tests and not
  // in the directory of the build.
  return std::filesystem::path(__FILE__).parent_path() / "od";
}

// The whole path from a file on disk to entries, device data and remaining sections. The counts
// and line numbers below belong to io_device.eds, so an edit of that file has to be followed here.
TEST(ReaderFiles, ReadsTheTestEdsWithoutAProblem) {
  Diagnostics diagnostics;
  const Dictionary eds = Dictionary::load(od_dir() / "io_device.eds", diagnostics);
  // Compared as texts and not merely tested for emptiness, so that a failure shows the messages
  // that were not expected.
  EXPECT_EQ(texts(diagnostics), std::vector<std::string>{});
  EXPECT_EQ(eds.status(), LoadStatus::loaded);
  EXPECT_FALSE(eds.is_dcf());
  // Stops the test on a wrong count, before entries are taken by position.
  ASSERT_EQ(eds.entries().size(), 38u);
  EXPECT_EQ(eds.objects().size(), 20u);
  // [DummyUsage] gives Dummy0001=0 and Dummy0002 to Dummy0007=1.
  EXPECT_EQ(eds.find(0x0001, 0), nullptr);
  EXPECT_EQ(summary(eds.entries()[0]), "INTEGER8 (0x0002:00, INTEGER8) wo pdo @38");
  EXPECT_EQ(summary(eds.entries()[5]), "UNSIGNED32 (0x0007:00, UNSIGNED32) wo pdo @38");
  // A sample and not the full list: a semicolon inside a string, a default that follows the node
  // ID, an entry with limits, and elements of arrays with and without a name of their own.
  const std::vector<std::string> expected = {
      "Device type (0x1000:00, UNSIGNED32) ro default=0x000F0191 @58",
      "Manufacturer device name (0x1008:00, VISIBLE_STRING) const default=TX-401 I/O node; 8 "
      "DI, 8 DO @132",
      "Identity object.Vendor-ID (0x1018:01, UNSIGNED32) ro default=0x0054524E @87",
      "TPDO communication parameter.COB-ID used by TPDO (0x1800:01, UNSIGNED32) rw "
      "default=0x180+$NODEID @211",
      "TPDO communication parameter.Event timer (0x1800:05, UNSIGNED16) rw default=0 low=0 "
      "high=30000 @235",
      "Digital inputs.Digital inputs 1-8 (0x6000:01, UNSIGNED8) ro pdo default=0 @266",
      "Analogue outputs.Analogue outputs2 (0x6411:02, INTEGER16) rww pdo default=0 low=-10000 "
      "high=10000 @329",
  };
  const std::vector<std::string> all = summaries(eds);
  // Searches for the whole line, so the wrong type, access, limit or line number makes it count as
  // missing; the line sought is printed.
  for (const std::string &line : expected)
    EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line;
  // Sub-index 5 of this object exists and 4 does not: a gap in the file stays a gap and no entry
  // is made up to fill it.
  EXPECT_EQ(eds.find(0x1800, 4), nullptr);
  const DeviceInfo &device = eds.device_info();
  EXPECT_EQ(device.vendor_name, "Tarnix test devices");
  // The number has no value when the file gives none, and the comparison then fails instead of
  // reading a 0. It is the same number as the default of Vendor-ID at 0x1018:01 above.
  EXPECT_EQ(device.vendor_number, 0x0054524Eu);
  EXPECT_EQ(device.product_number, 0x191u);
  EXPECT_EQ(device.revision_number, 0x00010001u);
  EXPECT_EQ(device.order_code, "TX-401-8DI8DO");
  EXPECT_EQ(device.baud_rates, (std::vector<unsigned>{10, 20, 50, 125, 250, 500, 1000}));
  EXPECT_EQ(key_value(device.keys, "granularity"), "8");
  EXPECT_EQ(eds.file_info().eds_version, "4.0");
  EXPECT_EQ(eds.file_info().file_name, "io_device.eds");
  // Ends the test if a section is missing, since both are then taken by position.
  ASSERT_EQ(eds.other_sections().size(), 2u);
  EXPECT_EQ(eds.other_sections()[0].first, "DummyUsage");
  // A key is compared with its name, its value and its line, so sections the reader does not
  // interpret keep their line numbers as well.
  EXPECT_EQ(eds.other_sections()[1].second[1], (Key{"Line1", "Written for the tarnix tests.", 49}));
}

// The same device as configured for one node: besides the defaults, entries carry the values set
// for it, and the commissioning section names the node, its network and its bit rate.
TEST(ReaderFiles, ReadsTheTestDcfWithItsValuesAndCommissioning) {
  Diagnostics diagnostics;
  const Dictionary dcf = Dictionary::load(od_dir() / "io_device.dcf", diagnostics);
  EXPECT_EQ(texts(diagnostics), std::vector<std::string>{});
  EXPECT_TRUE(dcf.is_dcf());
  const Commissioning &c = dcf.commissioning();
  // Node 5 explains the values further down: COB-ID 0x205 is 0x200 + 5, and 0x00000185 is 0x180 +
  // 5.
  EXPECT_EQ(c.node_id, 5);
  EXPECT_EQ(c.node_name, "Left door I/O");
  EXPECT_EQ(c.baudrate, 250);
  EXPECT_EQ(c.net_number, 1u);
  EXPECT_EQ(c.network_name, "Test bench");
  EXPECT_EQ(c.canopen_manager, false);
  // 12345 is 0x3039, the value that the Serial number entry at 0x1018:04 carries below.
  EXPECT_EQ(c.lss_serial_number, 12345u);
  std::vector<std::string> configured;
  for (const Entry &entry : dcf.entries()) {
    // Collects the entries that the configuration touches. A value read for the wrong entry, or
    // one that got lost, changes the list and fails the comparison.
    if (entry.parameter_value || entry.denotation) configured.push_back(summary(entry));
  }
  EXPECT_EQ(configured, (std::vector<std::string>{
                            "Producer heartbeat time (0x1017:00, UNSIGNED16) rw default=0 "
                            "value=1000 @150",
                            "Identity object.Serial number (0x1018:04, UNSIGNED32) ro "
                            "default=0x00000000 value=0x00003039 @120",
                            "RPDO communication parameter.COB-ID used by RPDO (0x1400:01, "
                            "UNSIGNED32) rw default=$NODEID+0x200 value=0x205 @172",
                            "TPDO communication parameter.COB-ID used by TPDO (0x1800:01, "
                            "UNSIGNED32) rw default=0x180+$NODEID value=0x00000185 @223",
                            "TPDO communication parameter.Event timer (0x1800:05, UNSIGNED16) rw "
                            "default=0 low=0 high=30000 value=100 @248",
                            "Blink period (0x2000:00, UNSIGNED16) rw default=500 low=50 "
                            "high=5000 value=250 @365",
                            "Digital outputs.Digital outputs 1-8 (0x6200:01, UNSIGNED8) rw pdo "
                            "default=0x00 value=0x55 denotation=Door lamps @306",
                            "Analogue outputs.Analogue outputs1 (0x6411:01, INTEGER16) rww pdo "
                            "default=0 low=-10000 high=10000 value=500 @345",
                            "Analogue outputs.Analogue outputs2 (0x6411:02, INTEGER16) rww pdo "
                            "default=0 low=-10000 high=10000 value=-500 @345",
                        }));
}

// The forms the rows above take one by one, here together in a file loaded from disk. Whatever it
// holds that is out of the ordinary may give warnings but no error.
TEST(ReaderFiles, ReadsAFileOfTheFormsMakersWriteWhole) {
  Diagnostics diagnostics;
  const Dictionary eds = Dictionary::load(od_dir() / "forms.eds", diagnostics);
  EXPECT_EQ(eds.status(), LoadStatus::loaded);
  EXPECT_FALSE(has_errors(diagnostics));
  // The encoding is reported before the other messages and without a line, since it concerns the
  // whole text.
  EXPECT_EQ(texts(diagnostics).front(), (od_dir() / "forms.eds").string() +
                                            ": warning: not UTF-8: read as Windows-1252, its "
                                            "names and values shown in UTF-8");
  // Resolves a default as node 5 would have it. The entry is looked up by name, so a name that was
  // not read as expected throws LookupError and fails the test.
  const auto read = [&](const char *name) {
    const Entry &entry = eds[name];
    return format_value(entry, entry.default_for(5));
  };
  // Eight hex digits because the value is shown at the width of its type; the 0x03E8 that follows
  // has four and is 1000.
  EXPECT_EQ(read("Device type"), "0x00000191");
  EXPECT_EQ(read("Producer heartbeat time"), "0x03E8");
  // The name is asked for in UTF-8, where the degree sign is C2 B0, although the file is read as
  // Windows-1252, where it is the single byte B0. The literal is split because the C after \xB0
  // would otherwise be taken as a further hex digit of the escape.
  EXPECT_EQ(read("Offset in \xC2\xB0"
                 "C"),
            "0.5");
  EXPECT_EQ(read("Gain"), "1.5");
  EXPECT_EQ(read("Last service"), "0x016D02932E00");
  // No default is an optional without a value and not an empty text. has_errors() was false above,
  // so nothing was set aside as an error on the way.
  EXPECT_EQ(eds["Trace"].default_value, std::nullopt);
  EXPECT_EQ(eds["Trace"].low_limit, std::nullopt);
  // A number that is not given stays without a value. Reading it as 0 would turn "not given" into
  // a number that an identity check would compare.
  EXPECT_EQ(eds.device_info().vendor_number, std::nullopt);
  EXPECT_EQ(eds.device_info().product_number, std::nullopt);
  // Both objects of the position given twice, the record written compactly and the dummies.
  EXPECT_NE(eds.find(0x1017, 0), nullptr);
  // Sub-index 2 must exist before its value is read through the pointer.
  ASSERT_NE(eds.find(0x1600, 2), nullptr);
  EXPECT_EQ(eds.find(0x1600, 2)->parameter_value, "0x00050008");
  // The dummy has the line of its section. Its neighbour 0x0006 has no entry in this file, so
  // dummies are given one by one and not as a set.
  EXPECT_EQ(summary(*eds.find(0x0005, 0)), "UNSIGNED8 (0x0005:00, UNSIGNED8) wo pdo @12");
  EXPECT_EQ(eds.find(0x0006, 0), nullptr);
}

TEST(ReaderFiles, NoNodeIdSetLeavesNodeIdValuesToTheNodeTheFileIsGivenFor) {
  Diagnostics diagnostics;
  // Both forms of the sum appear, $NODEID first in the default and last in the parameter value,
  // and NodeID=0xFF leaves the file without a node to resolve them.
  const Dictionary dcf = Dictionary::parse(
      "[DeviceComissioning]\nNodeID=0xFF\n[1800]\nParameterName=TPDO\nObjectType=0x9\n"
      "SubNumber=1\n[1800sub1]\nParameterName=COB-ID\nDataType=0x0007\nAccessType=rw\n"
      "DefaultValue=$NODEID+0x180\nParameterValue=0x280+$NODEID\n",
      "none.dcf", diagnostics);
  // A node ID that is not set is no error, so the status is the one of a file without problems.
  EXPECT_EQ(dcf.status(), LoadStatus::loaded);
  EXPECT_EQ(dcf.commissioning().node_id, std::nullopt);
  const Entry &cob_id = dcf["TPDO.COB-ID"];
  // 0x180 + 5 = 0x185. The value is held as a uint64_t although the entry is an UNSIGNED32.
  EXPECT_EQ(cob_id.default_for(5), Value(uint64_t{0x185}));
  // 0x280 + 9 = 0x289. A different node from the one used just before shows that the text is
  // resolved at each call and not fixed when the file is read.
  EXPECT_EQ(parse_value(cob_id, *cob_id.parameter_value, 9), Value(uint64_t{0x289}));
  try {
    // Node 0 stands for no node given. The form cannot be resolved then, and the answer is an
    // exception and not 0x280, which would look like a usable number.
    parse_value(cob_id, *cob_id.parameter_value, 0);
    // Reached when nothing was thrown; without it the test would pass in that case, since the
    // checks stand in the handler.
    ADD_FAILURE() << "resolved without a node";
  } catch (const ValueError &error) {
    EXPECT_STREQ(error.what(),
                 "TPDO.COB-ID (0x1800:01, UNSIGNED32): '0x280+$NODEID' follows the node ID, and "
                 "no node ID is given: it stays unresolved until the file is given for a node");
  }
}

// Three outcomes are told apart. What cannot be read throws FileError with unreadable() true, a
// text that is no device file throws it with unreadable() false, and a device file with bad values
// loads, its status and diagnostics saying so.
TEST(ReaderFiles, LoadThrowsOnlyForAFileThatIsNoDeviceFile) {
  Diagnostics diagnostics;
  try {
    Dictionary::load(od_dir() / "no-such-file.eds", diagnostics);
    ADD_FAILURE() << "loaded";
  } catch (const FileError &error) {
    EXPECT_TRUE(error.unreadable());
    // The message has no line number, as nothing was read, and ends in the system's words for the
    // failed open.
    EXPECT_EQ(error.what(), (od_dir() / "no-such-file.eds").string() +
                                ": error: cannot be opened: No such file or directory");
  }
  // What is no regular file is refused at once with the reason: a FIFO without a writer would
  // hold a reader that waited for its end.
  const std::filesystem::path fifo = std::filesystem::path(testing::TempDir()) / "od_fifo.eds";
  // A FIFO left by an interrupted run would make mkfifo() fail because the name exists.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/full can be opened and read without end, so it has to be turned down by its kind and not
  // by its size; it also ties this test to Linux. A directory is reported as a failed open, while
  // the other two are named by their kind.
  const std::pair<std::filesystem::path, std::string> unreadable[] = {
      {fifo, "a FIFO, not a regular file: not read"},
      {"/dev/full", "a character device, not a regular file: not read"},
      {od_dir(), "cannot be opened: Is a directory"},
  };
  for (const auto &[path, message] : unreadable) {
    // Adds the path to a failure message, which would otherwise not say which of the three was
    // being loaded.
    SCOPED_TRACE(path.string());
    diagnostics.clear();
    try {
      Dictionary::load(path, diagnostics);
      ADD_FAILURE() << "loaded";
    } catch (const FileError &error) {
      EXPECT_TRUE(error.unreadable());
      // The path, then the reason, again without a line number.
      EXPECT_EQ(error.what(), path.string() + ": error: " + message);
    }
  }
  std::filesystem::remove(fifo);
  // One path for the rest of the test: each part below writes the file anew, and the last line
  // removes it.
  const std::filesystem::path file = std::filesystem::path(testing::TempDir()) / "od_bad.eds";
  // Something set aside: the file loads, with the errors that say what.
  std::ofstream(file) << "[DeviceInfo]\nVendorNumber=ten\n[1017]\nDataType=0x0006\n";
  diagnostics.clear();
  const Dictionary loaded = Dictionary::load(file, diagnostics);
  EXPECT_EQ(loaded.status(), LoadStatus::values_set_aside);
  // Two fallbacks in one entry: without a ParameterName it is named by its index, and without an
  // AccessType it is read as ro, which does not allow writing.
  EXPECT_EQ(summaries(loaded), std::vector<std::string>{"0x1017 (0x1017:00, UNSIGNED16) ro @3"});
  EXPECT_EQ(loaded.device_info().vendor_number, std::nullopt);
  EXPECT_EQ(texts(diagnostics),
            (std::vector<std::string>{
                file.string() + ":2: error: [DeviceInfo] VendorNumber=ten is no number from 0 "
                                "to 4294967295: set aside",
                file.string() + ": warning: no object lists ([MandatoryObjects], "
                                "[OptionalObjects], [ManufacturerObjects]): every object "
                                "section is read",
                file.string() + ":3: warning: [1017] has no ParameterName: named 0x1017",
                file.string() + ":3: error: [1017] has no AccessType: read as ro",
            }));
  // No device file: refused, whatever else it holds.
  struct Refused {
    // Says in words what the text is refused for; it is shown with a failure of that row.
    const char *name;
    // Has to be a std::string, because the first row holds a NUL byte, at which a C string would
    // end. The s suffix on that literal keeps the full length.
    std::string text;
    // What follows the file's name: it starts with ":2: " when a line is to blame and with ": "
    // when the file as a whole is.
    std::string message;
  };
  const Refused refused[] = {
      {"a NUL byte", "[1017]\nParameterName=A\0B\n"s,
       ":2: error: a NUL byte: no device file holds it; not read"},
      {"a control character", "[1017]\nDataType=0x0006\n\n\x1b[0m\n",
       ":4: error: the control character 0x1B: no device file holds it; not read"},
      {"DEL", "[1017]\r\nDataType=0x0006\x7F\r\n",
       ":2: error: the control character 0x7F: no device file holds it; not read"},
      {"no object sections", "[FileInfo]\nFileName=x.eds\n[DeviceInfo]\nVendorNumber=1\n",
       ": error: no object sections ([1000], [6000], ...): no device file; not read"},
      {"no sections at all", "just some text\n",
       ": error: no object sections ([1000], [6000], ...): no device file; not read"},
  };
  for (const Refused &row : refused) {
    SCOPED_TRACE(row.name);
    // Binary mode writes the NUL and the CR LF unchanged, and trunc removes the previous row's
    // text. The stream is a temporary, closed at the end of the statement, so load() finds the
    // complete file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << row.text;
    diagnostics.clear();
    try {
      Dictionary::load(file, diagnostics);
      ADD_FAILURE() << "loaded";
    } catch (const FileError &error) {
      // The file could be read; it is its content that is refused. This is what separates these
      // rows from the paths above.
      EXPECT_FALSE(error.unreadable());
      EXPECT_EQ(error.what(), file.string() + row.message);
      // Checked first, since back() of an empty list is undefined.
      ASSERT_FALSE(error.diagnostics().empty());
      // The reason for the refusal is the last diagnostic and has the same text as what().
      EXPECT_EQ(error.diagnostics().back().to_string(), file.string() + row.message);
    }
    Diagnostics parsed;
    // The same text through parse() throws nothing: the refusal shows in the status, and the
    // dictionary comes back empty. A caller of parse() therefore has to look at the status.
    const Dictionary empty = Dictionary::parse(row.text, "row.eds", parsed);
    EXPECT_EQ(empty.status(), LoadStatus::not_a_device_file);
    EXPECT_TRUE(empty.entries().empty());
    EXPECT_TRUE(empty.objects().empty());
    // Nothing is kept in part: even sections that stood before the offending place are not handed
    // out.
    EXPECT_TRUE(empty.other_sections().empty());
  }
  std::filesystem::remove(file);
}

// The bound is inclusive: a text of exactly kMaxFileBytes is read, one byte more is not, whether
// it comes from memory or from a file.
TEST(ReaderFiles, ReadsATextUpToTheBoundAndNothingOfALargerOne) {
  Diagnostics diagnostics;
  // The heartbeat section ends in a newline, so the semicolons after it form one very long comment
  // line. They fill the text to the bound without adding anything to read, which leaves one entry.
  std::string text = kHeartbeat + std::string(kMaxFileBytes - kHeartbeat.size(), ';');
  EXPECT_EQ(Dictionary::parse(text, "full.eds", diagnostics).entries().size(), 1u);
  // One byte over the bound: 16777216 + 1 = 16777217, the number in the message below.
  text += ";";
  diagnostics.clear();
  // parse() reports a text that is too large and returns a dictionary without entries, even though
  // the section at its start would be readable.
  EXPECT_TRUE(Dictionary::parse(text, "big.eds", diagnostics).entries().empty());
  EXPECT_EQ(texts(diagnostics), std::vector<std::string>{"big.eds: error: 16777217 bytes, more "
                                                         "than 16777216: not read"});
  const std::filesystem::path big = std::filesystem::path(testing::TempDir()) / "od_big.eds";
  std::ofstream(big, std::ios::binary) << text;
  diagnostics.clear();
  try {
    Dictionary::load(big, diagnostics);
    ADD_FAILURE() << "loaded";
  } catch (const FileError &error) {
    // A file over the bound counts as unreadable, like a missing one, and not as a file with the
    // wrong content.
    EXPECT_TRUE(error.unreadable());
    // Names the bound alone, where the message of parse() also gives the size of the text.
    EXPECT_EQ(error.what(), big.string() + ": error: larger than 16777216 bytes: not read");
  }
  std::filesystem::remove(big);
}

}  // namespace
}  // namespace tarnix::od
