// Event retrieval: every event kind's decode, the empty queue, the wrap of the queue's last slot
// and records of any content staying inside the caller's 8 data bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "link/queues.h"
#include "support/scripted_module.h"
#include "tarnix.h"

namespace tarnix {
namespace {

using link::queues;
using test::ScriptedModule;
using Bytes = std::vector<uint8_t>;

/// Marks the caller's variables and bytes that nothing may write.
constexpr uint8_t kUntouchedByte = 0xEE;
// The COB-IDs decoded in these tests stay within 0xFFF, so finding this value means the output was
// not written.
constexpr uint16_t kUntouchedCobId = 0xBEEF;

/// The caller's four outputs, with room to spare past the 8 data bytes.
struct Outputs {
  uint8_t node = kUntouchedByte;
  uint16_t cob_id = kUntouchedCobId;
  uint8_t length = kUntouchedByte;
  // Twelve bytes leave four past the eight a call may fill, so a write running over by up to four
  // shows as a changed marker.
  std::array<uint8_t, 12> data;
  Outputs() { data.fill(kUntouchedByte); }

  int take() { return Tarnix_MsgResponse(&node, &cob_id, &length, data.data()); }
  /// The data buffer with `bytes` in front and the rest untouched.
  static Bytes data_with(const Bytes &bytes) {
    // `bytes` may hold at most 12 elements: std::copy does not check the room in the vector.
    Bytes expected(12, kUntouchedByte);
    std::copy(bytes.begin(), bytes.end(), expected.begin());
    return expected;
  }
};

struct EventRow {
  const char *line;
  int result;
  uint8_t node;
  uint16_t cob_id;
  uint8_t length;
  Bytes data;
};

TEST(MsgResponse, DecodesEveryKind) {
  // Numbers are read in base 16, and a character that is no hex digit counts as 16: ZZ is 16 * 16
  // + 16 = 272, which stays whole as a result but keeps only its low byte, 0x10, as a node. The <i
  // lines carry no COB-ID; it is 0x580 plus the node, so 05 gives 0x585 and FF gives 0x67F.
  const EventRow rows[] = {
      {"<P18120102", RES_OK, 255, 0x181, 2, {0x01, 0x02}},
      {"<P7FF8"
       "0123456789abcdef",
       RES_OK,
       255,
       0x7FF,
       8,
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      {"<P1810", RES_NO_MESSAGE, 255, 0x181, 0, {}},
      {"<i058"
       "4318100178563412",
       RES_OK,
       5,
       0x585,
       8,
       {0x43, 0x18, 0x10, 0x01, 0x78, 0x56, 0x34, 0x12}},
      {"<iFF1AB", RES_OK, 255, 0x67F, 1, {0xAB}},
      {"<i050", RES_NO_MESSAGE, 5, 0x585, 0, {}},
      {"<EM050850", RES_EMCY_MESSAGE, 5, 0x085, 0, {}},
      {"<EM7F0FF3"
       "102030",
       RES_EMCY_MESSAGE,
       0x7F,
       0x0FF,
       3,
       {0x10, 0x20, 0x30}},
      {"<R1A_05", 26, 5, 0xFFF, 0, {}},
      {"<R00_05", 0, 5, 0xFFF, 0, {}},
      {"<RZZ_05", 272, 5, 0xFFF, 0, {}},
      {"<R2D_7F and more text", 45, 0x7F, 0xFFF, 0, {}},
      {"<R31_ZZ", 49, 0x10, 0xFFF, 0, {}},
  };
  for (const EventRow &row : rows) {
    SCOPED_TRACE(row.line);
    ScriptedModule module;
    ScriptedModule::deliver(row.line);
    Outputs out;
    EXPECT_EQ(out.take(), row.result);
    EXPECT_EQ(out.node, row.node);
    EXPECT_EQ(out.cob_id, row.cob_id);
    EXPECT_EQ(out.length, row.length);
    EXPECT_EQ(Bytes(out.data.begin(), out.data.end()), Outputs::data_with(row.data));
    // The record is consumed even when the result is RES_NO_MESSAGE, as for a PDO of length 0.
    // That result therefore does not prove the queue empty; <R31_ZZ gives it too, since 0x31 is
    // 49.
    EXPECT_FALSE(queues().event.has_records());
    EXPECT_TRUE(module.sent().empty());
    EXPECT_EQ(module.pauses(), 0u);
  }
}

TEST(MsgResponse, EmptyQueueLeavesEveryOutputAlone) {
  ScriptedModule module;
  Outputs out;
  EXPECT_EQ(out.take(), RES_NO_MESSAGE);
  EXPECT_EQ(out.node, kUntouchedByte);
  EXPECT_EQ(out.cob_id, kUntouchedCobId);
  EXPECT_EQ(out.length, kUntouchedByte);
  EXPECT_EQ(Bytes(out.data.begin(), out.data.end()), Outputs::data_with({}));
  EXPECT_TRUE(module.sent().empty());
  EXPECT_EQ(module.pauses(), 0u);
}

TEST(MsgResponse, TakesOneRecordPerCallOldestFirst) {
  ScriptedModule module;
  // One string delivers two records. The first has length 0 and gives RES_NO_MESSAGE just as an
  // empty queue does; only the written outputs tell the two apart.
  ScriptedModule::deliver("<P1810 <P2811AA");
  Outputs first;
  EXPECT_EQ(first.take(), RES_NO_MESSAGE);
  EXPECT_EQ(first.cob_id, 0x181);
  Outputs second;
  EXPECT_EQ(second.take(), RES_OK);
  EXPECT_EQ(second.cob_id, 0x281);
  EXPECT_EQ(Bytes(second.data.begin(), second.data.end()), Outputs::data_with({0xAA}));
  Outputs third;
  EXPECT_EQ(third.take(), RES_NO_MESSAGE);
  EXPECT_EQ(third.node, kUntouchedByte);
  EXPECT_EQ(third.cob_id, kUntouchedCobId);
}

TEST(MsgResponse, TakingTheLastSlotWrapsTheReadIndex) {
  ScriptedModule module;
  Outputs out;
  // Earlier tests in this process may have left the indices anywhere: walk up to slot 99.
  while (queues().event.read_index() != 99) {
    // Each round files one record and takes it again, so the read index moves one slot and nothing
    // piles up. The ASSERT leaves the test on a failed take, which could otherwise loop forever.
    ScriptedModule::deliver("<P18111A");
    ASSERT_EQ(out.take(), RES_OK);
  }
  ScriptedModule::deliver("<i7F2BEEF");
  Outputs last;
  EXPECT_EQ(last.take(), RES_OK);
  EXPECT_EQ(last.node, 0x7F);
  EXPECT_EQ(last.cob_id, 0x5FF);
  EXPECT_EQ(last.length, 2);
  EXPECT_EQ(Bytes(last.data.begin(), last.data.end()), Outputs::data_with({0xBE, 0xEF}));
  EXPECT_EQ(queues().event.read_index(), 0);
  // Reading on from slot 0 must find nothing, which shows that filing and taking wrap at the same
  // slot.
  EXPECT_EQ(out.take(), RES_NO_MESSAGE);
}

/// Files record bytes as they stand, past the receive thread's tests.
void file_event(const std::string &text) {
  queues().event.file(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

TEST(MsgResponse, RecordsOfAnyContentStayInsideTheCallersRoom) {
  // The length digits G (16), 9 and F (15) are cut to 8, so the bytes after the eighth are
  // dropped. GG and ZZ as data each come to 272, stored as 0x10. The unknown kind X writes no
  // output.
  const EventRow rows[] = {
      {"<P181G"
       "00112233445566778899AABBCCDDEEFF",
       RES_OK,
       255,
       0x181,
       8,
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
      {"<iZZ9"
       "0102030405060708090A",
       RES_OK,
       0x10,
       0x590,
       8,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"<EM05085F"
       "000102030405060708090A0B0C0D0E0F",
       RES_EMCY_MESSAGE,
       5,
       0x085,
       8,
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"<P1812GGZZ", RES_OK, 255, 0x181, 2, {0x10, 0x10}},
      {"<X18120102", RES_NO_MESSAGE, kUntouchedByte, kUntouchedCobId, kUntouchedByte, {}},
  };
  for (const EventRow &row : rows) {
    SCOPED_TRACE(row.line);
    ScriptedModule module;
    file_event(row.line);
    Outputs out;
    EXPECT_EQ(out.take(), row.result);
    EXPECT_EQ(out.node, row.node);
    EXPECT_EQ(out.cob_id, row.cob_id);
    EXPECT_EQ(out.length, row.length);
    EXPECT_EQ(Bytes(out.data.begin(), out.data.end()), Outputs::data_with(row.data));
    // The record of unknown kind is removed too; left in place it would stand in front of later
    // events.
    EXPECT_FALSE(queues().event.has_records());
  }
}

}  // namespace
}  // namespace tarnix
