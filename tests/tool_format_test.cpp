// What the tool prints for a call's outputs: forwarded messages, uploads, downloads, states and
// lists, as text and as JSON members.
#include "format.h"

#include <gtest/gtest.h>

#include "tarnix.h"

namespace tarnix::tool {
namespace {

EventRecord record(int result, uint8_t node, uint16_t cob_id, std::vector<uint8_t> data) {
  EventRecord e;
  e.result = result;
  e.written = true;
  e.node = node;
  e.cob_id = cob_id;
  e.length = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), e.data.begin());
  return e;
}

TEST(FormatEvent, ShowsEachKindOnOneTimeStampedLine) {
  struct Row {
    const char *name;
    EventRecord event;
    const char *kind;
    const char *text;
    const char *json;
  };
  // What Tarnix_MsgResponse gives for the lines <P18120102, <P1810, <EM050850, <R1A_05, and an
  // emergency and an SDO reply frame with data.
  const Row rows[] = {
      {"PDO event", record(RES_OK, 255, 0x181, {0x01, 0x02}), "pdo",
       "(   1.500000) PDO   0x181          [2]  01 02",
       "{\"time\":1.500000,\"event\":\"pdo\",\"cob_id\":385,\"length\":2,\"data\":\"0102\"}"},
      {"PDO event without data", record(RES_NO_MESSAGE, 255, 0x181, {}), "pdo",
       "(   1.500000) PDO   0x181          [0]  ",
       "{\"time\":1.500000,\"event\":\"pdo\",\"cob_id\":385,\"length\":0,\"data\":\"\"}"},
      {"emergency without data", record(RES_EMCY_MESSAGE, 5, 0x085, {}), "emcy",
       "(   1.500000) EMCY  0x085 node 5   [0]  ",
       "{\"time\":1.500000,\"event\":\"emcy\",\"node\":5,\"cob_id\":133,\"length\":0,\"data\":"
       "\"\"}"},
      {"emergency", record(RES_EMCY_MESSAGE, 5, 0x085, {0x30, 0x81, 0x11, 0, 0, 0, 0, 0}), "emcy",
       "(   1.500000) EMCY  0x085 node 5   [8]  30 81 11 00 00 00 00 00  0x8130 life guard error "
       "or heartbeat error; register 0x11 generic, communication",
       "{\"time\":1.500000,\"event\":\"emcy\",\"node\":5,\"cob_id\":133,\"length\":8,\"data\":"
       "\"3081110000000000\",\"error_code\":33072,\"meaning\":\"life guard error or heartbeat "
       "error\",\"error_register\":17,\"register_bits\":\"generic, communication\"}"},
      {"module event", record(26, 5, 0xFFF, {}), "module",
       "(   1.500000) EVENT node 5         0x1A (no name)",
       "{\"time\":1.500000,\"event\":\"module\",\"node\":5,\"number\":26,\"name\":\"\"}"},
      {"module event named", record(1, 5, 0xFFF, {}), "module",
       "(   1.500000) EVENT node 5         0x01 node guarding lost",
       "{\"time\":1.500000,\"event\":\"module\",\"node\":5,\"number\":1,\"name\":\"node guarding "
       "lost\"}"},
      {"module event 0", record(RES_OK, 5, 0xFFF, {}), "module",
       "(   1.500000) EVENT node 5         0x00 (no name)",
       "{\"time\":1.500000,\"event\":\"module\",\"node\":5,\"number\":0,\"name\":\"\"}"},
      {"SDO event", record(RES_OK, 5, 0x585, {0x4B, 0x01, 0x64, 0x01, 0x18, 0xFC, 0, 0}), "sdo",
       "(   1.500000) SDO   0x585 node 5   [8]  4B 01 64 01 18 FC 00 00  0x6401:01 = -1000 "
       "(0xFC18)",
       "{\"time\":1.500000,\"event\":\"sdo\",\"node\":5,\"cob_id\":1413,\"length\":8,\"data\":"
       "\"4B01640118FC0000\",\"index\":25601,\"subindex\":1}"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const Shown shown = format_event(row.event, 1.5);
    EXPECT_EQ(event_kind(row.event), row.kind);
    EXPECT_EQ(shown.text, row.text);
    EXPECT_EQ(shown.json.str(), row.json);
  }
  EventRecord nothing;
  EXPECT_EQ(event_kind(nothing), "none");
}

TEST(FormatUpload, ShowsTheValueOrTheAbortWithItsMeaning) {
  struct Row {
    const char *name;
    ValueType type;
    std::vector<uint8_t> delivered;
    const char *text;
  };
  const Row rows[] = {
      {"expedited u32",
       ValueType::automatic,
       {0x43, 0x18, 0x10, 0x01, 0x91, 0x01, 0x0F, 0x00},
       "node 5  0x1018:01  u32 983441 (0x000F0191)"},
      {"expedited as i32",
       ValueType::i32,
       {0x43, 0x18, 0x10, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
       "node 5  0x1018:01  i32 -1 (0xFFFFFFFF)"},
      {"segmented text",
       ValueType::automatic,
       {0x00, 'T', 'X', '-', '4', '0', '1', ' ', 0x17, 'n', 'o', 'd', 'e', 0x00, 0x00, 0x00},
       "node 5  0x1018:01  str \"TX-401 node\"  (segmented, 2 segments)"},
      {"segments without the last bit",
       ValueType::str,
       {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'},
       "node 5  0x1018:01  str \"abcdefg\"  (segmented, 1 segment, no last-segment bit)"},
      {"abort",
       ValueType::automatic,
       {0x80, 0x18, 0x10, 0x01, 0x00, 0x00, 0x02, 0x06},
       "node 5  0x1018:01  aborted: 0x06020000 object does not exist in the object dictionary"},
      {"unexpected",
       ValueType::automatic,
       {0x60, 0x18, 0x10, 0x01},
       "node 5  0x1018:01  unexpected reply: 60 18 10 01"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_upload(5, 0x1018, 1, row.type, row.delivered).text, row.text);
  }
  // The analogue objects are signed (CiA 401), the device name text, whatever their size says.
  EXPECT_EQ(format_upload(5, 0x6401, 1, ValueType::automatic,
                          std::vector<uint8_t>{0x4B, 0x01, 0x64, 0x01, 0x18, 0xFC, 0x00, 0x00})
                .text,
            "node 5  0x6401:01  i16 -1000 (0xFC18)");
  EXPECT_EQ(format_upload(5, 0x6401, 1, ValueType::u16,
                          std::vector<uint8_t>{0x4B, 0x01, 0x64, 0x01, 0x18, 0xFC, 0x00, 0x00})
                .text,
            "node 5  0x6401:01  u16 64536 (0xFC18)");
  EXPECT_EQ(format_upload(5, 0x1008, 0, ValueType::automatic,
                          std::vector<uint8_t>{0x4F, 0x08, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00})
                .text,
            "node 5  0x1008:00  str \"\\x01\"");
  EXPECT_EQ(format_upload(5, 0x1017, 0, ValueType::automatic,
                          std::vector<uint8_t>{0x4B, 0x17, 0x10, 0x00, 0xE8, 0x03, 0x00, 0x00})
                .json.str(),
            "{\"node\":5,\"index\":4119,\"subindex\":0,\"type\":\"u16\",\"value\":1000,\"bytes\":"
            "\"E803\",\"segmented\":false}");
}

TEST(FormatDownload, ShowsWhatWasWrittenOrTheAbort) {
  const std::vector<uint8_t> written{0xE8, 0x03};
  EXPECT_EQ(format_download(5, 0x1017, 0, written,
                            std::vector<uint8_t>{0x60, 0x17, 0x10, 0x00, 0, 0, 0, 0})
                .text,
            "node 5  0x1017:00  written: E8 03");
  const Shown aborted = format_download(
      5, 0x1000, 0, written, std::vector<uint8_t>{0x80, 0x00, 0x10, 0x00, 0x02, 0x00, 0x01, 0x06});
  EXPECT_EQ(aborted.text,
            "node 5  0x1000:00  aborted: 0x06010002 attempt to write a read-only object");
  EXPECT_EQ(aborted.json.str(),
            "{\"node\":5,\"index\":4096,\"subindex\":0,\"bytes\":\"E803\",\"abort_code\":100728834,"
            "\"meaning\":\"attempt to write a read-only object\"}");
}

TEST(FormatState, NamesTheState) {
  EXPECT_EQ(format_state(5, 0x05).text, "node 5: operational (0x05)");
  EXPECT_EQ(format_state(5, 0x7F).text, "node 5: pre-operational (0x7F)");
  EXPECT_EQ(format_state(2, 0x04).json.str(), "{\"node\":2,\"state\":4,\"name\":\"stopped\"}");
}

TEST(FormatLists, CountEntriesUpToTheFirstUntouchedElement) {
  // What the readers decode from the documented payloads, then the preset values.
  const uint16_t indexes[16] = {0x1018, 0x6000, kNoIndex, kNoIndex};
  const uint8_t subindexes[16] = {0x01, 0x02, kNoSubindex, kNoSubindex};
  const Shown sdo = format_sdo_polling_list(5, std::span(indexes, 4), std::span(subindexes, 4));
  EXPECT_EQ(sdo.text, "SDO polling list of node 5: 2 entries\n  0x1018:01\n  0x6000:02");
  EXPECT_EQ(sdo.json.str(),
            "{\"node\":5,\"count\":2,\"entries\":[{\"index\":4120,\"subindex\":1},{\"index\":24576,"
            "\"subindex\":2}]}");

  const uint16_t cob_ids[3] = {0x181, 0x201, kNoCobId};
  const Shown pdo = format_pdo_polling_list(cob_ids);
  EXPECT_EQ(pdo.text, "PDO polling list: 2 entries\n  0x181\n  0x201");
  EXPECT_EQ(pdo.json.str(), "{\"count\":2,\"cob_ids\":[385,513]}");

  const uint8_t first_bytes[3] = {0, 1, 0};
  const Shown cobs = format_cob_id_list(0, first_bytes, cob_ids);
  EXPECT_EQ(cobs.text,
            "COB-ID list 0: 2 entries\n  0x181  first byte 0x00 (a PDO the module receives)\n"
            "  0x201  first byte 0x01 (a PDO the module sends)");

  const uint16_t empty[2] = {kNoCobId, kNoCobId};
  EXPECT_EQ(format_pdo_polling_list(empty).text, "PDO polling list: 0 entries");
  const uint16_t full[2] = {0x181, 0x182};
  EXPECT_EQ(format_pdo_polling_list(full).text, "PDO polling list: 2 entries\n  0x181\n  0x182");
}

}  // namespace
}  // namespace tarnix::tool
