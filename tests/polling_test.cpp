// Polling lists against the scripted module: the editing and EEPROM commands with their budgets,
// and the list readers' raw payload decode, their queues and the caller's arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "link/queues.h"
#include "support/ack_rows.h"
#include "support/scripted_module.h"
#include "tarnix.h"

namespace tarnix {
namespace {

using link::queues;
using test::AckRow;
using test::ScriptedModule;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;
using Strings = std::vector<std::string>;
using Later = std::vector<std::pair<uint64_t, std::string>>;

/// Marks the caller's elements that nothing may write.
constexpr uint8_t kUntouchedByte = 0xEE;
constexpr uint16_t kUntouchedWord = 0xBEEF;

/// A list message of a type: "^", the type digit, four length digits, the raw payload.
std::string list_line(char type, const Bytes &payload, std::size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string line = {'^', type};
  // The highest digit goes first, in uppercase hex: 12 bytes give 000C, 150 give 0096. Bits above
  // the low 16 of the length do not reach the line.
  for (int shift = 12; shift >= 0; shift -= 4)
    line += kDigits[(length >> shift) & 0xF];
  // The payload is copied by range as raw bytes, so a byte of 0 stays inside the line; taken as a
  // C string, the line would end at the first one.
  line.append(payload.begin(), payload.end());
  return line;
}
std::string list_line(char type, const Bytes &payload) {
  return list_line(type, payload, payload.size());
}

/// `count` copies of one entry's bytes, then `tail` more bytes of 0.
Bytes repeated(const Bytes &entry, std::size_t count, std::size_t tail) {
  Bytes payload;
  for (std::size_t k = 0; k < count; ++k)
    payload.insert(payload.end(), entry.begin(), entry.end());
  // The tail brings a payload to a wanted size without adding an entry: a six-byte entry 16 times
  // and a tail of 4 make 16 * 6 + 4 = 100 bytes.
  payload.resize(payload.size() + tail, 0);
  return payload;
}

// The numbers in the commands are hex of fixed width except the last one, which takes as many
// digits as it needs: node 5, object 0x6000, subindex 1, 100 and 1 become 05 6000 01 0064 1, and
// 0x1F ends the text as 1F. A COB-ID has at least three digits, so 0x181 stays 181 and 0x1234
// takes four.
TEST(PollingListEdits, CommandTextsChecksAndBudgets) {
  // A refused node sends nothing, while node 0 is let through. An error line's first digit counts
  // tens and its second is a hex digit: R13 gives 13, and R4A gives 4 * 10 + 10 = 50. Unanswered
  // edits expect 25001 in the last column, the two EEPROM commands 50001.
  const AckRow rows[] = {
      {"add SDO entry",
       [] { return Tarnix_SetSDOPolling(5, 0x6000, 1, 100, 1); },
       {"Es0560000100641"},
       {">"},
       RES_OK,
       1},
      {"add SDO entry, two-digit value",
       [] { return Tarnix_SetSDOPolling(5, 0x6000, 1, 100, 0x1F); },
       {"Es0560000100641F"},
       {">"},
       RES_OK,
       1},
      {"add SDO entry, node refused",
       [] { return Tarnix_SetSDOPolling(0x85, 0x6000, 1, 100, 1); },
       {},
       {},
       RES_NODE_ID,
       0},
      {"add SDO entry unanswered",
       [] { return Tarnix_SetSDOPolling(5, 0x6000, 1, 100, 1); },
       {"Es0560000100641"},
       {},
       RES_TIMEOUT,
       25001},
      {"delete SDO entry",
       [] { return Tarnix_DelSDOPolling(5, 0x6000, 1); },
       {"ES05600001"},
       {">"},
       RES_OK,
       1},
      {"delete SDO entry, node refused",
       [] { return Tarnix_DelSDOPolling(0x85, 0x6000, 1); },
       {},
       {},
       RES_NODE_ID,
       0},
      {"delete SDO entry, module error",
       [] { return Tarnix_DelSDOPolling(0, 0xFFFF, 0xFF); },
       {"ES00FFFFFF"},
       {"R13"},
       13,
       1},
      {"add PDO entry",
       [] { return Tarnix_SetPDOPolling(0x181, 100, 8); },
       {"Ep18100648"},
       {">"},
       RES_OK,
       1},
      {"add PDO entry, four-digit COB-ID",
       [] { return Tarnix_SetPDOPolling(0x1234, 0xFFFF, 0); },
       {"Ep1234FFFF0"},
       {">"},
       RES_OK,
       1},
      {"add PDO entry unanswered",
       [] { return Tarnix_SetPDOPolling(0x181, 100, 8); },
       {"Ep18100648"},
       {},
       RES_TIMEOUT,
       25001},
      {"delete PDO entry", [] { return Tarnix_DelPDOPolling(0x181); }, {"EP181"}, {">"}, RES_OK, 1},
      {"delete PDO entry unanswered",
       [] { return Tarnix_DelPDOPolling(0x181); },
       {"EP181"},
       {},
       RES_TIMEOUT,
       25001},
      {"save to EEPROM", [] { return Tarnix_SavePollingListToEEP(); }, {"EW"}, {">"}, RES_OK, 1},
      {"save to EEPROM unanswered",
       [] { return Tarnix_SavePollingListToEEP(); },
       {"EW"},
       {},
       RES_TIMEOUT,
       50001},
      {"load from EEPROM",
       [] { return Tarnix_LoadPollingListFromEEP(); },
       {"ER"},
       {">"},
       RES_OK,
       1},
      {"load from EEPROM, module error",
       [] { return Tarnix_LoadPollingListFromEEP(); },
       {"ER"},
       {"R4A"},
       50,
       1},
      {"load from EEPROM unanswered",
       [] { return Tarnix_LoadPollingListFromEEP(); },
       {"ER"},
       {},
       RES_TIMEOUT,
       50001},
  };
  test::run_ack_rows(rows);
}

/// The caller's arrays of all three readers, each with room to spare past its documented room.
struct ListOutputs {
  // The fullest lists in these tests yield 16 SDO, 33 PDO or 25 COB-ID entries, so at least 7 of
  // the 40 elements stay marked and show a write past the last entry.
  std::array<uint16_t, 40> words;  // indexes or COB-IDs
  std::array<uint8_t, 40> bytes;   // subindexes or first bytes
  ListOutputs() {
    words.fill(kUntouchedWord);
    bytes.fill(kUntouchedByte);
  }
  // Compares the whole arrays: the given values at the front, the marker in each element after
  // them. An empty list therefore demands an untouched array, which is how the PDO rows check that
  // the byte array is left alone. The lists must not be longer than the arrays, as the copies
  // below check no bounds.
  void expect(const Words &w, const Bytes &b) const {
    Words expected_words(words.size(), kUntouchedWord);
    std::copy(w.begin(), w.end(), expected_words.begin());
    Bytes expected_bytes(bytes.size(), kUntouchedByte);
    std::copy(b.begin(), b.end(), expected_bytes.begin());
    EXPECT_EQ(Words(words.begin(), words.end()), expected_words);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected_bytes);
  }
};

// The order matters: FailedSendTimesOutAtOnce takes the enumerator's value plus 1 as the reader's
// list type, so kSdo is type 1, kPdo type 2 and kCobId type 3.
enum class Reader { kSdo, kPdo, kCobId };

// Gives the three calls one shape for the tables. The PDO reader has no argument and leaves
// out.bytes unused; the COB-ID reader takes its byte array before its word array, the other way
// round from the SDO reader.
int read_list(Reader reader, uint8_t argument, ListOutputs &out) {
  switch (reader) {
    case Reader::kSdo:
      return Tarnix_GetSDOPollingList(argument, out.words.data(), out.bytes.data());
    case Reader::kPdo:
      return Tarnix_GetPDOPollingList(out.words.data());
    case Reader::kCobId:
      return Tarnix_GetTotalCobIdList(argument, out.bytes.data(), out.words.data());
  }
  // Reached only with a value that is no enumerator.
  return -1;
}

struct ReadRow {
  const char *name;
  Reader reader;
  uint8_t argument;
  const char *sent;
  Strings answered;  // filed when the command is sent
  Later later;       // filed before the look after that pause
  int result;
  // Counted up to the look that ends the call. An answer filed with the send still costs 1,
  // because the reader pauses before its first look; a line delivered at pause 7 gives 7.
  uint64_t pauses;
  Words words;
  Bytes bytes;
};

TEST(PollingListReaders, DecodesRawPayloadsAndEndings) {
  // An SDO entry is six bytes, one digit value each: four for the index, two for the subindex.
  // These twelve decode to 0x1018 subindex 1 and 0x6000 subindex 2.
  const Bytes sdo_pair = {1, 0, 1, 8, 0, 1, 6, 0, 0, 0, 0, 2};
  // Digits are shifted and added, not masked, apart from the first one. For 0F FF FF FF the sum
  // 0xF000 + 0xFF00 + 0xFF0 + 0xFF is 0x1FFEF, kept as 0xFFEF; a bitwise or would give 0xFFFF. In
  // a PDO entry 31 08 01 the sum 0x3181 would fit 16 bits, so 0x181 shows that the first digit is
  // cut to 4 bits. The first byte of a COB-ID entry is passed on whole, as 0x40 shows.
  const ReadRow rows[] = {
      {"SDO list of two entries",
       Reader::kSdo,
       5,
       "Egs05",
       {},
       {{1, list_line('1', sdo_pair)}},
       RES_OK,
       1,
       {0x1018, 0x6000},
       {0x01, 0x02}},
      {"SDO list for node 0x85 is asked for",
       Reader::kSdo,
       0x85,
       "Egs85",
       {list_line('1', {0, 0, 1, 0, 0, 0})},
       {},
       RES_OK,
       1,
       {0x0010},
       {0x00}},
      {"SDO list shorter than an entry",
       Reader::kSdo,
       5,
       "Egs05",
       {list_line('1', {1, 0, 1, 8, 0})},
       {},
       RES_OK,
       1,
       {},
       {}},
      {"SDO list of 11 bytes holds one entry",
       Reader::kSdo,
       5,
       "Egs05",
       {list_line('1', {1, 0, 1, 8, 0, 1, 6, 0, 0, 0, 0})},
       {},
       RES_OK,
       1,
       {0x1018},
       {0x01}},
      {"SDO first digit counts its low 4 bits",
       Reader::kSdo,
       5,
       "Egs05",
       {list_line('1', {0x31, 0, 0, 1, 0, 2})},
       {},
       RES_OK,
       1,
       {0x1001},
       {0x02}},
      {"SDO bytes beyond digit values",
       Reader::kSdo,
       5,
       "Egs05",
       {list_line('1', {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
       {},
       RES_OK,
       1,
       {0xFFEF},
       {0xEF}},
      {"SDO payload past 100 bytes is cut by the line scan",
       Reader::kSdo,
       5,
       "Egs05",
       {list_line('1', repeated({1, 0, 1, 8, 0, 1}, 25, 0))},
       {},
       RES_OK,
       1,
       Words(16, 0x1018),
       Bytes(16, 0x01)},
      {"SDO list arriving later",
       Reader::kSdo,
       5,
       "Egs05",
       {},
       {{7, list_line('1', sdo_pair)}},
       RES_OK,
       7,
       {0x1018, 0x6000},
       {0x01, 0x02}},
      {"error line 00 is no answer: the wait goes on",
       Reader::kSdo,
       5,
       "Egs05",
       {},
       {{2, "R00"}, {5, list_line('1', sdo_pair)}},
       RES_OK,
       5,
       {0x1018, 0x6000},
       {0x01, 0x02}},
      {"SDO unanswered", Reader::kSdo, 5, "Egs05", {}, {}, RES_TIMEOUT, 25001, {}, {}},
      {"PDO list of two entries",
       Reader::kPdo,
       0,
       "Egp",
       {},
       {{1, list_line('2', {1, 8, 1, 2, 0, 1})}},
       RES_OK,
       1,
       {0x181, 0x201},
       {}},
      {"PDO list of 7 bytes holds two entries",
       Reader::kPdo,
       0,
       "Egp",
       {list_line('2', {1, 8, 1, 2, 0, 1, 7})},
       {},
       RES_OK,
       1,
       {0x181, 0x201},
       {}},
      {"PDO first digit counts its low 4 bits",
       Reader::kPdo,
       0,
       "Egp",
       {list_line('2', {0x31, 8, 1})},
       {},
       RES_OK,
       1,
       {0x181},
       {}},
      {"PDO empty list", Reader::kPdo, 0, "Egp", {list_line('2', {})}, {}, RES_OK, 1, {}, {}},
      {"PDO module error", Reader::kPdo, 0, "Egp", {}, {{3, "R07"}}, 7, 3, {}, {}},
      {"COB-ID list of two entries",
       Reader::kCobId,
       3,
       "Egc03",
       {},
       {{1, list_line('3', {0, 1, 8, 1, 1, 2, 0, 1})}},
       RES_OK,
       1,
       {0x181, 0x201},
       {0, 1}},
      {"COB-ID list of 7 bytes holds one entry",
       Reader::kCobId,
       0xFF,
       "EgcFF",
       {list_line('3', {0x40, 1, 8, 1, 1, 2, 0})},
       {},
       RES_OK,
       1,
       {0x181},
       {0x40}},
      {"COB-ID list unanswered", Reader::kCobId, 0, "Egc00", {}, {}, RES_TIMEOUT, 25001, {}, {}},
  };
  for (const ReadRow &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    module.answer(row.sent, row.answered);
    // Lines for a later pause are put in place before the call, since the reader returns only once
    // it has its answer or has run out of pauses.
    for (const auto &[pause, line] : row.later)
      module.deliver_at_pause(pause, line);
    ListOutputs out;
    EXPECT_EQ(read_list(row.reader, row.argument, out), row.result);
    // One command in each row, the unanswered ones too: a list request is not repeated on a
    // timeout.
    EXPECT_EQ(module.sent(), Strings{row.sent});
    EXPECT_EQ(module.pauses(), row.pauses);
    // Both counts must agree, so a pause that pauses_of(0) leaves out fails the row.
    EXPECT_EQ(module.pauses_of(0), row.pauses);
    out.expect(row.words, row.bytes);
    // Whatever ended the wait, a list or an error line, has been taken from its queue; a record
    // left behind could answer a later call.
    for (const auto &queue : queues().list)
      EXPECT_FALSE(queue.has_records());
    EXPECT_FALSE(queues().error.has_records());
  }
}

// Both lines are there at the first look, the error filed first. The reader looks at its list
// before the error queue, so it returns RES_OK and the error record stays queued.
TEST(PollingListReaders, ListWinsOverErrorWhateverItAnswers) {
  ScriptedModule module;
  module.answer("Egp", {"R07", list_line('2', {2, 8, 1})});
  ListOutputs out;
  EXPECT_EQ(Tarnix_GetPDOPollingList(out.words.data()), RES_OK);
  EXPECT_EQ(module.pauses(), 1u);
  out.expect({0x281}, {});
  EXPECT_TRUE(queues().error.has_records());
}

// Three foreign lists arrive with the send and must neither end the wait nor be taken. Only the
// type 2 list at pause 4 does, and its bytes 2, 0, 1 give 0x201.
TEST(PollingListReaders, EachReaderTakesOnlyItsOwnList) {
  ScriptedModule module;
  module.answer("Egp", {list_line('0', {1, 8, 1}), list_line('1', {1, 0, 1, 8, 0, 1}),
                        list_line('3', {9, 1, 8, 1})});
  module.deliver_at_pause(4, list_line('2', {2, 0, 1}));
  ListOutputs out;
  EXPECT_EQ(Tarnix_GetPDOPollingList(out.words.data()), RES_OK);
  EXPECT_EQ(module.pauses(), 4u);
  out.expect({0x201}, {});
  EXPECT_TRUE(queues().list[0].has_records());
  EXPECT_TRUE(queues().list[1].has_records());
  EXPECT_FALSE(queues().list[2].has_records());
  EXPECT_TRUE(queues().list[3].has_records());
}

// A send that fails returns RES_TIMEOUT without a single pause, although lists of all three types
// are already queued.
TEST(PollingListReaders, FailedSendTimesOutAtOnce) {
  const std::pair<Reader, const char *> readers[] = {
      {Reader::kSdo, "Egs05"}, {Reader::kPdo, "Egp"}, {Reader::kCobId, "Egc05"}};
  for (const auto &[reader, text] : readers) {
    SCOPED_TRACE(text);
    ScriptedModule module;
    module.send_result = 1;
    // Delivered before the call, so these are old records when the reader starts; its own must not
    // be mistaken for the answer.
    ScriptedModule::deliver(list_line('1', {1, 0, 1, 8, 0, 1}));
    ScriptedModule::deliver(list_line('2', {1, 8, 1}));
    ScriptedModule::deliver(list_line('3', {0, 1, 8, 1}));
    ListOutputs out;
    EXPECT_EQ(read_list(reader, 5, out), RES_TIMEOUT);
    EXPECT_EQ(module.sent(), Strings{text});
    EXPECT_EQ(module.pauses(), 0u);
    out.expect({}, {});
    // The send dropped the reader's own list, which came before it, and no other.
    for (uint8_t type = 1; type <= 3; ++type)
      EXPECT_EQ(queues().list[type].has_records(), type != static_cast<int>(reader) + 1);
  }
}

/// Files a list record as it stands: any length word, 100 payload bytes.
void file_list(uint8_t type, uint32_t length_word, const Bytes &payload) {
  // Filing the record directly goes round the line scan, which would cut the payload, and allows
  // length words wider than a line's four digits. The payload must fit behind the four length
  // bytes, as the copy does not check it.
  uint8_t record[link::kListRecordWidth] = {};
  // The length is stored low byte first: 0x00010006 becomes 06 00 01 00.
  for (std::size_t k = 0; k < 4; ++k)
    record[k] = static_cast<uint8_t>(length_word >> (8 * k));
  std::copy(payload.begin(), payload.end(), record + 4);
  queues().list[type].file(record, sizeof record);
}

struct RecordRow {
  const char *name;
  Reader reader;
  uint32_t length_word;
  Bytes payload;
  Words words;
  Bytes bytes;
};

// The stated length must never lead a reader past the 100 payload bytes. Whole entries inside them
// are 100 / 6 = 16 for SDO, 100 / 3 = 33 for PDO and 100 / 4 = 25 for COB-ID; the bytes left over
// are no entry.
TEST(PollingListReaders, LengthBeyondThePayloadAreaYieldsTheEntriesInside) {
  // The last two rows turn on the cut to 16 bits: 0x00010006 counts as 6, one SDO entry, though
  // sixteen are in the payload, and 0x10000 counts as 0, which is an empty list and still RES_OK.
  const RecordRow rows[] = {
      {"SDO length 150", Reader::kSdo, 150, repeated({1, 0, 1, 8, 0, 1}, 16, 4), Words(16, 0x1018),
       Bytes(16, 0x01)},
      {"SDO length 0xFFFF", Reader::kSdo, 0xFFFF, repeated({6, 0, 0, 0, 0, 2}, 16, 4),
       Words(16, 0x6000), Bytes(16, 0x02)},
      {"PDO length 101", Reader::kPdo, 101, repeated({1, 8, 1}, 33, 1), Words(33, 0x181), {}},
      {"COB-ID length 0xFFFF", Reader::kCobId, 0xFFFF, repeated({7, 2, 0, 1}, 25, 0),
       Words(25, 0x201), Bytes(25, 7)},
      {"only the low 16 bits of the length count",
       Reader::kSdo,
       0x00010006,
       repeated({1, 0, 1, 8, 0, 1}, 16, 4),
       {0x1018},
       {0x01}},
      {"length word 0x10000 is an empty list",
       Reader::kPdo,
       0x10000,
       repeated({1, 8, 1}, 33, 1),
       {},
       {}},
  };
  for (const RecordRow &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    const uint8_t type = row.reader == Reader::kSdo ? 1 : row.reader == Reader::kPdo ? 2 : 3;
    // The record has to be filed during the send, because a reader drops its own queued lists when
    // it sends. The lambda refers to type and row, which outlive the call below.
    module.answer_next_by([&] { file_list(type, row.length_word, row.payload); });
    ListOutputs out;
    EXPECT_EQ(read_list(row.reader, 5, out), RES_OK);
    EXPECT_EQ(module.pauses(), 1u);
    out.expect(row.words, row.bytes);
    EXPECT_FALSE(queues().list[type].has_records());
  }
}

}  // namespace
}  // namespace tarnix
