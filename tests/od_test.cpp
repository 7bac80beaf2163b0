// The object-dictionary reader: file text to entries, warnings and errors with their lines.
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
  std::string text = entry.describe() + " " + std::string(access_name(entry.access));
  if (entry.pdo_mapping) text += " pdo";
  if (entry.default_value) text += " default=" + *entry.default_value;
  if (entry.low_limit) text += " low=" + *entry.low_limit;
  if (entry.high_limit) text += " high=" + *entry.high_limit;
  if (entry.parameter_value) text += " value=" + *entry.parameter_value;
  if (entry.denotation) text += " denotation=" + *entry.denotation;
  return text + " @" + std::to_string(entry.line);
}

std::vector<std::string> summaries(const Dictionary &dictionary) {
  std::vector<std::string> lines;
  for (const Entry &entry : dictionary.entries())
    lines.push_back(summary(entry));
  return lines;
}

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
  std::string file = text + "\n[DeviceInfo]\nProductName=Row\n";
  if (own_lists) return file;
  const std::string plain = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  std::vector<std::string> indexes;
  for (std::size_t at = 0; at < plain.size();) {
    const std::size_t end = std::min(plain.find_first_of("\r\n", at), plain.size());
    const std::string line = plain.substr(at, end - at);
    at = end + 1;
    const bool object =
        line.size() >= 3 && line.size() <= 6 && line.front() == '[' && line.back() == ']' &&
        std::all_of(line.begin() + 1, line.end() - 1,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    const std::string index = object ? line.substr(1, line.size() - 2) : "";
    if (object && std::find(indexes.begin(), indexes.end(), index) == indexes.end())
      indexes.push_back(index);
  }
  file += "[OptionalObjects]\nSupportedObjects=" + std::to_string(indexes.size()) + "\n";
  for (std::size_t k = 0; k < indexes.size(); ++k)
    file += std::to_string(k + 1) + "=0x" + indexes[k] + "\n";
  return file;
}

struct ReaderRow {
  const char *name;
  std::string text;
  std::vector<std::string> entries;      ///< summary() of each entry
  std::vector<std::string> diagnostics;  ///< to_string() of each, in order
  bool own_lists = false;
};

void PrintTo(const ReaderRow &row, std::ostream *out) {
  *out << row.name;
}

class ReaderTest : public testing::TestWithParam<ReaderRow> {};

TEST_P(ReaderTest, GivesTheEntriesAndTheProblemsWithTheirLines) {
  const ReaderRow &row = GetParam();
  Diagnostics diagnostics;
  const Dictionary dictionary =
      Dictionary::parse(file_of(row.text, row.own_lists), "row.eds", diagnostics);
  EXPECT_EQ(summaries(dictionary), row.entries);
  EXPECT_EQ(texts(diagnostics), row.diagnostics);
}

const std::string kHeartbeat =
    "[1017]\nParameterName=Producer heartbeat time\nObjectType=0x7\nDataType=0x0006\n"
    "AccessType=rw\nDefaultValue=1000\nPDOMapping=0\n";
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
     "[1018sub1]\nParameterName=Vendor-ID\nDataType=0x0007\nAccessType=ro\n",
     {},
     {"row.eds:1: warning: [1018sub1]: object 0x1018 has no section: skipped"}},
    {"SubIndexPastFF",
     "[1018sub100]\nParameterName=Far\nDataType=0x0007\nAccessType=ro\n",
     {},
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
};

INSTANTIATE_TEST_SUITE_P(Rows, ReaderTest, testing::ValuesIn(kReaderRows),
                         [](const auto &row) { return std::string(row.param.name); });

/// tests/od/ of this source tree.
std::filesystem::path od_dir() {
  return std::filesystem::path(__FILE__).parent_path() / "od";
}

TEST(ReaderFiles, ReadsTheTestEdsWithoutAProblem) {
  Diagnostics diagnostics;
  const Dictionary eds = Dictionary::load(od_dir() / "io_device.eds", diagnostics);
  EXPECT_EQ(texts(diagnostics), std::vector<std::string>{});
  EXPECT_EQ(eds.status(), LoadStatus::loaded);
  EXPECT_FALSE(eds.is_dcf());
  ASSERT_EQ(eds.entries().size(), 38u);
  EXPECT_EQ(eds.objects().size(), 20u);
  // [DummyUsage] gives Dummy0001=0 and Dummy0002 to Dummy0007=1.
  EXPECT_EQ(eds.find(0x0001, 0), nullptr);
  EXPECT_EQ(summary(eds.entries()[0]), "INTEGER8 (0x0002:00, INTEGER8) wo pdo @38");
  EXPECT_EQ(summary(eds.entries()[5]), "UNSIGNED32 (0x0007:00, UNSIGNED32) wo pdo @38");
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
  for (const std::string &line : expected)
    EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line;
  EXPECT_EQ(eds.find(0x1800, 4), nullptr);
  const DeviceInfo &device = eds.device_info();
  EXPECT_EQ(device.vendor_name, "Tarnix test devices");
  EXPECT_EQ(device.vendor_number, 0x0054524Eu);
  EXPECT_EQ(device.product_number, 0x191u);
  EXPECT_EQ(device.revision_number, 0x00010001u);
  EXPECT_EQ(device.order_code, "TX-401-8DI8DO");
  EXPECT_EQ(device.baud_rates, (std::vector<unsigned>{10, 20, 50, 125, 250, 500, 1000}));
  EXPECT_EQ(key_value(device.keys, "granularity"), "8");
  EXPECT_EQ(eds.file_info().eds_version, "4.0");
  EXPECT_EQ(eds.file_info().file_name, "io_device.eds");
  ASSERT_EQ(eds.other_sections().size(), 2u);
  EXPECT_EQ(eds.other_sections()[0].first, "DummyUsage");
  EXPECT_EQ(eds.other_sections()[1].second[1], (Key{"Line1", "Written for the tarnix tests.", 49}));
}

TEST(ReaderFiles, ReadsTheTestDcfWithItsValuesAndCommissioning) {
  Diagnostics diagnostics;
  const Dictionary dcf = Dictionary::load(od_dir() / "io_device.dcf", diagnostics);
  EXPECT_EQ(texts(diagnostics), std::vector<std::string>{});
  EXPECT_TRUE(dcf.is_dcf());
  const Commissioning &c = dcf.commissioning();
  EXPECT_EQ(c.node_id, 5);
  EXPECT_EQ(c.node_name, "Left door I/O");
  EXPECT_EQ(c.baudrate, 250);
  EXPECT_EQ(c.net_number, 1u);
  EXPECT_EQ(c.network_name, "Test bench");
  EXPECT_EQ(c.canopen_manager, false);
  EXPECT_EQ(c.lss_serial_number, 12345u);
  std::vector<std::string> configured;
  for (const Entry &entry : dcf.entries()) {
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

TEST(ReaderFiles, LoadThrowsOnlyForAFileThatIsNoDeviceFile) {
  Diagnostics diagnostics;
  try {
    Dictionary::load(od_dir() / "no-such-file.eds", diagnostics);
    ADD_FAILURE() << "loaded";
  } catch (const FileError &error) {
    EXPECT_TRUE(error.unreadable());
    EXPECT_EQ(error.what(), (od_dir() / "no-such-file.eds").string() + ": error: cannot be opened");
  }
  const std::filesystem::path file = std::filesystem::path(testing::TempDir()) / "od_bad.eds";
  // Something set aside: the file loads, with the errors that say what.
  std::ofstream(file) << "[DeviceInfo]\nVendorNumber=ten\n[1017]\nDataType=0x0006\n";
  diagnostics.clear();
  const Dictionary loaded = Dictionary::load(file, diagnostics);
  EXPECT_EQ(loaded.status(), LoadStatus::values_set_aside);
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
    const char *name;
    std::string text;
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
       ": error: no object sections ([1000], [1018sub1], ...): no device file; not read"},
      {"no sections at all", "just some text\n",
       ": error: no object sections ([1000], [1018sub1], ...): no device file; not read"},
  };
  for (const Refused &row : refused) {
    SCOPED_TRACE(row.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << row.text;
    diagnostics.clear();
    try {
      Dictionary::load(file, diagnostics);
      ADD_FAILURE() << "loaded";
    } catch (const FileError &error) {
      EXPECT_FALSE(error.unreadable());
      EXPECT_EQ(error.what(), file.string() + row.message);
      ASSERT_FALSE(error.diagnostics().empty());
      EXPECT_EQ(error.diagnostics().back().to_string(), file.string() + row.message);
    }
    Diagnostics parsed;
    const Dictionary empty = Dictionary::parse(row.text, "row.eds", parsed);
    EXPECT_EQ(empty.status(), LoadStatus::not_a_device_file);
    EXPECT_TRUE(empty.entries().empty());
    EXPECT_TRUE(empty.objects().empty());
    EXPECT_TRUE(empty.other_sections().empty());
  }
  std::filesystem::remove(file);
}

TEST(ReaderFiles, ReadsATextUpToTheBoundAndNothingOfALargerOne) {
  Diagnostics diagnostics;
  std::string text = kHeartbeat + std::string(kMaxFileBytes - kHeartbeat.size(), ';');
  EXPECT_EQ(Dictionary::parse(text, "full.eds", diagnostics).entries().size(), 1u);
  text += ";";
  diagnostics.clear();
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
    EXPECT_TRUE(error.unreadable());
    EXPECT_EQ(error.what(), big.string() + ": error: larger than 16777216 bytes: not read");
  }
  std::filesystem::remove(big);
}

}  // namespace
}  // namespace tarnix::od
