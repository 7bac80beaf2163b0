// The DCF writer: the exact text it writes, and what reading it back gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tarnix_od.hpp"

namespace tarnix::od {
namespace {

std::filesystem::path od_dir() {
  return std::filesystem::path(__FILE__).parent_path() / "od";
}

Dictionary load_clean(const std::string &file) {
  Diagnostics diagnostics;
  Dictionary dictionary = Dictionary::load(od_dir() / file, diagnostics);
  EXPECT_TRUE(diagnostics.empty()) << diagnostics.front().to_string();
  return dictionary;
}

/// The entries without their lines, which a written file does not keep.
std::vector<Entry> without_lines(std::vector<Entry> entries) {
  for (Entry &entry : entries)
    entry.line = 0;
  return entries;
}

TEST(WriteDcf, WritesEachSectionWithTheValuesAndTheCommissioning) {
  Diagnostics diagnostics;
  const Dictionary eds = Dictionary::parse(
      "[FileInfo]\nFileName=small.eds\n[DeviceInfo]\nVendorNumber=0x5\n[DummyUsage]\nDummy0001=0\n"
      "[MandatoryObjects]\nSupportedObjects=1\n1=0x1000\n[1000]\nParameterName=Device type\n"
      "DataType=0x0007\nAccessType=ro\nDefaultValue=0x191\n[OptionalObjects]\nSupportedObjects=2\n"
      "1=0x1017\n2=0x6000\n[1017]\nParameterName=Producer heartbeat time\nObjectType=0x7\n"
      "DataType=0x0006\nAccessType=rw\nDefaultValue=0\nLowLimit=0\nPDOMapping=0\n[6000]\n"
      "ParameterName=Inputs\nObjectType=0x8\nDataType=0x0005\nAccessType=ro\nPDOMapping=1\n"
      "CompactSubObj=1\n",
      "small.eds", diagnostics);
  ASSERT_TRUE(diagnostics.empty()) << diagnostics.front().to_string();
  Commissioning commissioning;
  commissioning.node_id = 5;
  commissioning.node_name = "Door";
  commissioning.baudrate = 250;
  commissioning.canopen_manager = false;
  const std::string dcf =
      write_dcf(eds, {{{0x1017, 0}, uint64_t{1000}}, {{0x6000, 1}, int64_t{3}}}, commissioning);
  EXPECT_EQ(dcf,
            "[FileInfo]\r\nFileName=small.eds\r\n"
            "\r\n[DeviceInfo]\r\nVendorNumber=0x5\r\n"
            "\r\n[DeviceComissioning]\r\nNodeID=5\r\nNodeName=Door\r\nBaudrate=250\r\n"
            "NetworkName=\r\nCANopenManager=0\r\n"
            "\r\n[DummyUsage]\r\nDummy0001=0\r\n"
            "\r\n[MandatoryObjects]\r\nSupportedObjects=1\r\n1=0x1000\r\n"
            "\r\n[1000]\r\nParameterName=Device type\r\nObjectType=0x7\r\nDataType=0x0007\r\n"
            "AccessType=ro\r\nDefaultValue=0x191\r\nPDOMapping=0\r\n"
            "\r\n[OptionalObjects]\r\nSupportedObjects=2\r\n1=0x1017\r\n2=0x6000\r\n"
            "\r\n[1017]\r\nParameterName=Producer heartbeat time\r\nObjectType=0x7\r\n"
            "DataType=0x0006\r\nAccessType=rw\r\nDefaultValue=0\r\nLowLimit=0\r\nPDOMapping=0\r\n"
            "ParameterValue=0x03E8\r\n"
            "\r\n[6000]\r\nParameterName=Inputs\r\nObjectType=0x8\r\nSubNumber=2\r\n"
            "\r\n[6000sub0]\r\nParameterName=Number of entries\r\nObjectType=0x7\r\n"
            "DataType=0x0005\r\nAccessType=ro\r\nDefaultValue=1\r\nPDOMapping=0\r\n"
            "\r\n[6000sub1]\r\nParameterName=Inputs1\r\nObjectType=0x7\r\nDataType=0x0005\r\n"
            "AccessType=ro\r\nPDOMapping=1\r\nParameterValue=0x03\r\n"
            "\r\n[ManufacturerObjects]\r\nSupportedObjects=0\r\n");
}

TEST(WriteDcf, ReadingWhatItWroteGivesTheSameEntriesAndValues) {
  const Dictionary eds = load_clean("io_device.eds");
  const Values values = {
      {{0x1017, 0}, uint64_t{1000}},  {{0x1008, 0}, std::string("Left door; 8 DI")},
      {{0x1400, 1}, uint64_t{0x205}}, {{0x1800, 5}, uint64_t{30000}},
      {{0x2000, 0}, uint64_t{50}},    {{0x6200, 1}, uint64_t{0xA5}},
      {{0x6411, 2}, int64_t{-10000}},
  };
  Commissioning commissioning;
  commissioning.node_id = 5;
  commissioning.node_name = "Left door I/O";
  commissioning.baudrate = 500;
  commissioning.net_number = 1;
  commissioning.network_name = "Bench";
  commissioning.canopen_manager = true;
  commissioning.lss_serial_number = 0xDEADBEEF;
  const std::string dcf = write_dcf(eds, values, commissioning);

  Diagnostics diagnostics;
  const Dictionary back = Dictionary::parse(dcf, "back.dcf", diagnostics);
  EXPECT_TRUE(diagnostics.empty()) << diagnostics.front().to_string();
  EXPECT_TRUE(back.is_dcf());
  std::vector<Entry> expected = without_lines(eds.entries());
  for (Entry &entry : expected) {
    const auto value = values.find({entry.index, entry.subindex});
    if (value != values.end()) entry.parameter_value = format_value(entry, value->second);
  }
  EXPECT_EQ(without_lines(back.entries()), expected);
  for (const auto &[where, value] : values) {
    const Entry *entry = back.find(where.first, where.second);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(parse_value(*entry, *entry->parameter_value, 5), value) << entry->describe();
  }
  const Commissioning &read = back.commissioning();
  EXPECT_EQ(read.node_id, 5);
  EXPECT_EQ(read.node_name, "Left door I/O");
  EXPECT_EQ(read.baudrate, 500);
  EXPECT_EQ(read.net_number, 1u);
  EXPECT_EQ(read.network_name, "Bench");
  EXPECT_EQ(read.canopen_manager, true);
  EXPECT_EQ(read.lss_serial_number, 0xDEADBEEFu);
  EXPECT_EQ(back.device_info().keys, eds.device_info().keys);
  EXPECT_EQ(back.file_info().keys, eds.file_info().keys);
  EXPECT_EQ(back.other_sections().size(), eds.other_sections().size());
}

TEST(WriteDcf, KeepsTheValuesOfADcfAndReplacesThoseGiven) {
  const Dictionary dcf = load_clean("io_device.dcf");
  const std::string written = write_dcf(dcf, {{{0x1017, 0}, uint64_t{250}}}, dcf.commissioning());
  Diagnostics diagnostics;
  const Dictionary back = Dictionary::parse(written, "again.dcf", diagnostics);
  EXPECT_TRUE(diagnostics.empty()) << diagnostics.front().to_string();
  std::vector<Entry> expected = without_lines(dcf.entries());
  for (Entry &entry : expected) {
    if (entry.index == 0x1017) entry.parameter_value = "0x00FA";
  }
  EXPECT_EQ(without_lines(back.entries()), expected);
  EXPECT_EQ(back.find(0x6200, 1)->denotation, "Door lamps");
  EXPECT_EQ(back.find(0x6411, 2)->parameter_value, "-500");
}

TEST(WriteDcf, RefusesValuesItCannotWrite) {
  const Dictionary eds = load_clean("io_device.eds");
  struct Row {
    const char *name;
    Values values;
    const char *message;
  };
  const Row rows[] = {
      {"no such entry", {{{0x1018, 5}, uint64_t{1}}}, "0x1018:05 is no entry of @FILE"},
      {"outside the limits",
       {{{0x2000, 0}, uint64_t{10}}},
       "Blink period (0x2000:00, UNSIGNED16): 0x000A is outside its limits 0x0032 to 0x1388"},
      {"of another kind",
       {{{0x1017, 0}, std::string("1000")}},
       "Producer heartbeat time (0x1017:00, UNSIGNED16): text is no value of this type"},
      {"a line end in text",
       {{{0x1008, 0}, std::string("two\nlines")}},
       "Manufacturer device name (0x1008:00, VISIBLE_STRING): a line end in a value cannot be "
       "written to a file"},
      {"blanks at the ends of text",
       {{{0x1008, 0}, std::string(" padded ")}},
       "Manufacturer device name (0x1008:00, VISIBLE_STRING): blanks at the ends of a value "
       "would be lost in a file"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string expected = row.message;
    if (const std::size_t at = expected.find("@FILE"); at != std::string::npos)
      expected.replace(at, 5, eds.file_name());
    try {
      write_dcf(eds, row.values, {});
      ADD_FAILURE() << "written";
    } catch (const Error &error) {
      EXPECT_EQ(error.what(), expected);
      EXPECT_EQ(dynamic_cast<const LookupError *>(&error) != nullptr,
                std::string(row.name) == "no such entry");
    }
  }
}

}  // namespace
}  // namespace tarnix::od
