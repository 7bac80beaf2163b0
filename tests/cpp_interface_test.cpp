// The C++ interface against the scripted module: each operation's C call with its exact
// command text, its outputs and every error path, in both forms (thrown and std::error_code);
// the error category, the decoding of uploads, the link's lifetime and the call mutex under
// two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "link/platform.h"
#include "support/pty.h"
#include "support/scripted_module.h"
#include "tarnix.hpp"

namespace tarnix {
namespace {

using test::ScriptedModule;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// Every form with a std::error_code promises not to throw.
static_assert(noexcept(std::declval<Node &>().state(std::declval<std::error_code &>())));
static_assert(noexcept(std::declval<Node &>().read<uint32_t>(0, 0,
                                                             std::declval<std::error_code &>())));
static_assert(noexcept(std::declval<Node &>().read_bytes(0, 0, std::declval<std::error_code &>())));
static_assert(noexcept(std::declval<Link &>().next_event(std::declval<std::error_code &>())));
static_assert(noexcept(Link::open(5, std::declval<std::error_code &>())));
// A link owes one shutdown for its configure. A copy would send that shutdown twice, so a link can
// only be moved.
static_assert(!std::is_copy_constructible_v<Link> && std::is_nothrow_move_constructible_v<Link>);

// The value is padded with zeros to at least `digits` places and never cut: hex(5, 2) gives "05",
// while hex(0x185, 2) would give "185".
std::string hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// Outputs as text, so that one table holds operations of every return type.
std::string shown(std::span<const uint8_t> bytes) {
  std::string text;
  for (const uint8_t b : bytes)
    text += (text.empty() ? "" : " ") + hex(b, 2);
  return text;
}
std::string shown(const Bytes &bytes) {
  // The span is built explicitly, because passing the vector on as it is would choose this same
  // overload again and never end.
  return shown(std::span<const uint8_t>(bytes));
}
template <std::size_t N>
std::string shown(const FixedBytes<N> &bytes) {
  return shown(std::span<const uint8_t>(bytes));
}
template <std::integral T>
std::string shown(T value) {
  // A uint8_t is promoted to int here, so the byte 0xA5 reads as "165" and not as a character.
  return std::to_string(value);
}
std::string shown(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}
std::string shown(NmtState state) {
  return "state " + hex(static_cast<unsigned>(state), 2);
}
std::string shown(const std::string &text) {
  // The quotes tell an empty string from an empty list of bytes, which is shown as nothing, and
  // make trailing characters such as padding visible in a failed comparison.
  return '"' + text + '"';
}
std::string shown(const Upload &upload) {
  // The text carries only the fields that matter for the kind. An upload that received nothing
  // falls to the default branch and gives "unexpected " with its trailing blank, which is the text
  // the rows expect after a time-out.
  switch (upload.kind) {
    case Upload::Kind::abort:
      return "abort " + hex(upload.abort_code, 8);
    case Upload::Kind::expedited:
      return "expedited " + shown(upload.value);
    case Upload::Kind::segmented:
      return "segmented " + std::to_string(upload.segments) + (upload.last_segment ? " last" : "") +
             (upload.toggle_ok ? "" : " toggle repeated") + ": " + shown(upload.value);
    case Upload::Kind::initiated:
      return "initiated " + std::to_string(upload.indicated_size);
    default:
      return "unexpected " + shown(upload.value);
  }
}
std::string shown(const std::vector<SdoPollingEntry> &entries) {
  std::string text;
  for (const SdoPollingEntry &e : entries)
    text += (text.empty() ? "" : " ") + hex(e.index, 4) + ":" + hex(e.subindex, 2);
  return text;
}
std::string shown(const std::vector<uint16_t> &cob_ids) {
  std::string text;
  for (const uint16_t c : cob_ids)
    text += (text.empty() ? "" : " ") + hex(c, 3);
  return text;
}
std::string shown(const std::vector<CobIdEntry> &entries) {
  std::string text;
  for (const CobIdEntry &e : entries)
    text += (text.empty() ? "" : " ") + std::to_string(static_cast<int>(e.kind)) + ":" +
            hex(e.cob_id, 3);
  return text;
}
std::string shown(const Event &event) {
  // std::visit needs an overload for every alternative of Event, so a new event type has to be
  // given its text here before the test compiles.
  struct Visitor {
    std::string operator()(const PdoEvent &e) const {
      return "PDO " + hex(e.cob_id, 3) + (e.data.empty() ? "" : " " + shown(e.data));
    }
    std::string operator()(const SdoEvent &e) const {
      return "SDO node " + std::to_string(e.node) + " " + hex(e.cob_id, 3) + " " + shown(e.frame);
    }
    std::string operator()(const Emergency &e) const {
      return "EMCY node " + std::to_string(e.node) + " " + hex(e.cob_id, 3) + " code " +
             hex(e.code, 4) + " register " + hex(e.error_register, 2) +
             (e.manufacturer.empty() ? "" : " " + shown(e.manufacturer));
    }
    std::string operator()(const ModuleEvent &e) const {
      return "module event " + std::to_string(e.number) + " node " + std::to_string(e.node);
    }
  };
  return std::visit(Visitor{}, event);
}
std::string shown(const std::optional<Event> &event) {
  return event ? shown(*event) : "none";
}

/// Runs an operation in one form: with a std::error_code when `ec` is given, else throwing.
/// The operation takes its error code as an optional trailing argument.
template <typename Operation>
std::string run(Operation &&operation, std::error_code *ec) {
  // The return type is taken from the throwing form and also decides the other one. A void
  // operation has no output to show, so its rows expect the empty string.
  if constexpr (std::is_void_v<decltype(operation())>) {
    ec != nullptr ? operation(*ec) : operation();
    return "";
  } else {
    return shown(ec != nullptr ? operation(*ec) : operation());
  }
}

/// A row's operation on the link; `e...` is the error code of the non-throwing form, or nothing.
#define CALL(...) \
  [=](Link &link, std::error_code *ec) { return run([&](auto &...e) { return __VA_ARGS__; }, ec); }

/// One command the module takes and the lines it answers with (none: it stays silent).
struct Exchange {
  // Commands are compared as whole texts. An empty `lines` makes the module stay silent, which is
  // how the rows bring about time-outs and resends.
  std::string command;
  Strings lines;
};

// One operation with the traffic and the result expected of it. Rows are filled by position and
// the last members have defaults, so a row that needs `unasked` or `during` must also write out
// `abort`, as std::nullopt if there is none. A default-constructed `error` means success.
struct Row {
  const char *name;
  // A null error pointer selects the throwing form. Both forms go through the same row and must
  // agree on error and traffic.
  std::function<std::string(Link &, std::error_code *)> call;
  /// Every command the operation sends, in order, each with its answer.
  std::vector<Exchange> script;
  std::error_code error;
  /// What the non-throwing form returns; the value-initialised one after an error.
  std::string outputs;
  /// The abort code SdoAbort carries; none when no SdoAbort is thrown.
  std::optional<uint32_t> abort = std::nullopt;
  /// Lines the module sent unasked before the call: the events it forwards.
  Strings unasked = {};
  /// Lines filed during the call's wait, each after that many of its pauses.
  std::vector<std::pair<uint64_t, std::string>> during = {};
};

/// Runs each row in both forms against a fresh scripted module and a configured link.
void run_rows(std::span<const Row> rows) {
  for (const Row &row : rows) {
    for (const bool throwing : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (throwing ? ", throwing" : ", with error_code"));
      // The module is declared before the link, so the link is destroyed first and its closing Q00
      // still meets the scripted answer registered below.
      ScriptedModule module;
      module.answer("C05", {">"});
      module.answer("Q00", {">"});
      Link link{5};
      // The row's answers are added only after the link is configured. The events and the timed
      // lines must also wait until then, so that they belong to the call under test and not to the
      // configure.
      for (const Exchange &exchange : row.script)
        module.answer(exchange.command, exchange.lines);
      for (const std::string &line : row.unasked)
        ScriptedModule::deliver(line);
      for (const auto &[pause, line] : row.during)
        module.deliver_at_pause(module.pauses() + pause, line);

      std::string outputs;
      std::error_code error;
      std::optional<uint32_t> abort;
      std::string what;
      if (throwing) {
        try {
          outputs = row.call(link, nullptr);
        } catch (const SdoAbort &e) {
          // The handler for SdoAbort stands ahead of the one for Error because only it can keep
          // the abort code; the general handler leaves `abort` empty, which the check below would
          // report.
          error = e.code();
          abort = e.abort_code();
          what = e.what();
        } catch (const Error &e) {
          error = e.code();
          what = e.what();
        }
        // A call that throws returns nothing, so its outputs are compared only when success is
        // expected. The non-throwing form returns a value either way, and after an error that must
        // be the value-initialised one.
        if (!row.error) {
          EXPECT_EQ(outputs, row.outputs);
        }
      } else {
        error = make_error_code(errc::unusable_reply);  // each call sets it, success clears it
        outputs = row.call(link, &error);
        EXPECT_EQ(outputs, row.outputs);
      }
      EXPECT_EQ(error, row.error) << error.message();
      // The non-throwing form has no way to hand over an abort code, so for it nothing is expected
      // even when the row names one.
      EXPECT_EQ(abort, throwing ? row.abort : std::nullopt);
      // The message describes the call first and ends with the text of the code, so only the
      // ending is compared here. Tests further down check some messages in full.
      if (throwing && row.error) {
        EXPECT_TRUE(what.ends_with(row.error.message())) << what;
      }
      if (abort) {
        EXPECT_NE(what.find(abort_code_meaning(*abort)), std::string::npos) << what;
      }

      // The comparison is exact, so a resend or a probe that a row does not list fails the test.
      // Q00 is absent because the link is still alive here.
      Strings sent{"C05"};
      for (const Exchange &exchange : row.script)
        sent.push_back(exchange.command);
      EXPECT_EQ(module.sent(), sent);
    }
  }
}

/// The node's reply line ">i nn 8 ..." with a frame given as hex digits.
std::string reply(const std::string &frame) {
  // The length is one decimal digit counting bytes, so the frame may have at most nine. The 16 hex
  // digits 431810014E525400 give ">i058431810014E525400"; the four-byte frame 4F006001 gives
  // ">i0544F006001".
  return ">i05" + std::to_string(frame.size() / 2) + frame;
}

/// An upload of `count` full segments, toggling from 0, the last one marked: one segment line
/// after each pause of the wait, so the segment queue never holds more than one.
std::vector<std::pair<uint64_t, std::string>> full_segments(unsigned count) {
  std::vector<std::pair<uint64_t, std::string>> lines;
  for (unsigned k = 0; k < count; ++k) {
    // Bit 0x10 is the toggle and bit 0x01 marks the last segment. For a count of 2 the specifiers
    // are 00 and 11; for 31 the last one has k = 30, which is even, so it is 01. The unused-byte
    // bits stay clear, so each segment carries seven bytes.
    const unsigned specifier = (k % 2 == 0 ? 0x00u : 0x10u) | (k + 1 == count ? 0x01u : 0x00u);
    // Pauses are numbered from 1 and k from 0: the first segment arrives at the first pause of the
    // call.
    lines.emplace_back(k + 1, ">s058" + hex(specifier, 2) + "41414141414141");
  }
  return lines;
}

/// The node's confirmation of a download to an entry.
std::string confirmation(const char *entry) {
  // 0x60 is the answer to an accepted download. `entry` is the index with its low byte first and
  // then the sub-index, so "171000" stands for 0x1017:00 and the whole line becomes
  // ">i0586017100000000000".
  return reply(std::string("60") + entry + "00000000");
}

// Four segments of 7, 7, 7 and 4 characters make a name of 25. The toggle runs 00, 10, 00, 10; the
// last specifier 0x17 is the toggle 0x10, three unused bytes in 0x06 and the last-segment bit
// 0x01, so the three zeros at the end are no part of the string.
const Strings kDeviceName = {">s058005461726E697820", ">s0581073696D756C6174",
                             ">s05800656420492F4F20", ">s058176E6F6465000000"};

// The module's error numbers and the library's result codes overlap, and the rows fix how a clash
// is read. Error 09 cannot be RES_NODE_ID, because a Node already holds a checked ID, so it is
// reported as the module's. Error 21 cannot be told from RES_TIMEOUT and reads as a time-out. An
// NMT command outside the set is refused before anything is sent, hence the empty script.
TEST(CppNetworkManagement, CommandsStatesAndErrors) {
  // Numbers go out as hex digits with the high digit first: guard(500, 3) sends 01F4 and 03 after
  // the node, and a SYNC period of 100 becomes 0064. A single SYNC leaves the period out, while a
  // period of 0 is sent as 0000 and stops production. In a state reply bit 0x80 is the guarding
  // toggle, so FF is read as state 7F. A reply for another node is passed over.
  const Row rows[] = {
      {"add", CALL(link.node(5).add(e...)), {{"A05", {">"}}}, {}, ""},
      {"add, node does not answer",
       CALL(link.node(5).add(e...)),
       {{"A05", {"R05"}}},
       errc::module_node_not_answering,
       ""},
      {"add, unanswered", CALL(link.node(5).add(e...)), {{"A05", {}}}, errc::timeout, ""},
      {"add, error 09 is the module's: the node ID was checked",
       CALL(link.node(5).add(e...)),
       {{"A05", {"R09"}}},
       module_error(9),
       ""},
      {"add, error 21 reads as the call's RES_TIMEOUT",
       CALL(link.node(5).add(e...)),
       {{"A05", {"R21"}}},
       errc::timeout,
       ""},
      {"remove", CALL(link.node(5).remove(e...)), {{"R05", {">"}}}, {}, ""},
      {"start", CALL(link.node(5).set_state(NmtCommand::start, e...)), {{"M0501", {">"}}}, {}, ""},
      {"stop", CALL(link.node(127).set_state(NmtCommand::stop, e...)), {{"M7F02", {">"}}}, {}, ""},
      {"pre-operational",
       CALL(link.node(5).set_state(NmtCommand::pre_operational, e...)),
       {{"M0580", {">"}}},
       {},
       ""},
      {"reset communication of every node",
       CALL(link.node(0).set_state(NmtCommand::reset_communication, e...)),
       {{"M0082", {">"}}},
       {},
       ""},
      {"reset node, not in the node list",
       CALL(link.node(5).set_state(NmtCommand::reset_node, e...)),
       {{"M0581", {"R04"}}},
       errc::module_node_not_in_list,
       ""},
      {"NMT command outside the set, nothing sent",
       CALL(link.node(5).set_state(static_cast<NmtCommand>(3), e...)),
       {},
       errc::parameter,
       ""},
      {"state", CALL(link.node(5).state(e...)), {{"M05", {">M0505"}}}, {}, "state 05"},
      {"state with the guarding toggle",
       CALL(link.node(5).state(e...)),
       {{"M05", {">M05FF"}}},
       {},
       "state 7F"},
      {"state of another node first",
       CALL(link.node(5).state(e...)),
       {{"M05", {">M0204", ">M0504"}}},
       {},
       "state 04"},
      {"state, node not in the node list",
       CALL(link.node(5).state(e...)),
       {{"M05", {"R04"}}},
       errc::module_node_not_in_list,
       "state 00"},
      {"state, unanswered",
       CALL(link.node(5).state(e...)),
       {{"M05", {}}},
       errc::timeout,
       "state 00"},
      {"guarding", CALL(link.node(5).guard(500, 3, e...)), {{"g0501F403", {">"}}}, {}, ""},
      {"guarding, widest values",
       CALL(link.node(5).guard(0xFFFF, 0xFF, e...)),
       {{"g05FFFFFF", {">"}}},
       {},
       ""},
      {"scan", CALL(link.scan(e...)), {{"Ea", {"R00"}}}, {}, ""},
      {"scan, node list full",
       CALL(link.scan(e...)),
       {{"Ea", {"R06"}}},
       errc::module_list_full,
       ""},
      {"one SYNC", CALL(link.send_sync(0x80, e...)), {{"Y080", {">"}}}, {}, ""},
      {"SYNC every 100", CALL(link.produce_sync(0x80, 100, e...)), {{"Y0800064", {">"}}}, {}, ""},
      {"SYNC stopped", CALL(link.produce_sync(0x80, 0, e...)), {{"Y0800000", {">"}}}, {}, ""},
      {"SYNC, unanswered", CALL(link.send_sync(0x80, e...)), {{"Y080", {}}}, errc::timeout, ""},
  };
  run_rows(rows);
}

// The value's bytes arrive low byte first, and their number must equal the size of the type,
// neither more nor fewer. A read that stays unanswered is sent once more and then times out; an
// error line such as R05 ends it at once without a resend.
TEST(CppSdo, TypedReadsDecodeAndCheckTheSize) {
  // Specifier 4B says two of four bytes are unused, so E8 03 is 0x03E8, or 1000. Specifier 42
  // gives no size, so all four bytes count: good for a uint32_t, wrong_size for a uint16_t. The
  // uint64_t takes seven bytes from its first segment and one from the second, whose specifier 1D
  // is the toggle 0x10, six unused bytes in 0x0C and the last-segment bit.
  const Row rows[] = {
      {"u32, expedited",
       CALL(link.node(5).read<uint32_t>(0x1018, 1, e...)),
       {{"S05101801", {reply("431810014E525400")}}},
       {},
       "5526094"},
      {"u32, size not indicated",
       CALL(link.node(5).read<uint32_t>(0x1018, 1, e...)),
       {{"S05101801", {reply("421810014E525400")}}},
       {},
       "5526094"},
      {"u16",
       CALL(link.node(5).read<uint16_t>(0x1017, 0, e...)),
       {{"S05101700", {reply("4B171000E8030000")}}},
       {},
       "1000"},
      {"i16, negative",
       CALL(link.node(5).read<int16_t>(0x6401, 1, e...)),
       {{"S05640101", {reply("4B01640118FC0000")}}},
       {},
       "-1000"},
      {"u8",
       CALL(link.node(5).read<uint8_t>(0x1001, 0, e...)),
       {{"S05100100", {reply("4F01100011000000")}}},
       {},
       "17"},
      {"i8",
       CALL(link.node(5).read<int8_t>(0x6000, 1, e...)),
       {{"S05600001", {reply("4F006001FF000000")}}},
       {},
       "-1"},
      {"i32",
       CALL(link.node(5).read<int32_t>(0x6425, 1, e...)),
       {{"S05642501", {reply("432564011027FFFF")}}},
       {},
       "-55536"},
      {"float",
       CALL(link.node(5).read<float>(0x2100, 0, e...)),
       {{"S05210000", {reply("430021000000C03F")}}},
       {},
       "1.5"},
      {"u64, two segments",
       CALL(link.node(5).read<uint64_t>(0x2101, 0, e...)),
       {{"S05210100", {">s0580001020304050607", ">s0581D08000000000000"}}},
       {},
       "578437695752307201"},
      {"double, two segments",
       CALL(link.node(5).read<double>(0x2102, 0, e...)),
       {{"S05210200", {">s05800000000000000F8", ">s0581D3F000000000000"}}},
       {},
       "1.5"},
      {"i64 read from four bytes",
       CALL(link.node(5).read<int64_t>(0x1018, 1, e...)),
       {{"S05101801", {reply("431810014E525400")}}},
       errc::wrong_size,
       "0"},
      {"u16 read from four bytes",
       CALL(link.node(5).read<uint16_t>(0x1018, 1, e...)),
       {{"S05101801", {reply("431810014E525400")}}},
       errc::wrong_size,
       "0"},
      {"u16 read from four bytes of no indicated size",
       CALL(link.node(5).read<uint16_t>(0x1017, 0, e...)),
       {{"S05101700", {reply("42171000E8030000")}}},
       errc::wrong_size,
       "0"},
      {"u32 read from two bytes",
       CALL(link.node(5).read<uint32_t>(0x1017, 0, e...)),
       {{"S05101700", {reply("4B171000E8030000")}}},
       errc::wrong_size,
       "0"},
      {"aborted",
       CALL(link.node(5).read<uint8_t>(0x2FFF, 0, e...)),
       {{"S052FFF00", {reply("80FF2F0000000206")}}},
       errc::sdo_abort,
       "0",
       0x06020000},
      {"answered after the resend",
       CALL(link.node(5).read<uint16_t>(0x1017, 0, e...)),
       {{"S05101700", {}}, {"S05101700", {reply("4B171000E8030000")}}},
       {},
       "1000"},
      {"unanswered twice",
       CALL(link.node(5).read<uint16_t>(0x1017, 0, e...)),
       {{"S05101700", {}}, {"S05101700", {}}},
       errc::timeout,
       "0"},
      {"node does not answer",
       CALL(link.node(5).read<uint16_t>(0x1017, 0, e...)),
       {{"S05101700", {"R05"}}},
       errc::module_node_not_answering,
       "0"},
  };
  run_rows(rows);
}

TEST(CppSdo, BytesStringsAndUploads) {
  // The second specifier should carry the toggle bit 0x10 but repeats 0. It does have the
  // last-segment bit, so the transfer ends and the fault shows in decoding, as unusable_reply.
  Strings toggle_repeated = {">s0580041424344454647", ">s0580148494A4B4C4D4E"};
  // Here the toggle alternates correctly, but no segment has the last-segment bit, so the call
  // goes on waiting for another one until its budget runs out.
  Strings no_last_segment = {">s0580041424344454647", ">s0581048494A4B4C4D4E"};
  // Segments are delivered with their specifier bytes, eight bytes each. 31 of them take 248 and
  // fit into 255, leaving 217 bytes of data; 32 would take 256. That gives result 3, which could
  // also be module error 03, so the library sends Egp to find out; an ordinary list answer shows
  // the link is configured and the result is a real data length error. For upload() an abort is a
  // result like any other, while read_bytes() and read_string() turn it into an error.
  const Row rows[] = {
      {"bytes, expedited",
       CALL(link.node(5).read_bytes(0x1018, 1, e...)),
       {{"S05101801", {reply("431810014E525400")}}},
       {},
       "4E 52 54 00"},
      {"bytes, one byte",
       CALL(link.node(5).read_bytes(0x1001, 0, e...)),
       {{"S05100100", {reply("4F01100011000000")}}},
       {},
       "11"},
      {"bytes, an abort",
       CALL(link.node(5).read_bytes(0x2000, 0, e...)),
       {{"S05200000", {reply("8000200001000106")}}},
       errc::sdo_abort,
       "",
       0x06010001},
      {"string, four segments",
       CALL(link.node(5).read_string(0x1008, 0, e...)),
       {{"S05100800", kDeviceName}},
       {},
       "\"Tarnix simulated I/O node\""},
      {"string padded with NULs",
       CALL(link.node(5).read_string(0x1009, 0, e...)),
       {{"S05100900", {reply("4309100041420000")}}},
       {},
       "\"AB\""},
      {"string, the segments' toggle repeated",
       CALL(link.node(5).read_string(0x1008, 0, e...)),
       {{"S05100800", toggle_repeated}},
       errc::unusable_reply,
       "\"\""},
      {"bytes, segments without the last-segment bit",
       CALL(link.node(5).read_bytes(0x1008, 0, e...)),
       {{"S05100800", no_last_segment}},
       errc::timeout,
       ""},
      {"bytes, only the initiate frame",
       CALL(link.node(5).read_bytes(0x1008, 0, e...)),
       {{"S05100800", {reply("4108100019000000")}}},
       errc::unusable_reply,
       ""},
      {"bytes, a download confirmation answers no read: sent again, no answer",
       CALL(link.node(5).read_bytes(0x1008, 0, e...)),
       {{"S05100800", {reply("6008100000000000")}}, {"S05100800", {}}},
       errc::timeout,
       ""},
      {"bytes, 31 full segments: 217",
       CALL(link.node(5).read_bytes(0x2200, 0, e...).size()),
       {{"S05220000", {}}},
       {},
       "217",
       std::nullopt,
       {},
       full_segments(31)},
      {"bytes, 32 segments are more than 255; the probe finds the link configured",
       CALL(link.node(5).read_bytes(0x2200, 0, e...)),
       {{"S05220000", {}}, {"Egp", {"^20000"}}},
       errc::data_length,
       "",
       std::nullopt,
       {},
       full_segments(32)},
      {"upload of an abort is no error",
       CALL(link.node(5).upload(0x2FFF, 0, e...)),
       {{"S052FFF00", {reply("80FF2F0000000206")}}},
       {},
       "abort 06020000"},
      {"upload of segments that stop before the last one: cut short",
       CALL(link.node(5).upload(0x1008, 0, e...)),
       {{"S05100800", no_last_segment}},
       errc::timeout,
       "unexpected "},
      {"upload, unanswered twice",
       CALL(link.node(5).upload(0x1008, 0, e...)),
       {{"S05100800", {}}, {"S05100800", {}}},
       errc::timeout,
       "unexpected "},
  };
  run_rows(rows);
}

TEST(CppSdo, DownloadsAndAborts) {
  // 43 bytes, 2B in the command, is the longest download accepted. With 44 the call fails with
  // errc::parameter before anything is sent.
  const Bytes forty_three(43, 0xAB);
  const Bytes forty_four(44, 0xAB);
  std::string digits;
  // Two hex digits for each of the 43 bytes, to follow the length and the letter d in the expected
  // command.
  for (int k = 0; k < 43; ++k)
    digits += "AB";
  // Values go out low byte first: 1000 is E803 and -10000, which is 0xFFFFD8F0, is F0D8FFFF. A
  // confirmation counts only when both index and sub-index match, so the one for 0x1017:01 is
  // skipped and the wait goes on to 0x1017:00. An unanswered download is not sent a second time,
  // unlike a read. An empty download is legal and is sent with length 00.
  const Row rows[] = {
      {"u16",
       CALL(link.node(5).write<uint16_t>(0x1017, 0, 1000, e...)),
       {{"s0510170002dE803", {confirmation("171000")}}},
       {},
       ""},
      {"i32, negative",
       CALL(link.node(5).write<int32_t>(0x6424, 1, -10000, e...)),
       {{"s0564240104dF0D8FFFF", {confirmation("246401")}}},
       {},
       ""},
      {"float",
       CALL(link.node(5).write<float>(0x2100, 0, 1.5f, e...)),
       {{"s0521000004d0000C03F", {confirmation("002100")}}},
       {},
       ""},
      {"u64",
       CALL(link.node(5).write<uint64_t>(0x2101, 0, 0x0807060504030201u, e...)),
       {{"s0521010008d0102030405060708", {confirmation("012100")}}},
       {},
       ""},
      {"refused by the node",
       CALL(link.node(5).write<uint8_t>(0x1001, 0, 1, e...)),
       {{"s0510010001d01", {reply("8001100002000106")}}},
       errc::sdo_abort,
       "",
       0x06010002},
      {"43 bytes",
       CALL(link.node(5).write_bytes(0x2200, 0, forty_three, e...)),
       {{"s052200002Bd" + digits, {confirmation("002200")}}},
       {},
       ""},
      {"44 bytes, nothing sent",
       CALL(link.node(5).write_bytes(0x2200, 0, forty_four, e...)),
       {},
       errc::parameter,
       ""},
      {"no bytes",
       CALL(link.node(5).write_bytes(0x2200, 0, {}, e...)),
       {{"s0522000000d", {confirmation("002200")}}},
       {},
       ""},
      {"another entry's confirmation first",
       CALL(link.node(5).write<uint16_t>(0x1017, 0, 1000, e...)),
       {{"s0510170002dE803", {confirmation("171001"), confirmation("171000")}}},
       {},
       ""},
      {"unanswered",
       CALL(link.node(5).write<uint16_t>(0x1017, 0, 1000, e...)),
       {{"s0510170002dE803", {}}},
       errc::timeout,
       ""},
      {"node not in the node list",
       CALL(link.node(5).write<uint16_t>(0x1017, 0, 1000, e...)),
       {{"s0510170002dE803", {"R04"}}},
       errc::module_node_not_in_list,
       ""},
      {"abort the transfer",
       CALL(link.node(5).abort_sdo(0x1018, 1, e...)),
       {{"O05101801", {">"}}},
       {},
       ""},
      {"abort the transfer, unanswered",
       CALL(link.node(5).abort_sdo(0x1018, 1, e...)),
       {{"O05101801", {}}},
       errc::timeout,
       ""},
  };
  run_rows(rows);
}

TEST(CppPdo, ServicesAndRemoteRequests) {
  const Bytes one = {0x3C};
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  // One byte more than a CAN frame can carry. This length and the length 0 are both refused with
  // data_length before a command goes out.
  const Bytes nine(9, 0);
  // A mapping entry holds index, sub-index and length in bits, so 0x60000108 means 0x6000:01 with
  // 8 bits and is sent low byte first as 08010060. An abort during installation has its own code,
  // pdo_abort, and is thrown as a plain Error without an abort code. Removing with 0 leaves the
  // entry number off the command, while 2 is appended as a digit. A reserved transmission type is
  // not checked locally: it is sent, and the module refuses it.
  const Row rows[] = {
      {"install a transmit PDO",
       CALL(link.node(5).install_pdo(0x181, PdoDirection::transmit, 1, 0x60000108, e...)),
       {{"D05181t108010060", {confirmation("011801")}}},
       {},
       ""},
      {"install a receive PDO as the node maps it",
       CALL(link.node(5).install_pdo(0x205, PdoDirection::receive, 0, 0, e...)),
       {{"D05205r000000000", {confirmation("011401")}}},
       {},
       ""},
      {"install, refused by the node",
       CALL(link.node(5).install_pdo(0x181, PdoDirection::transmit, 1, 0x60000108, e...)),
       {{"D05181t108010060", {reply("8000180141000406")}}},
       errc::pdo_abort,
       ""},
      {"install, unconfirmed",
       CALL(link.node(5).install_pdo(0x181, PdoDirection::transmit, 1, 0x60000108, e...)),
       {{"D05181t108010060", {}}},
       errc::timeout,
       ""},
      {"install, no PDO free",
       CALL(link.node(5).install_pdo(0x181, PdoDirection::transmit, 1, 0x60000108, e...)),
       {{"D05181t108010060", {"R06"}}},
       errc::module_list_full,
       ""},
      {"remove",
       CALL(link.node(5).remove_pdo(0x181, PdoDirection::transmit, 0, e...)),
       {{"K05181t", {">"}}},
       {},
       ""},
      {"remove, keeping entry 1",
       CALL(link.node(5).remove_pdo(0x205, PdoDirection::receive, 2, e...)),
       {{"K05205r2", {">"}}},
       {},
       ""},
      {"remove, not installed",
       CALL(link.node(5).remove_pdo(0x181, PdoDirection::transmit, 0, e...)),
       {{"K05181t", {"R07"}}},
       errc::module_entry_not_found,
       ""},
      {"forward as events",
       CALL(link.node(5).set_pdo_response(0x181, true, e...)),
       {{"N0518110000", {">"}}},
       {},
       ""},
      {"do not forward",
       CALL(link.node(5).set_pdo_response(0x181, false, e...)),
       {{"N0518100000", {">"}}},
       {},
       ""},
      {"transmission type",
       CALL(link.node(5).set_pdo_tx_type(0x181, 1, e...)),
       {{"T0518101", {">"}}},
       {},
       ""},
      {"transmission type, reserved",
       CALL(link.node(5).set_pdo_tx_type(0x181, 241, e...)),
       {{"T05181F1", {"R02"}}},
       errc::module_malformed_command,
       ""},
      {"write one byte", CALL(link.write_pdo(0x205, 0, one, e...)), {{"p205013C", {">"}}}, {}, ""},
      {"write eight bytes",
       CALL(link.write_pdo(0x305, 0, eight, e...)),
       {{"p305080102030405060708", {">"}}},
       {},
       ""},
      {"write nine bytes, nothing sent",
       CALL(link.write_pdo(0x305, 0, nine, e...)),
       {},
       errc::data_length,
       ""},
      {"write no bytes, nothing sent",
       CALL(link.write_pdo(0x305, 0, {}, e...)),
       {},
       errc::data_length,
       ""},
      {"remote request", CALL(link.remote_pdo(0x185, e...)), {{"P185", {">P1851A5"}}}, {}, "A5"},
      {"remote request, another PDO first",
       CALL(link.remote_pdo(0x285, e...)),
       {{"P285", {">P1851A5", ">P285418FC3017"}}},
       {},
       "18 FC 30 17"},
      {"remote request, no data",
       CALL(link.remote_pdo(0x185, e...)),
       {{"P185", {">P1850"}}},
       {},
       ""},
      {"remote request, nobody answers",
       CALL(link.remote_pdo(0x185, e...)),
       {{"P185", {"R05"}}},
       errc::module_node_not_answering,
       ""},
  };
  run_rows(rows);
}

TEST(CppProfile, InputsOutputsAndIdentifiers) {
  // Channels count from 0 and sub-indexes from 1, so input 1 is read from 0x6401:02. A refused
  // input read is io_abort but a refused output write is sdo_abort, and neither throws an
  // SdoAbort, so these rows name no abort code. Setting the SYNC identifier writes it and reads it
  // back. The EMCY identifier takes three steps: a write with bit 31 set (85000080 is 0x80000085),
  // a write without it, and a read back; a refusal of the first write ends the sequence there.
  const Row rows[] = {
      {"digital input",
       CALL(link.node(5).read_di(0, e...)),
       {{"S05600001", {reply("4F006001A5000000")}}},
       {},
       "165"},
      {"digital input refused",
       CALL(link.node(5).read_di(0, e...)),
       {{"S05600001", {reply("8000600111000906")}}},
       errc::io_abort,
       "0"},
      {"digital input without its byte; the probe finds the link configured",
       CALL(link.node(5).read_di(0, e...)),
       {{"S05600001", {reply("4F006001")}}, {"Egp", {"^20000"}}},
       errc::data_length,
       "0"},
      {"analogue input",
       CALL(link.node(5).read_ai(1, e...)),
       {{"S05640102", {reply("4B01640218FC0000")}}},
       {},
       "-1000"},
      {"analogue input, unanswered twice",
       CALL(link.node(5).read_ai(1, e...)),
       {{"S05640102", {}}, {"S05640102", {}}},
       errc::timeout,
       "0"},
      {"digital output",
       CALL(link.node(5).write_do(0, 0x55, e...)),
       {{"s0562000101d55", {confirmation("006201")}}},
       {},
       ""},
      {"digital output refused: no abort code",
       CALL(link.node(5).write_do(0, 0x55, e...)),
       {{"s0562000101d55", {reply("8000620102000106")}}},
       errc::sdo_abort,
       ""},
      {"analogue output",
       CALL(link.node(5).write_ao(1, -1000, e...)),
       {{"s0564110202d18FC", {confirmation("116402")}}},
       {},
       ""},
      {"SYNC COB-ID",
       CALL(link.node(5).set_sync_cob_id(0x80, e...)),
       {{"s0510050004d80000000", {confirmation("051000")}},
        {"S05100500", {reply("4305100080000000")}}},
       {},
       ""},
      {"EMCY COB-ID",
       CALL(link.node(5).set_emcy_cob_id(0x85, e...)),
       {{"s0510140004d85000080", {confirmation("141000")}},
        {"s0510140004d85000000", {confirmation("141000")}},
        {"S05101400", {reply("4314100085000000")}}},
       {},
       ""},
      {"EMCY COB-ID refused at the first write",
       CALL(link.node(5).set_emcy_cob_id(0x85, e...)),
       {{"s0510140004d85000080", {reply("8014100030000906")}}},
       errc::sdo_abort,
       ""},
  };
  run_rows(rows);
}

/// A list message: "^", the type digit, four length digits, the raw payload of digit values.
std::string list_line(char type, const Bytes &payload) {
  // The payload holds digit values as raw bytes, not characters, so 5 is the byte 0x05 and a zero
  // digit is a NUL. The string is therefore built from a range, which keeps NULs. The length
  // counts payload bytes in hex: 16 entries of six bytes are 96, written 0060.
  return std::string{'^', type} + hex(static_cast<unsigned>(payload.size()), 4) +
         std::string(payload.begin(), payload.end());
}

/// `count` copies of one entry's payload.
Bytes repeated(const Bytes &entry, std::size_t count) {
  Bytes payload;
  for (std::size_t k = 0; k < count; ++k)
    payload.insert(payload.end(), entry.begin(), entry.end());
  return payload;
}

TEST(CppPollingLists, EditsReadersAndEeprom) {
  // Four index digits and two sub-index digits, one byte each: 6, 0, 0, 0, 0, 1 reads as 6000:01.
  const Bytes entry_6000_01 = {6, 0, 0, 0, 0, 1};
  const Bytes entry_100d_00 = {1, 0, 0, 0xD, 0, 0};
  // FFFF:FF is the one entry whose meaning depends on its place: between other entries it is
  // listed, but as the last one it is taken for the end of the list.
  const Bytes entry_ffff_ff = {0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
  auto concatenated = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts)
      all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // The expected text for a full SDO list of 16 entries, separated by single blanks. The next
  // string does the same for the 33 entries of a full PDO list.
  std::string sixteen_entries;
  for (int k = 0; k < 16; ++k)
    sixteen_entries += (k == 0 ? "" : " ") + std::string("6000:01");
  std::string thirty_three;
  for (int k = 0; k < 33; ++k)
    thirty_three += (k == 0 ? "" : " ") + std::string("185");
  // Periods go out as four hex digits: 100 is 0064 and 1000 is 03E8, each followed by one more
  // digit for the last argument. A PDO entry takes three payload bytes, 1, 8, 5 for 185, and
  // COB-ID FFF is kept even at the end of its list. A COB-ID entry takes four, the kind first, so
  // 3, 0, 8, 5 is an emergency identifier 085.
  const Row rows[] = {
      {"add an SDO entry",
       CALL(link.node(5).add_sdo_polling(0x6000, 1, 100, 1, e...)),
       {{"Es0560000100641", {">"}}},
       {},
       ""},
      {"add an SDO entry, list full",
       CALL(link.node(5).add_sdo_polling(0x6000, 1, 100, 1, e...)),
       {{"Es0560000100641", {"R06"}}},
       errc::module_list_full,
       ""},
      {"delete an SDO entry",
       CALL(link.node(5).remove_sdo_polling(0x6000, 1, e...)),
       {{"ES05600001", {">"}}},
       {},
       ""},
      {"SDO list",
       CALL(link.node(5).sdo_polling_list(e...)),
       {{"Egs05", {list_line('1', concatenated({entry_100d_00, entry_6000_01}))}}},
       {},
       "100D:00 6000:01"},
      {"SDO list, empty",
       CALL(link.node(5).sdo_polling_list(e...)),
       {{"Egs05", {list_line('1', {})}}},
       {},
       ""},
      {"SDO list, all 16",
       CALL(link.node(5).sdo_polling_list(e...)),
       {{"Egs05", {list_line('1', repeated(entry_6000_01, 16))}}},
       {},
       sixteen_entries},
      {"SDO list, FFFF:FF between entries",
       CALL(link.node(5).sdo_polling_list(e...)),
       {{"Egs05", {list_line('1', concatenated({entry_6000_01, entry_ffff_ff, entry_100d_00}))}}},
       {},
       "6000:01 FFFF:FF 100D:00"},
      {"SDO list, a last entry FFFF:FF reads as none",
       CALL(link.node(5).sdo_polling_list(e...)),
       {{"Egs05", {list_line('1', concatenated({entry_6000_01, entry_ffff_ff}))}}},
       {},
       "6000:01"},
      {"SDO list, unanswered",
       CALL(link.node(5).sdo_polling_list(e...)),
       {{"Egs05", {}}},
       errc::timeout,
       ""},
      {"add a PDO entry",
       CALL(link.add_pdo_polling(0x185, 1000, 0, e...)),
       {{"Ep18503E80", {">"}}},
       {},
       ""},
      {"delete a PDO entry",
       CALL(link.remove_pdo_polling(0x185, e...)),
       {{"EP185", {">"}}},
       {},
       ""},
      {"delete a PDO entry, not found",
       CALL(link.remove_pdo_polling(0x185, e...)),
       {{"EP185", {"R07"}}},
       errc::module_entry_not_found,
       ""},
      {"PDO list",
       CALL(link.pdo_polling_list(e...)),
       {{"Egp", {list_line('2', {1, 8, 5, 2, 0, 5})}}},
       {},
       "185 205"},
      {"PDO list, all 33",
       CALL(link.pdo_polling_list(e...)),
       {{"Egp", {list_line('2', repeated({1, 8, 5}, 33))}}},
       {},
       thirty_three},
      {"PDO list, COB-ID FFF",
       CALL(link.pdo_polling_list(e...)),
       {{"Egp", {list_line('2', {0xF, 0xF, 0xF})}}},
       {},
       "FFF"},
      {"COB-ID list of all",
       CALL(link.cob_id_list(0, e...)),
       {{"Egc00", {list_line('3', {0, 1, 8, 5, 1, 2, 0, 5, 2, 0, 8, 0, 3, 0, 8, 5})}}},
       {},
       "0:185 1:205 2:080 3:085"},
      {"COB-ID list of a node",
       CALL(link.cob_id_list(5, e...)),
       {{"Egc05", {list_line('3', {3, 0, 8, 5})}}},
       {},
       "3:085"},
      {"COB-ID list, unanswered",
       CALL(link.cob_id_list(0, e...)),
       {{"Egc00", {}}},
       errc::timeout,
       ""},
      {"save", CALL(link.save_polling_lists(e...)), {{"EW", {">"}}}, {}, ""},
      {"load", CALL(link.load_polling_lists(e...)), {{"ER", {">"}}}, {}, ""},
      {"load, nothing saved",
       CALL(link.load_polling_lists(e...)),
       {{"ER", {"R08"}}},
       errc::module_eeprom_error,
       ""},
  };
  run_rows(rows);
}

TEST(CppEvents, EveryKindToldByTheOutputs) {
  // No row has a script, so taking an event must send nothing. Numbers in event lines are hex: 2D
  // is 45 and 31 is 49. The rows with 0, 45 and 49 show that a module event is not mistaken for
  // the result code of the same value. An emergency code comes low byte first, 3081 for 0x8130;
  // when the frame stops after two bytes, the register reads 00. The COB-ID 585 of the SDO frame
  // is 0x580 plus node 5, since the line itself holds only the node.
  const Row rows[] = {
      {"none waiting", CALL(link.next_event(e...)), {}, {}, "none"},
      {"PDO", CALL(link.next_event(e...)), {}, {}, "PDO 181 01 02", std::nullopt, {"<P18120102"}},
      {"PDO without data",
       CALL(link.next_event(e...)),
       {},
       {},
       "PDO 181",
       std::nullopt,
       {"<P1810"}},
      {"SDO frame",
       CALL(link.next_event(e...)),
       {},
       {},
       "SDO node 5 585 4F 00 60 01 A5 00 00 00",
       std::nullopt,
       {"<i0584F006001A5000000"}},
      {"emergency",
       CALL(link.next_event(e...)),
       {},
       {},
       "EMCY node 5 085 code 8130 register 11 01 02 03 04 05",
       std::nullopt,
       {"<EM0508583081110102030405"}},
      {"emergency of two bytes",
       CALL(link.next_event(e...)),
       {},
       {},
       "EMCY node 5 085 code 8130 register 00",
       std::nullopt,
       {"<EM0508523081"}},
      {"module event",
       CALL(link.next_event(e...)),
       {},
       {},
       "module event 1 node 5",
       std::nullopt,
       {"<R01_05"}},
      {"module event 0, the value of RES_OK",
       CALL(link.next_event(e...)),
       {},
       {},
       "module event 0 node 5",
       std::nullopt,
       {"<R00_05"}},
      {"module event 45, the value of RES_EMCY_MESSAGE",
       CALL(link.next_event(e...)),
       {},
       {},
       "module event 45 node 5",
       std::nullopt,
       {"<R2D_05"}},
      {"module event 49, the value of RES_NO_MESSAGE",
       CALL(link.next_event(e...)),
       {},
       {},
       "module event 49 node 0",
       std::nullopt,
       {"<R31_00"}},
  };
  run_rows(rows);
}

TEST(CppEvents, DrainedOldestFirstUntilNoneWaits) {
  ScriptedModule module;
  module.answer("C05", {">"});
  module.answer("Q00", {">"});
  Link link{5};
  // Three kinds of event are mixed so that the order of arrival has to hold across kinds. The
  // emergency has length 0, and its code and register are expected to read as zero.
  for (const char *line : {"<R02_05", "<P18120102", "<EM050850"})
    ScriptedModule::deliver(line);
  Strings taken;
  // The loop ends on an empty optional, which is how next_event() says that nothing waits; it is
  // not an error and does not throw.
  while (const std::optional<Event> event = link.next_event())
    taken.push_back(shown(*event));
  EXPECT_EQ(taken, (Strings{"module event 2 node 5", "PDO 181 01 02",
                            "EMCY node 5 085 code 0000 register 00"}));
  EXPECT_EQ(module.sent(), Strings{"C05"});
}

// An error line 00 ends these waits with RES_OK and nothing written, or is passed over until
// the budget runs out; either way no value may come out, and only the call's command is sent.
/// The commands sent equal `expected`, but for list reads the library may send by itself
/// before a command that follows a time-out or an error line.
::testing::AssertionResult sent_in_order(const Strings &sent, const Strings &expected) {
  // These are the list reads that may turn up on their own: the PDO polling list, the COB-ID list
  // of all nodes and the SDO polling list of node 1.
  const auto barrier = [](const std::string &command) {
    return command == "Egp" || command == "Egc00" || command == "Egs01";
  };
  std::size_t at = 0;
  for (const std::string &command : sent) {
    // The expected command is tried first, so an Egp that a test asks for is counted and not
    // dismissed as an extra. With C05, A05, C05 expected, the traffic C05, A05, Egp, C05 passes,
    // while a second A05 in it would fail.
    if (at < expected.size() && command == expected[at])
      ++at;
    else if (!barrier(command))
      return ::testing::AssertionFailure() << "unexpected command " << command;
  }
  // Reaching the end of the traffic is not enough: the first expected command that never came is
  // named.
  if (at < expected.size()) return ::testing::AssertionFailure() << "never sent: " << expected[at];
  return ::testing::AssertionSuccess();
}

/// A module that reset: a call answered 03 (or a read's 3 that a probe shows to be the module's
/// 03) has the link configured again at once, with the configure's index; the call fails with
/// module error 03 and says so, and the next call works.
TEST(CppModuleReset, ACallAnswered03ConfiguresTheLinkAgain) {
  struct ResetRow {
    const char *name;
    std::function<std::string(Link &, std::error_code *)> call;
    /// The call meeting the reset, then the same call again; the reconfigure's answer between.
    std::vector<Exchange> script;
    std::string what;     ///< what() of the call that met the reset ends with this
    std::string outputs;  ///< what the call gives the second time
  };
  // The rows put the description of their call in front of this text. The code stays module error
  // 03 although the link works again, because the call itself was not carried out and the caller
  // must repeat it.
  const std::string reset_met =
      ": the module was reset: link configured again: module error 03: link not configured";
  // Where result 3 can only be the module's, the reconfigure follows at once. For SDO reads and
  // profile inputs, 3 may also mean RES_DATA_LENGTH, so their scripts hold an Egp that is answered
  // 03 as well before C05 is sent.
  const ResetRow rows[] = {
      {"add",
       CALL(link.node(5).add(e...)),
       {{"A05", {"R03"}}, {"C05", {">"}}, {"A05", {">"}}},
       "node 5: add" + reset_met,
       ""},
      {"state",
       CALL(link.node(5).state(e...)),
       {{"M05", {"R03"}}, {"C05", {">"}}, {"M05", {">M0505"}}},
       "node 5: state" + reset_met,
       "state 05"},
      {"download",
       CALL(link.node(5).write<uint16_t>(0x1017, 0, 1000, e...)),
       {{"s0510170002dE803", {"R03"}},
        {"C05", {">"}},
        {"s0510170002dE803", {confirmation("171000")}}},
       "node 5: write 0x1017:00" + reset_met,
       ""},
      {"remote PDO",
       CALL(link.remote_pdo(0x185, e...)),
       {{"P185", {"R03"}}, {"C05", {">"}}, {"P185", {">P1851A5"}}},
       "remote PDO 0x185" + reset_met,
       "A5"},
      {"PDO polling list: its 3 is the module's, no probe",
       CALL(link.pdo_polling_list(e...)),
       {{"Egp", {"R03"}}, {"C05", {">"}}, {"Egp", {list_line('2', {1, 8, 5})}}},
       "PDO polling list" + reset_met,
       "185"},
      {"SYNC production",
       CALL(link.produce_sync(0x80, 100, e...)),
       {{"Y0800064", {"R03"}}, {"C05", {">"}}, {"Y0800064", {">"}}},
       "SYNC 0x080" + reset_met,
       ""},
      {"SDO read: its 3 may be RES_DATA_LENGTH, the probe answered 03 too",
       CALL(link.node(5).read<uint16_t>(0x1017, 0, e...)),
       {{"S05101700", {"R03"}},
        {"Egp", {"R03"}},
        {"C05", {">"}},
        {"S05101700", {reply("4B171000E8030000")}}},
       "node 5: read 0x1017:00 as 2 bytes" + reset_met,
       "1000"},
      {"analogue input, the probe answered 03 too",
       CALL(link.node(5).read_ai(0, e...)),
       {{"S05640101", {"R03"}},
        {"Egp", {"R03"}},
        {"C05", {">"}},
        {"S05640101", {reply("4B01640118FC0000")}}},
       "node 5: read AI 0" + reset_met,
       "-1000"},
  };
  for (const ResetRow &row : rows) {
    for (const bool throwing : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (throwing ? ", throwing" : ", with error_code"));
      ScriptedModule module;
      module.answer("C05", {">"});
      for (const Exchange &exchange : row.script)
        module.answer(exchange.command, exchange.lines);
      // The library may read these lists by itself after an error line. Empty lists, of type 3 for
      // COB-IDs and type 1 for SDO polling, let such reads succeed; without an answer they would
      // time out and disturb the sequence.
      for (const char *barrier : {"Egc00", "Egs01"})
        module.answer(barrier, {list_line(barrier[2] == 'c' ? '3' : '1', {})});
      Link link{5};
      // Read after the link is made, and compared as a difference, because the counter is not
      // reset between rows.
      const uint64_t before = module_resets();
      std::error_code error;
      std::string what;
      ModuleReset met = ModuleReset::none;
      if (throwing) {
        try {
          row.call(link, nullptr);
        } catch (const Error &e) {
          error = e.code();
          what = e.what();
          met = e.module_reset();
        }
        EXPECT_TRUE(what.ends_with(row.what)) << what;
        // Only the exception carries the reset information and the message, so they are checked in
        // the throwing form alone. The code and the counter are checked for both forms below.
        EXPECT_EQ(met, ModuleReset::reconfigured);
      } else {
        row.call(link, &error);
      }
      EXPECT_EQ(error, errc::module_link_not_configured) << error.message();
      EXPECT_EQ(module_resets(), before + 1);
      Strings expected{"C05"};
      for (const Exchange &exchange : row.script)
        expected.push_back(exchange.command);
      // The script ends with the repeated call, which has not been made yet. Its command is taken
      // off here and put back once the second call has run.
      expected.pop_back();  // the call again, below
      EXPECT_TRUE(sent_in_order(module.sent(), expected));

      // Starts with an unrelated error, so the check below also proves that a successful call
      // clears it.
      std::error_code again = make_error_code(errc::unusable_reply);
      EXPECT_EQ(row.call(link, &again), row.outputs);
      EXPECT_FALSE(again) << again.message();
      expected.push_back(row.script.back().command);
      EXPECT_TRUE(sent_in_order(module.sent(), expected));
      EXPECT_EQ(module_resets(), before + 1) << "the call that works counts nothing";
    }
  }
}

/// A read's 3 that the probe shows to be no 03: a real RES_DATA_LENGTH, nothing configured.
TEST(CppModuleReset, AReadsRealDataLengthIsNoReset) {
  ScriptedModule module;
  module.answer("C05", {">"});
  Link link{5};
  // The command itself gets no answer; the 32 segments arrive one by one during the pauses of the
  // wait. Their 256 bytes exceed the 255 allowed and produce the result 3.
  module.answer("S05220000", {});
  // An ordinary list in answer to the probe means the module still has its configuration. The 3
  // therefore stays a data length error, and C05 must not be sent again.
  module.answer("Egp", {list_line('2', {1, 8, 5})});
  for (const auto &[pause, line] : full_segments(32))
    module.deliver_at_pause(module.pauses() + pause, line);
  const uint64_t before = module_resets();
  std::error_code error;
  std::string what;
  try {
    link.node(5).read_bytes(0x2200, 0);
  } catch (const Error &e) {
    error = e.code();
    what = e.what();
    EXPECT_EQ(e.module_reset(), ModuleReset::none);
  }
  EXPECT_EQ(error, errc::data_length) << error.message();
  // The whole message is compared, to show that nothing about a reset has been put into it.
  EXPECT_EQ(what, "node 5: read 0x2200:00: " + error.message());
  EXPECT_EQ(module_resets(), before);
  EXPECT_TRUE(sent_in_order(module.sent(), {"C05", "S05220000", "Egp"}));
  EXPECT_EQ(std::count(module.sent().begin(), module.sent().end(), "C05"), 1);
}

/// The module's own boot-up (event 02 of node 00), taken by next_event(): handed on, and when
/// the probe finds the link not configured it is configured again. A boot-up that comes after
/// the 03 of the same reset finds the link configured: one reset, one reconfigure.
TEST(CppModuleReset, TheModulesBootUpConfiguresTheLinkAgainOnce) {
  {
    SCOPED_TRACE("boot-up, then the probe answered 03");
    ScriptedModule module;
    module.answer("C05", {">"});
    Link link{5};
    // Taking the boot-up event makes next_event() send this probe. The answer 03 shows that the
    // configuration is lost, so the second C05 follows before the event is handed to the caller.
    module.answer("Egp", {"R03"});
    module.answer("C05", {">"});
    module.answer("A05", {">"});
    ScriptedModule::deliver("<R02_00");
    const uint64_t before = module_resets();
    EXPECT_EQ(shown(link.next_event()), "module event 2 node 0");
    EXPECT_EQ(module_resets(), before + 1);
    EXPECT_TRUE(sent_in_order(module.sent(), {"C05", "Egp", "C05"}));
    // An ordinary command after the recovery shows that the link works, and the empty queue next
    // shows that the boot-up was delivered only once.
    link.node(5).add();
    EXPECT_EQ(shown(link.next_event()), "none");
    EXPECT_TRUE(sent_in_order(module.sent(), {"C05", "Egp", "C05", "A05"}));
    EXPECT_EQ(module_resets(), before + 1);
  }
  {
    SCOPED_TRACE("03 first, then the boot-up of the same reset");
    ScriptedModule module;
    module.answer("C05", {">"});
    Link link{5};
    module.answer("A05", {"R03"});
    module.answer("C05", {">"});
    // By the time the boot-up is taken, the failed add() has already configured the link again.
    // The probe gets a list, not 03, so next_event() leaves the link as it is.
    module.answer("Egp", {list_line('2', {})});
    const uint64_t before = module_resets();
    std::error_code error;
    link.node(5).add(error);
    EXPECT_EQ(error, errc::module_link_not_configured);
    EXPECT_EQ(module_resets(), before + 1);
    ScriptedModule::deliver("<R02_00");
    EXPECT_EQ(shown(link.next_event()), "module event 2 node 0");
    EXPECT_EQ(module_resets(), before + 1) << "configured again twice for one reset";
    EXPECT_TRUE(sent_in_order(module.sent(), {"C05", "A05", "C05", "Egp"}));
    EXPECT_EQ(std::count(module.sent().begin(), module.sent().end(), "C05"), 2);
  }
  {
    SCOPED_TRACE("a node's boot-up is no module reset");
    ScriptedModule module;
    module.answer("C05", {">"});
    Link link{5};
    // The same event number 02 with a node other than 00. Only the node part separates a node that
    // started from a module that did, and no probe is sent for it.
    ScriptedModule::deliver("<R02_05");
    const uint64_t before = module_resets();
    EXPECT_EQ(shown(link.next_event()), "module event 2 node 5");
    EXPECT_EQ(module.sent(), (Strings{"C05"}));
    EXPECT_EQ(module_resets(), before);
  }
}

/// When the reconfigure fails the call says the module is not configured; nothing is counted,
/// and the next call that meets 03 tries again.
TEST(CppModuleReset, AFailedReconfigureIsTriedAgainByTheNextCall) {
  ScriptedModule module;
  module.answer("C05", {">"});
  Link link{5};
  // Answers to the same command are used up in the order they are registered. A05 gets 03, 03 and
  // then success; C05 gets success for the constructor, a refusal for the first recovery and
  // success for the second.
  module.answer("A05", {"R03"});
  module.answer("C05", {"R02"});
  module.answer("A05", {"R03"});
  module.answer("C05", {">"});
  module.answer("A05", {">"});
  // The third character of the command picks the matching list type: c gives 3, s gives 1, and p
  // gives 2. Egp is included here because the script itself does not answer it.
  for (const char *barrier : {"Egc00", "Egs01", "Egp"})
    module.answer(barrier, {list_line(barrier[2] == 'c'   ? '3'
                                      : barrier[2] == 's' ? '1'
                                                          : '2',
                                      {})});
  const uint64_t before = module_resets();
  std::string what;
  ModuleReset met = ModuleReset::none;
  try {
    link.node(5).add();
  } catch (const Error &e) {
    EXPECT_EQ(e.code(), errc::module_link_not_configured);
    what = e.what();
    met = e.module_reset();
  }
  EXPECT_EQ(met, ModuleReset::not_reconfigured);
  // The message tells of the failed recovery, but the code is still the 03 the call met; the 02
  // with which the reconfigure was refused does not appear.
  EXPECT_EQ(what,
            "node 5: add: the module is not configured: configuring the link again failed: module "
            "error 03: link not configured");
  EXPECT_EQ(module_resets(), before);
  std::error_code error;
  link.node(5).add(error);
  EXPECT_EQ(error, errc::module_link_not_configured);
  EXPECT_EQ(module_resets(), before + 1);
  link.node(5).add(error);
  EXPECT_FALSE(error) << error.message();
  // Each add() sends its command once. The first two are each followed by one attempt to
  // configure, and the third needs none.
  EXPECT_TRUE(sent_in_order(module.sent(), {"C05", "A05", "C05", "A05", "C05", "A05"}));
}

TEST(CppNothingDelivered, ErrorLine00GivesNoValue) {
  struct NothingRow {
    const char *name;
    std::function<std::string(Link &, std::error_code *)> call;
    std::string command;
    Strings lines;
    std::string outputs;
  };
  const NothingRow rows[] = {
      {"state", CALL(link.node(5).state(e...)), "M05", {"R00"}, "state 00"},
      {"typed read", CALL(link.node(5).read<uint32_t>(0x1018, 1, e...)), "S05101801", {"R00"}, "0"},
      {"upload", CALL(link.node(5).upload(0x1018, 1, e...)), "S05101801", {"R00"}, "unexpected "},
      {"download after another entry's confirmation",
       CALL(link.node(5).write<uint16_t>(0x1017, 0, 1000, e...)),
       "s0510170002dE803",
       {confirmation("171001"), "R00"},
       ""},
      {"remote PDO", CALL(link.remote_pdo(0x185, e...)), "P185", {"R00"}, ""},
  };
  for (const NothingRow &row : rows) {
    for (const bool throwing : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (throwing ? ", throwing" : ", with error_code"));
      ScriptedModule module;
      module.answer("C05", {">"});
      module.answer("Q00", {">"});
      Link link{5};
      // The lines are registered for one sending only. If the library passes over the 00 and sends
      // a read again, the second command stays unanswered and ends in a time-out.
      module.answer(row.command, row.lines);
      std::error_code error;
      std::string outputs;
      if (throwing) {
        try {
          outputs = row.call(link, nullptr);
          ADD_FAILURE() << "no Error thrown; outputs " << outputs;
        } catch (const Error &e) {
          error = e.code();
        }
      } else {
        outputs = row.call(link, &error);
        EXPECT_EQ(outputs, row.outputs);
      }
      // Both outcomes are accepted, since it depends on the wait whether the 00 ends it or is
      // skipped. What matters is that the call does not report success.
      EXPECT_TRUE(error == errc::nothing_delivered || error == errc::timeout) << error.message();
      ASSERT_GE(module.sent().size(), 2u);
      EXPECT_EQ(module.sent()[0], "C05");
      // Resends of the same command are allowed, but any other command, such as a probe, is not.
      for (std::size_t k = 1; k < module.sent().size(); ++k)
        EXPECT_EQ(module.sent()[k], row.command);
    }
  }
}

TEST(CppErrors, OneCategoryNamesLibraryCodesModuleNumbersAndItsOwn) {
  struct CodeRow {
    std::error_code code;
    int value;
    const char *message;
  };
  // One category holds three ranges: result codes keep their own value, module errors are moved up
  // by 1000, and the interface's own codes start at 2000. Module numbers end at 176: 1176 still
  // has a module message, while 1177 is unknown. Numbers without a name, such as 21, are given by
  // number alone.
  const CodeRow rows[] = {
      {errc::open_failed, 2,
       "RES_OPEN_FAILED: the serial port could not be opened, or the receive thread not started"},
      {errc::data_length, 3,
       "RES_DATA_LENGTH: a data length outside its range, or a reply too short or too long"},
      {errc::node_id, 9, "RES_NODE_ID: a node ID with bit 7 set; nothing was sent"},
      {errc::sdo_abort, 11, "RES_SDO_ABORT: the node answered with an SDO abort frame"},
      {errc::pdo_abort, 19,
       "RES_PDO_ABORT: the node answered a PDO installation with an abort frame"},
      {errc::timeout, 21,
       "RES_TIMEOUT: the command could not be sent, or no answer came within the budget"},
      {errc::parameter, 25, "RES_PARAMETER: an argument outside its allowed set; nothing was sent"},
      {errc::io_abort, 27, "RES_IO_ABORT: the node refused the read of a profile input"},
      {errc::emcy_message, 45, "RES_EMCY_MESSAGE: event retrieval took an emergency message"},
      {errc::no_message, 49, "RES_NO_MESSAGE: event retrieval found no usable message"},
      {module_error(0), 1000, "module error 00: scan finished"},
      {errc::module_unknown_command, 1001, "module error 01: unknown command"},
      {errc::module_malformed_command, 1002, "module error 02: malformed command"},
      {errc::module_link_not_configured, 1003, "module error 03: link not configured"},
      {module_error(4), 1004, "module error 04: node not in node list"},
      {errc::module_node_not_answering, 1005, "module error 05: node does not answer"},
      {errc::module_list_full, 1006, "module error 06: list full"},
      {errc::module_entry_not_found, 1007, "module error 07: entry not found"},
      {errc::module_eeprom_error, 1008, "module error 08: EEPROM error"},
      {module_error(21), 1021, "module error 21"},
      {module_error(176), 1176, "module error 176"},
      {errc::nothing_delivered, 2000,
       "nothing delivered: the call succeeded but wrote none of its outputs"},
      {errc::wrong_size, 2001, "the value's size is not the size of its type"},
      {errc::unusable_reply, 2002, "the node's answer is not one the call can use"},
      {std::error_code(177 + kModuleErrorBase, category()), 1177, "unknown tarnix error 1177"},
  };
  for (const CodeRow &row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.code.category(), category());
    EXPECT_STREQ(row.code.category().name(), "tarnix");
    EXPECT_EQ(row.code.value(), row.value);
    EXPECT_EQ(row.code.message(), row.message);
    EXPECT_EQ(is_module_error(row.code), row.value >= 1000 && row.value <= 1176);
  }
  // These comparisons go through the category's mapping to the standard conditions, so callers can
  // test for std::errc values. Two different library codes map to invalid_argument.
  EXPECT_EQ(make_error_code(errc::timeout), std::errc::timed_out);
  EXPECT_EQ(make_error_code(errc::parameter), std::errc::invalid_argument);
  EXPECT_EQ(make_error_code(errc::node_id), std::errc::invalid_argument);
  // Module error 21 shares only its number with RES_TIMEOUT. Once it is in the module range, it
  // must not compare equal to a time-out.
  EXPECT_NE(module_error(21), std::errc::timed_out);
  EXPECT_NE(make_error_code(errc::nothing_delivered), std::errc::timed_out);
}

TEST(CppErrors, WhatNamesTheCallTheAbortAndItsMeaning) {
  ScriptedModule module;
  module.answer("S052FFF00", {reply("80FF2F0000000206")});
  // Two silent answers, because an unanswered read is sent a second time before it fails.
  module.answer("S05100800", {});
  module.answer("S05100800", {});
  // A Node can be made without a Link. No C05 is sent, so the traffic checked at the end holds the
  // reads alone.
  const Node node(5);
  try {
    node.read<uint8_t>(0x2FFF, 0);
    ADD_FAILURE() << "no SdoAbort thrown";
  } catch (const SdoAbort &e) {
    EXPECT_EQ(e.abort_code(), 0x06020000u);
    EXPECT_EQ(e.code(), errc::sdo_abort);
    EXPECT_STREQ(e.what(),
                 "node 5: read 0x2FFF:00 as 1 byte: SDO abort 0x06020000 object does not exist in "
                 "the object dictionary: RES_SDO_ABORT: the node answered with an SDO abort frame");
  }
  try {
    node.read_string(0x1008, 0);
    ADD_FAILURE() << "no Error thrown";
  } catch (const SdoAbort &) {
    ADD_FAILURE() << "an SdoAbort without an abort";
  } catch (const Error &e) {
    EXPECT_STREQ(e.what(),
                 "node 5: read 0x1008:00: RES_TIMEOUT: the command could not be sent, or no answer "
                 "came within the budget");
  }
  try {
    // 128 is the first value with bit 7 set. The constructor refuses it, so an existing Node
    // always has an ID from 0 to 127 and its calls need not check it again.
    Node refused(128);
    ADD_FAILURE() << "node 128 made";
  } catch (const Error &e) {
    EXPECT_EQ(e.code(), errc::node_id);
    EXPECT_STREQ(e.what(), "node 128: RES_NODE_ID: a node ID with bit 7 set; nothing was sent");
  }
  EXPECT_EQ(module.sent(), (Strings{"S052FFF00", "S05100800", "S05100800"}));
}

TEST(CppErrors, NamesOfResultsModuleErrorsAndAbortCodes) {
  struct NameRow {
    int value;
    const char *res;
    const char *module;
  };
  // The same number is looked up in both tables: 3 is RES_DATA_LENGTH for a result and "link not
  // configured" for a module error. An unknown number gives an empty text. module_error_name()
  // takes the plain module number, so 1004, the value inside an error_code, finds nothing.
  const NameRow names[] = {
      {0, "RES_OK", "scan finished"},
      {2, "RES_OPEN_FAILED", "malformed command"},
      {3, "RES_DATA_LENGTH", "link not configured"},
      {4, "", "node not in node list"},
      {8, "", "EEPROM error"},
      {9, "RES_NODE_ID", ""},
      {21, "RES_TIMEOUT", ""},
      {49, "RES_NO_MESSAGE", ""},
      {-1, "", ""},
      {1004, "", ""},
  };
  for (const NameRow &row : names) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(res_name(row.value), row.res);
    EXPECT_EQ(module_error_name(row.value), row.module);
  }

  EXPECT_EQ(abort_code_meaning(0x05030000), "toggle bit not alternated");
  EXPECT_EQ(abort_code_meaning(0x06090011), "sub-index does not exist");
  EXPECT_EQ(abort_code_meaning(0x08000024), "no data available");
  EXPECT_EQ(abort_code_meaning(0), "unknown abort code");
  // A neighbour of 0x06090011, which has a meaning: codes must match exactly, and an unknown one
  // gets a fixed text where the other lookups give an empty string.
  EXPECT_EQ(abort_code_meaning(0x06090012), "unknown abort code");
  EXPECT_EQ(module_event_name(1), "node guarding lost");
  EXPECT_EQ(module_event_name(4), "SYNC overrun");
  EXPECT_EQ(module_event_name(0), "");
  EXPECT_EQ(module_event_name(5), "");
}

TEST(CppUploadDecoding, FramesAsTheToolReadsThem) {
  struct DecodeRow {
    const char *name;
    Bytes delivered;
    const char *decoded;
  };
  // The EE bytes are filler that must not show up in the output. Specifier 4F leaves three of four
  // bytes unused and yields one, 47 leaves one unused and yields three. When a frame is shorter
  // than its specifier promises, only the bytes present are returned. Segment specifier 17 leaves
  // three of seven bytes unused, so 7 + 4 = 11 bytes come out; 07 says the same but repeats the
  // toggle, which is reported while the data is kept.
  const DecodeRow rows[] = {
      {"nothing", {}, "unexpected "},
      {"expedited, 1 byte", {0x4F, 0x00, 0x60, 0x01, 0xA5, 0xEE, 0xEE, 0xEE}, "expedited A5"},
      {"expedited, 3 bytes", {0x47, 0x00, 0x60, 0x01, 1, 2, 3, 0xEE}, "expedited 01 02 03"},
      {"expedited, size not indicated",
       {0x42, 0x00, 0x60, 0x01, 1, 2, 3, 4},
       "expedited 01 02 03 04"},
      {"expedited, frame of five bytes", {0x43, 0x00, 0x60, 0x01, 1}, "expedited 01"},
      {"initiate frame with its size", {0x41, 0x08, 0x10, 0x00, 25, 0, 0, 0}, "initiated 25"},
      {"abort", {0x80, 0x08, 0x10, 0x00, 0x11, 0x00, 0x09, 0x06}, "abort 06090011"},
      {"abort frame cut short", {0x80, 0x08, 0x10, 0x00}, "unexpected 80 08 10 00"},
      {"segments, last one with 3 unused",
       {0x00, 1, 2, 3, 4, 5, 6, 7, 0x17, 8, 9, 10, 11, 0, 0, 0},
       "segmented 2 last: 01 02 03 04 05 06 07 08 09 0A 0B"},
      {"segments, toggle repeated",
       {0x00, 1, 2, 3, 4, 5, 6, 7, 0x07, 8, 9, 10, 11, 0, 0, 0},
       "segmented 2 last toggle repeated: 01 02 03 04 05 06 07 08 09 0A 0B"},
      {"segment cut short", {0x00, 1, 2}, "segmented 1: 01 02"},
      {"download confirmation",
       {0x60, 0x17, 0x10, 0x00, 0, 0, 0, 0},
       "unexpected 60 17 10 00 00 00 00 00"},
  };
  for (const DecodeRow &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shown(decode_upload(row.delivered)), row.decoded);
  }
  EXPECT_EQ(abort_code(Bytes{0x80, 0, 0, 0, 0x30, 0, 0x09, 0x06}), 0x06090030u);
  // A frame that does not start with 0x80 is no abort, so the result is 0 whatever its last four
  // bytes hold.
  EXPECT_EQ(abort_code(Bytes{0x60, 0, 0, 0, 0x30, 0, 0x09, 0x06}), 0u);
}

TEST(CppLink, ConfigureAndTheErrorsThatShutItDownAgain) {
  struct LinkRow {
    const char *name;
    uint8_t index;
    int open_result;
    Strings lines;  ///< the answer to C05
    std::error_code error;
    Strings sent;  ///< while the link is being made
  };
  // A refused configure is normally followed by a shutdown, so that no half-made link remains.
  // Error 25 is known to be the module's, because the index was checked before sending. Error 02
  // cannot be told from RES_OPEN_FAILED and is reported as such, without a Q00.
  const LinkRow rows[] = {
      {"acknowledged", 5, 0, {">"}, {}, {"C05"}},
      {"module error: shut down again",
       5,
       0,
       {"R05"},
       errc::module_node_not_answering,
       {"C05", "Egp", "Q00"}},  // the error line puts the link out of step: the barrier first
      {"error 25 after the index was checked: shut down again",
       5,
       0,
       {"R25"},
       module_error(25),
       {"C05", "Egp", "Q00"}},
      {"error 02 reads as RES_OPEN_FAILED: the link stays held",
       5,
       0,
       {"R02"},
       errc::open_failed,
       {"C05"}},
      {"unanswered", 5, 0, {}, errc::timeout, {"C05"}},
      {"port not opened", 5, 1, {}, errc::open_failed, {}},
      {"index above 7, nothing sent", 8, 0, {}, errc::parameter, {}},
  };
  for (const LinkRow &row : rows) {
    for (const bool throwing : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (throwing ? ", constructor" : ", Link::open"));
      ScriptedModule module;
      // A value other than 0 makes opening the port fail, so that row expects no command.
      module.open_result = row.open_result;
      module.answer("C0" + std::to_string(row.index), row.lines);
      module.answer("Egp", {"^20000"});
      module.answer("Q00", {">"});
      module.answer("Q00", {">"});
      std::error_code error;
      std::optional<Link> link;
      if (throwing) {
        try {
          link.emplace(row.index);
        } catch (const Error &e) {
          error = e.code();
        }
      } else {
        link = Link::open(row.index, error);
      }
      EXPECT_EQ(error, row.error) << error.message();
      // On failure the constructor leaves the optional empty, while Link::open() returns a link
      // that may not be open; the expression covers both forms.
      EXPECT_EQ(link.has_value() && link->is_open(), !row.error);
      EXPECT_EQ(module.sent(), row.sent);
      link.reset();
      Strings sent = row.sent;
      // Only a link that was made sends Q00 when it goes. After a failure the destructor must add
      // nothing to the traffic, whether or not the shutdown was already sent.
      if (!row.error) sent.push_back("Q00");
      EXPECT_EQ(module.sent(), sent);
    }
  }
}

TEST(CppLink, ShutdownMovesAndNodes) {
  {
    SCOPED_TRACE("explicit shutdown: the destructor sends nothing more");
    ScriptedModule module;
    module.answer("C05", {">"});
    module.answer("Q00", {">"});
    Link link{5};
    link.shutdown();
    EXPECT_FALSE(link.is_open());
    // A second shutdown succeeds without sending anything, and so does the third, which also has
    // to clear the error it was handed.
    link.shutdown();
    std::error_code error = errc::timeout;
    link.shutdown(error);
    EXPECT_FALSE(error);
    EXPECT_EQ(module.sent(), (Strings{"C05", "Q00"}));
  }
  {
    SCOPED_TRACE("a failed shutdown keeps the link held and the destructor tries again");
    ScriptedModule module;
    module.answer("C05", {">"});
    module.answer("Q00", {"R01"});
    module.answer("Egp", {"^20000"});
    module.answer("Q00", {">"});
    {
      Link link{5};
      std::error_code error;
      // The module refuses the first Q00, so the link remains open. On leaving the block the
      // destructor tries again, with the list read Egp ahead of the command because an error line
      // came before.
      link.shutdown(error);
      EXPECT_EQ(error, errc::module_unknown_command);
      EXPECT_TRUE(link.is_open());
    }
    EXPECT_EQ(module.sent(), (Strings{"C05", "Q00", "Egp", "Q00"}));
  }
  {
    SCOPED_TRACE("moves: one shutdown for each configure");
    ScriptedModule module;
    module.answer("C05", {">"});
    module.answer("C03", {">"});
    module.answer("Q00", {">"});
    module.answer("Q00", {">"});
    {
      Link first{5};
      Link second{3};
      // The configure with index 5 passes to `moved`, and `first` owes no shutdown any more. The
      // move itself sends nothing.
      Link moved(std::move(first));
      EXPECT_FALSE(first.is_open());
      EXPECT_EQ(module.sent(), (Strings{"C05", "C03"}));
      moved = std::move(second);  // the configure it held is shut down first
      EXPECT_EQ(module.sent(), (Strings{"C05", "C03", "Q00"}));
      EXPECT_TRUE(moved.is_open());
    }
    // Two configures and two shutdowns: one Q00 came from the assignment and one from `moved`. The
    // emptied links add none.
    EXPECT_EQ(module.sent(), (Strings{"C05", "C03", "Q00", "Q00"}));
  }
  {
    SCOPED_TRACE("node IDs 0 to 127");
    ScriptedModule module;
    module.answer("C05", {">"});
    module.answer("Q00", {">"});
    Link link{5};
    EXPECT_EQ(link.node(0).id(), 0);
    EXPECT_EQ(link.node(127).id(), 127);
    std::error_code error;
    // The overload with an error code returns an empty optional for an invalid ID, where the other
    // one throws. A valid ID afterwards clears the error.
    EXPECT_EQ(link.node(128, error), std::nullopt);
    EXPECT_EQ(error, errc::node_id);
    EXPECT_EQ(link.node(7, error)->id(), 7);
    EXPECT_FALSE(error);
    try {
      link.node(255);
      ADD_FAILURE() << "node 255 made";
    } catch (const Error &e) {
      EXPECT_EQ(e.code(), errc::node_id);
    }
    EXPECT_EQ(module.sent(), Strings{"C05"});
  }
  EXPECT_FLOAT_EQ(version(), 1.01f);
}

/// A module for two threads in place of the platform: it answers a state request at the second
/// pause after its send, and counts every pause made by another thread than the one whose
/// command is outstanding. The first pause can be held until another thread sends, up to a
/// bound, to give a second call every chance to enter.
class TwoThreadModule {
 public:
  TwoThreadModule() {
    // The table is static because the library is given only its address. Its entries are set by
    // position and must keep the order of link::Platform.
    static const link::Platform kPlatform{open_com,     close_com, send_cmd,
                                          receive_cmd,  sleep_ms,  sleep_until_ready,
                                          start_thread, nullptr,   nullptr};
    // Set before the platform is installed, since the callbacks reach the object through this
    // pointer. The destructor undoes the two steps in the opposite order for the same reason.
    current_ = this;
    previous_ = link::install_platform(&kPlatform);
  }
  ~TwoThreadModule() {
    link::install_platform(previous_);
    current_ = nullptr;
  }
  TwoThreadModule(const TwoThreadModule &) = delete;
  TwoThreadModule &operator=(const TwoThreadModule &) = delete;

  /// The first pause waits for another thread's send, at most `bound`.
  void hold_first_pause(std::chrono::milliseconds bound) { hold_ = bound; }
  /// Another thread is about to call; a held pause starts its wait for that call's send.
  void announce() {
    const std::lock_guard<std::mutex> lock(mutex_);
    announced_ = true;
    changed_.notify_all();
  }

  std::vector<std::pair<std::thread::id, std::string>> sends() const {
    // Returns a copy made under the lock, so the test can look at it while the two threads go on
    // sending.
    const std::lock_guard<std::mutex> lock(mutex_);
    return sends_;
  }
  int interleaved_pauses() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return interleaved_pauses_;
  }
  bool entered_while_held() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entered_while_held_;
  }

  /// States the nodes report: node 2 operational, node 5 pre-operational.
  static std::string state_line(const std::string &command) {
    // The node digits are taken from the command: "M02" gives ">M0205" and "M05" gives ">M057F".
    // The different states reveal an answer that reached the wrong thread.
    return ">M" + command.substr(1, 2) + (command == "M02" ? "05" : "7F");
  }

 private:
  static int open_com(uint32_t, uint8_t, uint8_t, uint8_t) { return 0; }
  static int close_com() { return 0; }
  static int receive_cmd(char *, uint32_t) { return 1; }
  // Reports success without starting a thread. Replies are put in directly by sleep_ms, so nothing
  // depends on a receive thread's timing.
  static int start_thread(void *(*)(void *)) { return 0; }

  static int send_cmd(const char *text) {
    TwoThreadModule &m = *current_;
    const std::lock_guard<std::mutex> lock(m.mutex_);
    m.sends_.emplace_back(std::this_thread::get_id(), text);
    // The sender owns the exchange until the next send. A pause made by another thread before then
    // means that two calls overlap.
    m.owner_ = std::this_thread::get_id();
    m.answer_ = state_line(text);
    m.pauses_since_send_ = 0;
    m.changed_.notify_all();
    return 0;
  }

  static void sleep_ms(uint32_t) {
    TwoThreadModule &m = *current_;
    std::unique_lock<std::mutex> lock(m.mutex_);
    if (m.owner_ != std::this_thread::get_id()) ++m.interleaved_pauses_;
    if (m.hold_.count() > 0) {
      // The hold is taken and cleared in one step under the lock, so only the first pause is held,
      // and the later ones run straight through.
      const auto bound = std::exchange(m.hold_, std::chrono::milliseconds(0));
      const std::size_t before = m.sends_.size();
      // Waits first until the other thread is about to call, so that the bound is not used up by
      // its start. The ten seconds only keep the test from hanging. Both waits release the mutex,
      // without which announce() and send_cmd could not get in.
      m.changed_.wait_for(lock, std::chrono::seconds(10), [&] { return m.announced_; });
      m.entered_while_held_ =
          m.changed_.wait_for(lock, bound, [&] { return m.sends_.size() > before; });
    }
    // The answer comes at the second pause and is cleared at once, so each command is answered
    // exactly once. Nothing really sleeps here, which keeps the hundreds of calls below fast.
    if (++m.pauses_since_send_ == 2 && !m.answer_.empty()) {
      ScriptedModule::deliver(m.answer_);
      m.answer_.clear();
    }
  }
  // The readiness check is ignored: each such wait counts as one plain pause, so both kinds move
  // the answer forward in the same way.
  static void sleep_until_ready(uint32_t ms, bool (*)()) { sleep_ms(ms); }

  // The platform's functions are plain function pointers without a context argument, so they find
  // their object here. Only one TwoThreadModule can be in use at a time.
  static TwoThreadModule *current_;
  const link::Platform *previous_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::thread::id, std::string>> sends_;
  std::thread::id owner_;
  std::string answer_;
  unsigned pauses_since_send_ = 0;
  int interleaved_pauses_ = 0;
  std::chrono::milliseconds hold_{0};
  bool announced_ = false;
  bool entered_while_held_ = false;
};

TwoThreadModule *TwoThreadModule::current_ = nullptr;

/// Guards the counts the test's threads share.
std::mutex &test_mutex() {
  static std::mutex instance;
  return instance;
}

TEST(CppCallMutex, ASecondThreadsCallWaitsUntilTheFirstReturns) {
  // Declared before the TwoThreadModule, so it is destroyed after it and gets its platform back
  // when the other one goes.
  ScriptedModule scripted;  // empty queues and link state
  TwoThreadModule module;
  module.hold_first_pause(std::chrono::milliseconds(200));
  NmtState first{};
  NmtState second{};
  std::error_code first_error;
  std::error_code second_error;
  std::thread a([&] { first = Node(2).state(first_error); });
  // The first send comes before the second thread starts its call.
  EXPECT_TRUE(test::wait_until([&] { return !module.sends().empty(); }, test::Millis(5000)));
  std::thread b([&] {
    module.announce();
    second = Node(5).state(second_error);
  });
  a.join();
  b.join();
  // The first call is held in its first pause for up to 200 ms after the second thread announces
  // itself. A send in that time would mean the second call got in; with the call mutex the wait
  // runs out and the flag stays false.
  EXPECT_FALSE(module.entered_while_held());
  EXPECT_EQ(module.interleaved_pauses(), 0);
  EXPECT_FALSE(first_error) << first_error.message();
  EXPECT_FALSE(second_error) << second_error.message();
  EXPECT_EQ(first, NmtState::operational);
  EXPECT_EQ(second, NmtState::pre_operational);
  const auto sends = module.sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].second, "M02");
  EXPECT_EQ(sends[1].second, "M05");
  EXPECT_NE(sends[0].first, sends[1].first);
}

TEST(CppCallMutex, TwoThreadsCallsNeverInterleave) {
  ScriptedModule scripted;
  TwoThreadModule module;
  constexpr int kCalls = 300;
  int wrong = 0;
  const auto calls = [&](uint8_t node, NmtState expected) {
    // Node and state are captured by value, because the parameters of `calls` are gone by the time
    // the thread runs the returned function. Only the shared counter is captured by reference, and
    // test_mutex() guards it.
    return [&wrong, node, expected] {
      for (int k = 0; k < kCalls; ++k) {
        std::error_code error;
        if (Node(node).state(error) != expected || error) {
          const std::lock_guard<std::mutex> lock(test_mutex());
          ++wrong;
        }
      }
    };
  };
  std::thread a(calls(2, NmtState::operational));
  std::thread b(calls(5, NmtState::pre_operational));
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(module.interleaved_pauses(), 0);
  // One send for each of the 600 calls. A call that lost its answer to the other thread would show
  // up as a wrong state, an error or an overlapping pause.
  EXPECT_EQ(module.sends().size(), 2u * kCalls);
}

}  // namespace
}  // namespace tarnix
