// Finding entries of a dictionary by name and by index.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tarnix_od.hpp"

namespace tarnix::od {
namespace {

// A static local filled by the lambda on the first call, so the file is read once and the tests
// here share one const dictionary; the entry references it hands out stay good between them.
const Dictionary &test_eds() {
  static const Dictionary eds = [] {
    Diagnostics diagnostics;
    // The path starts from this source file's own directory. The diagnostics are dropped here;
    // ReadsTheTestEdsWithoutAProblem in od_test.cpp checks that the same file gives none.
    return Dictionary::load(std::filesystem::path(__FILE__).parent_path() / "od" / "io_device.eds",
                            diagnostics);
  }();
  return eds;
}

// Four hex digits of index and two of sub-index, so 0x1018 and 1 give "0x1018:01", the form the
// tables below write.
std::string where(const Entry &entry) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X:%02X", entry.index, entry.subindex);
  return text;
}

// Each row sets exactly one of found and error and leaves the other null; the test tells the two
// outcomes apart by that.
struct LookupRow {
  const char *name;
  const char *query;
  const char *found;  ///< index:sub of the entry, or nullptr when none fits
  const char *error;  ///< what at() throws (@FILE for the file's path), or nullptr
};

// GoogleTest finds this through the row's namespace and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const LookupRow &row, std::ostream *out) {
  *out << row.name;
}

class LookupTest : public testing::TestWithParam<LookupRow> {};

// operator[] either returns the entry or throws LookupError, and each branch first checks that the
// row expected that outcome.
TEST_P(LookupTest, FindsTheOneEntryOrSaysWhy) {
  const LookupRow &row = GetParam();
  try {
    const Entry &entry = test_eds()[row.query];
    EXPECT_EQ(row.error, nullptr) << "found " << where(entry);
    // Stops a row that expects an error here, before its null found is compared as text.
    ASSERT_NE(row.found, nullptr);
    EXPECT_EQ(where(entry), row.found);
  } catch (const LookupError &error) {
    // A std::string cannot be built from a null pointer, so a row that expected an entry ends
    // here, showing the message thrown.
    ASSERT_NE(row.error, nullptr) << error.what();
    std::string expected = row.error;
    // Replaces the first mark, 5 characters long; no row holds two. The path depends on where the
    // tree lies, so the table cannot write it out.
    if (const std::size_t at = expected.find("@FILE"); at != std::string::npos)
      expected.replace(at, 5, test_eds().file_name());
    EXPECT_EQ(error.what(), expected);
  }
}

// A name that fits several entries is refused and not settled by order: "Mapping entry 1" lies at
// 0x1600:01 and 0x1A00:01, while "Serial number" lies at one place and needs no object before it.
const LookupRow kLookupRows[] = {
    {"VarByItsName", "Producer heartbeat time", "0x1017:00", nullptr},
    {"AnyCaseAndBlanksAtTheEnds", "  producer HEARTBEAT Time ", "0x1017:00", nullptr},
    {"SubEntryAsObjectDotEntry", "Identity object.Vendor-ID", "0x1018:01", nullptr},
    {"BlanksAroundTheDot", "identity object . vendor-id", "0x1018:01", nullptr},
    {"SubEntryByItsOwnNameWhenOnlyOneHasIt", "Serial number", "0x1018:04", nullptr},
    {"CompactEntryNamedByItsNameSection", "Digital inputs.Digital inputs 1-8", "0x6000:01",
     nullptr},
    {"CompactEntryNamedAfterItsObject", "Analogue outputs.Analogue outputs2", "0x6411:02", nullptr},
    {"VarAsObjectDotEntryToo", "Blink period.Blink period", "0x2000:00", nullptr},
    {"NameOfManyEntries", "Mapping entry 1", nullptr,
     "'Mapping entry 1' names 2 entries: RPDO mapping parameter.Mapping entry 1 (0x1600:01) "
     "TPDO mapping parameter.Mapping entry 1 (0x1A00:01); name one as Object.Entry or by index"},
    {"NameOfAnObject", "Identity object", nullptr,
     "'Identity object' is an object of 5 entries: name one as 'Identity object.Vendor-ID'"},
    {"MisspeltName", "Producer hartbeat time", nullptr,
     "'Producer hartbeat time' names no entry of @FILE; closest: 'Producer heartbeat time'"},
    {"MisspeltSubEntry", "Identity object.Vendor ID", nullptr,
     "'Identity object.Vendor ID' names no entry of @FILE; closest: 'Identity object.Vendor-ID'"},
    {"NothingClose", "Temperature", nullptr, "'Temperature' names no entry of @FILE"},
    {"Empty", "", nullptr, "'' names no entry of @FILE"},
};

// The row name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Names, LookupTest, testing::ValuesIn(kLookupRows),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(FindAll, GivesEveryEntryANameFitsInIndexOrder) {
  const std::vector<const Entry *> found = test_eds().find_all("highest sub-index supported");
  std::vector<std::string> places;
  for (const Entry *entry : found)
    places.push_back(where(*entry));
  // Comparing the whole list checks order and count as well as the places.
  EXPECT_EQ(places, (std::vector<std::string>{"0x1018:00", "0x1400:00", "0x1800:00", "0x6200:00",
                                              "0x6401:00"}));
  // No match gives an empty list here, where operator[] throws.
  EXPECT_TRUE(test_eds().find_all("Nothing of the kind").empty());
}

TEST(FindAll, NamesWithADotOfTheirOwn) {
  Diagnostics diagnostics;
  // A dot may part object from entry or belong to a name; "Limits.Max. speed" holds one of each.
  const Dictionary dictionary = Dictionary::parse(
      "[2001]\nParameterName=Rev. number\nDataType=0x0005\nAccessType=ro\n[2002]\n"
      "ParameterName=Limits\nObjectType=0x9\nSubNumber=1\n[2002sub1]\nParameterName=Max. "
      "speed\nDataType=0x0006\nAccessType=rw\n",
      "dots.eds", diagnostics);
  EXPECT_EQ(where(dictionary["Rev. number"]), "0x2001:00");
  EXPECT_EQ(where(dictionary["rev.number"]), "0x2001:00");
  EXPECT_EQ(where(dictionary["Limits.Max. speed"]), "0x2002:01");
  EXPECT_EQ(where(dictionary["Max . speed"]), "0x2002:01");
}

TEST(Find, ByIndexAndSubIndex) {
  const Dictionary &eds = test_eds();
  // Lookup by number answers null for a missing place instead of throwing, so the pointer is
  // checked before use.
  ASSERT_NE(eds.find(0x1018, 2), nullptr);
  EXPECT_EQ(eds.find(0x1018, 2)->name, "Product code");
  // One past the last sub-index of the object, which ends at 4.
  EXPECT_EQ(eds.find(0x1018, 5), nullptr);
  EXPECT_EQ(eds.find(0x1019, 0), nullptr);
  EXPECT_EQ(eds.find(0x0FFF, 0), nullptr);
  EXPECT_EQ(eds.find(0x6411, 2)->name, "Analogue outputs2");
  const Object *identity = eds.find_object(0x1018);
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->name, "Identity object");
  EXPECT_EQ(identity->object_type, ObjectType::record);
  std::vector<std::string> names;
  // The names come in sub-index order and bare, without "Identity object." before them.
  for (const Entry &entry : eds.entries_of(*identity))
    names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Highest sub-index supported", "Vendor-ID",
                                             "Product code", "Revision number", "Serial number"}));
  EXPECT_EQ(eds.find_object(0x1019), nullptr);
}

}  // namespace
}  // namespace tarnix::od
