// Profile and identifier helpers against the scripted module: objects, subindex = channel + 1,
// byte order, abort results, short replies and the identifier command sequences.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_module.h"
#include "tarnix.h"

namespace tarnix {
namespace {

using test::ScriptedModule;
using Strings = std::vector<std::string>;

// Both markers differ from each value the rows decode, so a failing call that wrote to the
// caller's variable would show.
constexpr uint8_t kUntouchedDi = 0x5A;
constexpr int16_t kUntouchedAi = 0x5A5A;

enum class Input { kDigital, kAnalogue };

// One row type serves both inputs; value is an int so that it holds a digital byte as well as a
// negative analogue value.
struct ReadRow {
  const char *name;
  Input input;
  uint8_t node;
  uint8_t channel;
  const char *command;  // nullptr: nothing may be sent
  Strings lines;
  int result;
  int value;  // what the output holds afterwards
  // Reads are sent a second time when nothing answers, so a timeout expects 2. An error line, an
  // abort or a short frame ends the call after 1, and a refused node sends nothing.
  size_t sends;
};

// A reply line holds the node, a digit for the number of frame bytes, then the bytes in hex. In 4F
// 00 60 04 A5 the object 0x6000 stands low byte first, then subindex 4, and the value is the fifth
// byte. A digital read therefore needs five bytes and an analogue one six.
TEST(ProfileRead, ObjectsValuesAndResults) {
  // The subindex is channel + 1 in 8 bits, so channel 255 wraps to 0. Analogue bytes 18 FC are
  // 0xFC18, which is -1000 as a signed 16-bit value. The abort is recognised before the length is
  // checked: a four-byte frame starting with 80 gives RES_IO_ABORT, not RES_DATA_LENGTH.
  const ReadRow rows[] = {
      {"digital input",
       Input::kDigital,
       2,
       3,
       "S02600004",
       {">i028"
        "4F006004"
        "A5000000"},
       RES_OK,
       0xA5,
       1},
      {"digital channel 0 is subindex 1",
       Input::kDigital,
       2,
       0,
       "S02600001",
       {">i028"
        "4F006001"
        "01000000"},
       RES_OK,
       0x01,
       1},
      {"digital channel 255 is subindex 0",
       Input::kDigital,
       2,
       255,
       "S02600000",
       {">i028"
        "4F006000"
        "08000000"},
       RES_OK,
       0x08,
       1},
      {"five bytes are enough for a digital input",
       Input::kDigital,
       2,
       3,
       "S02600004",
       {">i025"
        "4F006004"
        "C3"},
       RES_OK,
       0xC3,
       1},
      {"a four-byte frame is too short",
       Input::kDigital,
       2,
       3,
       "S02600004",
       {">i024"
        "4F006004"},
       RES_DATA_LENGTH,
       kUntouchedDi,
       1},
      {"digital abort frame",
       Input::kDigital,
       2,
       3,
       "S02600004",
       {">i028"
        "80006004"
        "00000206"},
       RES_IO_ABORT,
       kUntouchedDi,
       1},
      {"error line 00 is no answer",
       Input::kDigital,
       2,
       3,
       "S02600004",
       {"R00"},
       RES_TIMEOUT,
       kUntouchedDi,
       2},
      {"digital error line", Input::kDigital, 2, 3, "S02600004", {"R07"}, 7, kUntouchedDi, 1},
      {"digital no answer", Input::kDigital, 2, 3, "S02600004", {}, RES_TIMEOUT, kUntouchedDi, 2},
      {"digital node 128", Input::kDigital, 128, 3, nullptr, {}, RES_NODE_ID, kUntouchedDi, 0},
      {"analogue input, low byte first",
       Input::kAnalogue,
       2,
       0,
       "S02640101",
       {">i028"
        "4B016401"
        "18FC0000"},
       RES_OK,
       -1000,
       1},
      {"analogue channel 255 is subindex 0",
       Input::kAnalogue,
       2,
       255,
       "S02640100",
       {">i026"
        "4B016400"
        "3412"},
       RES_OK,
       0x1234,
       1},
      {"five bytes are too short for an analogue input",
       Input::kAnalogue,
       2,
       0,
       "S02640101",
       {">i025"
        "4B016401"
        "18"},
       RES_DATA_LENGTH,
       kUntouchedAi,
       1},
      {"a short abort frame is an abort",
       Input::kAnalogue,
       2,
       0,
       "S02640101",
       {">i024"
        "80016401"},
       RES_IO_ABORT,
       kUntouchedAi,
       1},
      {"analogue error line 00 is no answer",
       Input::kAnalogue,
       2,
       0,
       "S02640101",
       {"R00"},
       RES_TIMEOUT,
       kUntouchedAi,
       2},
      {"analogue error line", Input::kAnalogue, 2, 0, "S02640101", {"R21"}, 21, kUntouchedAi, 1},
      {"analogue from a segmented upload",
       Input::kAnalogue,
       2,
       0,
       "S02640101",
       {">s028"
        "01016401"
        "FF7F0000"},
       RES_OK,
       0x7FFF,
       1},
      {"analogue node 255", Input::kAnalogue, 255, 0, nullptr, {}, RES_NODE_ID, kUntouchedAi, 0},
  };
  for (const ReadRow &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    // Rows with a refused node have no command to script; the module then only records that
    // nothing was sent.
    if (row.command != nullptr) module.answer(row.command, row.lines);
    int value = 0;
    if (row.input == Input::kDigital) {
      uint8_t di = kUntouchedDi;
      EXPECT_EQ(Tarnix_ReadDI(row.node, row.channel, &di), row.result);
      value = di;
    } else {
      int16_t ai = kUntouchedAi;
      EXPECT_EQ(Tarnix_ReadAI(row.node, row.channel, &ai), row.result);
      // Widening keeps the sign, so the row can state -1000 and not 0xFC18.
      value = ai;
    }
    EXPECT_EQ(value, row.value);
    // The count and the text build that many copies of one command: 2 and S02600004 expect the
    // same text twice, 1 expects it once.
    EXPECT_EQ(module.sent(), row.command ? Strings(row.sends, row.command) : Strings{});
  }
}

// The call is stored whole, since the digital and the analogue functions differ in the type of
// their value.
struct WriteRow {
  const char *name;
  std::function<int()> call;
  const char *command;  // nullptr: nothing may be sent
  Strings lines;
  int result;
  // A write without an answer uses 25001 pauses and is sent once, unlike the reads above, which
  // are repeated.
  uint64_t pauses;
};

// The command holds node, object, subindex, a two-digit byte count, the letter d and the data low
// byte first: 0x1234 to channel 1 of node 2 is 02 6411 02 02 d 3412. The value -1000 goes out as
// 18FC. An abort gives RES_SDO_ABORT here, where the reads give RES_IO_ABORT.
TEST(ProfileWrite, ObjectsBytesAndResults) {
  const WriteRow rows[] = {
      {"digital output",
       [] { return Tarnix_WriteDO(2, 0, 0x55); },
       "s0262000101d55",
       {">i028"
        "60006201"
        "00000000"},
       RES_OK,
       1},
      {"digital channel 255 is subindex 0",
       [] { return Tarnix_WriteDO(2, 255, 0x00); },
       "s0262000001d00",
       {">i028"
        "60006200"
        "00000000"},
       RES_OK,
       1},
      {"digital abort frame",
       [] { return Tarnix_WriteDO(2, 0, 0x55); },
       "s0262000101d55",
       {">i028"
        "80006201"
        "00000206"},
       RES_SDO_ABORT,
       1},
      {"digital error line",
       [] { return Tarnix_WriteDO(2, 0, 0x55); },
       "s0262000101d55",
       {"R05"},
       5,
       1},
      {"digital no answer",
       [] { return Tarnix_WriteDO(2, 0, 0x55); },
       "s0262000101d55",
       {},
       RES_TIMEOUT,
       25001},
      {"digital node 128",
       [] { return Tarnix_WriteDO(128, 0, 0x55); },
       nullptr,
       {},
       RES_NODE_ID,
       0},
      {"analogue output, low byte first",
       [] { return Tarnix_WriteAO(2, 1, 0x1234); },
       "s0264110202d3412",
       {">i028"
        "60116402"
        "00000000"},
       RES_OK,
       1},
      {"negative analogue output",
       [] { return Tarnix_WriteAO(2, 0, -1000); },
       "s0264110102d18FC",
       {">i028"
        "60116401"
        "00000000"},
       RES_OK,
       1},
      {"analogue abort frame",
       [] { return Tarnix_WriteAO(2, 1, 0x1234); },
       "s0264110202d3412",
       {">i028"
        "80116402"
        "00000206"},
       RES_SDO_ABORT,
       1},
      {"analogue node 128", [] { return Tarnix_WriteAO(128, 1, 1); }, nullptr, {}, RES_NODE_ID, 0},
  };
  for (const WriteRow &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    if (row.command != nullptr) module.answer(row.command, row.lines);
    EXPECT_EQ(row.call(), row.result);
    // At most one command in each row, so a write that were repeated after a timeout would fail
    // here.
    EXPECT_EQ(module.sent(), row.command ? Strings{row.command} : Strings{});
    EXPECT_EQ(module.pauses(), row.pauses);
  }
}

using Script = std::vector<std::pair<std::string, Strings>>;

// The script is what the module answers to which command; sent is the exact order the helper must
// use. They are separate because a command can be sent without being scripted, which is how a row
// stages a timeout.
struct SequenceRow {
  const char *name;
  std::function<int()> call;
  Script script;
  Strings sent;
  int result;
};

// Each helper writes first and reads the object back last, and a step that fails keeps the later
// ones from being sent. The sync helper makes one write to 0x1005, the emergency helper two to
// 0x1014.
TEST(IdentifierHelpers, CommandSequencesStopAtTheFirstFailure) {
  // The data is four bytes, low byte first, so 0x80 goes out as 80000000; the wide identifier
  // 0x1234 in a later row becomes 34120000.
  const std::string sync_write = "s0510050004d80000000";
  const std::string sync_read = "S05100500";
  const Strings sync_written = {
      ">i058"
      "60051000"
      "00000000"};
  const Strings sync_value = {
      ">i058"
      "43051000"
      "80000000"};
  // Read low byte first, 85000080 is 0x80000085: the identifier with bit 31 set, which in CANopen
  // marks it as not valid. The second write sends 0x00000085 and so makes it valid again. For
  // 0x4FF the pair is FF040080, then FF040000.
  const std::string emcy_invalid = "s0510140004d85000080";
  const std::string emcy_valid = "s0510140004d85000000";
  const std::string emcy_read = "S05101400";
  const Strings emcy_written = {
      ">i058"
      "60141000"
      "00000000"};
  const Strings emcy_value = {
      ">i058"
      "43141000"
      "85000000"};
  // Command byte 80 marks an abort; it replaces the 60 that confirms a write.
  const Strings abort_sync = {
      ">i058"
      "80051000"
      "00000206"};
  const Strings abort_emcy = {
      ">i058"
      "80141000"
      "00000206"};
  const auto sync = [] { return Tarnix_ChaneSYNCID(5, 0x80); };
  const auto emcy = [] { return Tarnix_ChaneEMCYID(5, 0x85); };
  // The length of sent shows where a helper stopped: an unanswered first emergency write leaves
  // one command, an aborted second write two. A read-back without an answer appears twice, because
  // the read is repeated while the writes are not.
  const SequenceRow rows[] = {
      {"sync: write, then read back",
       sync,
       {{sync_write, sync_written}, {sync_read, sync_value}},
       {sync_write, sync_read},
       RES_OK},
      {"sync: an abort answering the read-back is not recognised",
       sync,
       {{sync_write, sync_written}, {sync_read, abort_sync}},
       {sync_write, sync_read},
       RES_OK},
      {"sync: read-back error",
       sync,
       {{sync_write, sync_written}, {sync_read, {"R06"}}},
       {sync_write, sync_read},
       6},
      {"sync: read-back unanswered",
       sync,
       {{sync_write, sync_written}},
       {sync_write, sync_read, sync_read},
       RES_TIMEOUT},
      {"sync: write aborted", sync, {{sync_write, abort_sync}}, {sync_write}, RES_SDO_ABORT},
      {"sync: write error", sync, {{sync_write, {"R05"}}}, {sync_write}, 5},
      {"sync: wide cob-id",
       [] { return Tarnix_ChaneSYNCID(5, 0x1234); },
       {{"s0510050004d34120000", sync_written}, {sync_read, sync_value}},
       {"s0510050004d34120000", sync_read},
       RES_OK},
      {"emcy: invalid, valid, read back",
       emcy,
       {{emcy_invalid, emcy_written}, {emcy_valid, emcy_written}, {emcy_read, emcy_value}},
       {emcy_invalid, emcy_valid, emcy_read},
       RES_OK},
      {"emcy: first write unanswered", emcy, {}, {emcy_invalid}, RES_TIMEOUT},
      {"emcy: second write aborted",
       emcy,
       {{emcy_invalid, emcy_written}, {emcy_valid, abort_emcy}},
       {emcy_invalid, emcy_valid},
       RES_SDO_ABORT},
      {"emcy: read-back error",
       emcy,
       {{emcy_invalid, emcy_written}, {emcy_valid, emcy_written}, {emcy_read, {"R09"}}},
       {emcy_invalid, emcy_valid, emcy_read},
       9},
      {"emcy: wide cob-id",
       [] { return Tarnix_ChaneEMCYID(5, 0x4FF); },
       {{"s0510140004dFF040080", emcy_written},
        {"s0510140004dFF040000", emcy_written},
        {emcy_read, emcy_value}},
       {"s0510140004dFF040080", "s0510140004dFF040000", emcy_read},
       RES_OK},
      {"sync: node 128", [] { return Tarnix_ChaneSYNCID(128, 0x80); }, {}, {}, RES_NODE_ID},
      {"emcy: node 128", [] { return Tarnix_ChaneEMCYID(128, 0x85); }, {}, {}, RES_NODE_ID},
  };
  for (const SequenceRow &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    // Scripted before the call, since a helper runs its whole sequence in one go. The empty
    // scripts belong to the rows that expect a timeout on the first write or a refused node.
    for (const auto &[command, lines] : row.script)
      module.answer(command, lines);
    EXPECT_EQ(row.call(), row.result);
    // Compares the order and the number of commands, so a skipped, swapped or extra step fails
    // even when the result is right.
    EXPECT_EQ(module.sent(), row.sent);
  }
}

}  // namespace
}  // namespace tarnix
