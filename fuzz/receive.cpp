// Fuzz target for the receive path. The input is what the module sends: it is cut into lines
// by the port's own framer, each line is scanned and filed as the receive thread does, then
// every queue is drained through the exports that read it. An export drops what waits before
// its command goes out, so the records are held aside and filed again, as the module's answer,
// each time a command is sent. The caller's buffers have exactly
// the room the header documents, on the heap, so AddressSanitizer sees one byte beyond; each
// output is checked against the range the header gives. A broken rule aborts with its reason.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "link/framing.h"
#include "link/hex.h"
#include "link/message.h"
#include "link/platform.h"
#include "link/queues.h"
#include "link/step.h"
#include "tarnix.h"

namespace {

using namespace tarnix::link;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz_receive: %s\n", what);
  std::abort();
}

void check(bool holds, const char *what) {
  if (!holds) fail(what);
}

// Every send succeeds and a pause costs nothing, so a wait costs only its looks. Nothing read
// from the wire may open, close or read the port or start a thread: those hooks abort.
int open_com(uint32_t, uint8_t, uint8_t, uint8_t) {
  fail("a port was opened");
}
int close_com() {
  fail("a port was closed");
}
void refile_held();

int send_cmd(const char *text) {
  check(std::strlen(text) < 100, "a command text of 100 characters or more");
  refile_held();
  return 0;
}
int receive_cmd(char *, uint32_t) {
  fail("the port was read");
}
void sleep_ms(uint32_t) {}
void sleep_until_ready(uint32_t, bool (*)()) {}
int start_thread(void *(*)(void *)) {
  fail("a thread was started");
}
constexpr Platform kFuzzPlatform{open_com,          close_com,    send_cmd, receive_cmd, sleep_ms,
                                 sleep_until_ready, start_thread, nullptr,  nullptr};

/// Results of the exports that wait: a library code or a module error number (0 to 176).
constexpr int kMaxWaitResult = 176;
/// Tarnix_MsgResponse also returns module event numbers, up to 272.
constexpr int kMaxEventResult = 272;
constexpr uint8_t kCanary = 0xA5;

/// A caller's buffer of exactly `room` elements, each filled with the canary first.
template <typename T>
class Guarded {
 public:
  explicit Guarded(std::size_t room) : room_(room), data_(new T[room]) {
    std::memset(data_.get(), kCanary, room * sizeof(T));
  }

  T *get() { return data_.get(); }
  /// True when no element from `first` on was written.
  bool untouched_from(std::size_t first) const {
    for (std::size_t k = first * sizeof(T); k < room_ * sizeof(T); ++k) {
      if (reinterpret_cast<const uint8_t *>(data_.get())[k] != kCanary) return false;
    }
    return true;
  }

 private:
  std::size_t room_;
  std::unique_ptr<T[]> data_;
};

/// An output variable's first value, so that a write shows.
template <typename T>
T canary_value() {
  T value;
  std::memset(&value, kCanary, sizeof value);
  return value;
}

template <typename T>
bool untouched(const T &value) {
  return value == canary_value<T>();
}

/// Every slot and index back to zero, as at load, so an input always plays the same.
void fresh_queues() {
  std::destroy_at(&queues());
  std::construct_at(&queues());
}

/// Cuts the input into lines as the port does and files each as the receive thread does; the
/// end of the input ends a last unfinished line.
void file_lines(const uint8_t *data, std::size_t size) {
  static constexpr uint8_t kEnd[] = {'\r'};
  LineFramer framer;
  uint8_t line[kLineBuffer];
  std::size_t at = 0;
  bool ended = false;
  while (!ended) {
    const bool input_left = at < size;
    const Framed framed = input_left
                              ? framer.take(data + at, size - at, reinterpret_cast<char *>(line))
                              : framer.take(kEnd, 1, reinterpret_cast<char *>(line));
    at += framed.taken;
    ended = !input_left;
    if (framed.line_length > 0) scan_line(line, queues());
  }
}

/// The oldest event is gone after a call that was meant to take it.
void check_taken(const EventQueue &queue, uint8_t read_before, const char *what) {
  check(!queue.has_records() || queue.read_index() != read_before, what);
}

/// The records of every queue but EventQueue, between calls: the module's answers to come.
template <typename Queue>
using Held = std::deque<typename Queue::Record>;
struct HeldRecords {
  Held<AckQueue> ack;
  Held<StateQueue> state;
  Held<SdoReplyQueue> sdo_reply;
  Held<SdoSegmentQueue> sdo_segment;
  Held<RemotePdoQueue> remote_pdo;
  Held<ErrorQueue> error;
  std::array<Held<ListQueue>, kListTypes> list;
};
HeldRecords g_held;

template <typename Queue>
void hold(Queue &queue, Held<Queue> &held) {
  typename Queue::Record record;
  while (queue.take_oldest(record))
    held.push_back(record);
}

template <typename Queue>
void refile(Queue &queue, Held<Queue> &held) {
  for (const auto &record : held)
    queue.file(record.bytes.data(), record.bytes.size());
  held.clear();
}

/// Runs act(queue, held) for every queue but EventQueue.
template <typename Act>
void each_held(Act &&act) {
  ReplyQueues &q = queues();
  act(q.ack, g_held.ack);
  act(q.state, g_held.state);
  act(q.sdo_reply, g_held.sdo_reply);
  act(q.sdo_segment, g_held.sdo_segment);
  act(q.remote_pdo, g_held.remote_pdo);
  act(q.error, g_held.error);
  for (std::size_t type = 0; type < kListTypes; ++type)
    act(q.list[type], g_held.list[type]);
}

/// Takes every record but the events out of the queues, to be filed again at the next send.
void hold_all() {
  each_held([](auto &queue, auto &held) { hold(queue, held); });
}

void refile_held() {
  each_held([](auto &queue, auto &held) { refile(queue, held); });
}

/// Runs a call, then holds what it left; the oldest held record must be gone after a call
/// that was meant to take it.
template <typename Records, typename Call>
void call_taking(Records &held, const char *what, Call &&call) {
  const std::size_t before = held.size();
  // Each call starts in step: a barrier would take the held records, which are its answers.
  reset_step();
  call();
  hold_all();
  check(held.size() < before, what);
}

template <typename Record>
uint8_t node_of(const Record &record) {
  return static_cast<uint8_t>(hex_pair(record[2], record[3]) & 0x7Fu);
}

void drain_events() {
  EventQueue &queue = queues().event;
  EventQueue::Record head;
  while (queue.peek(head)) {
    const uint8_t read_before = queue.read_index();
    auto node = canary_value<uint8_t>();
    auto cob_id = canary_value<uint16_t>();
    auto length = canary_value<uint8_t>();
    Guarded<uint8_t> data(TARNIX_EVENT_DATA_ROOM);
    const int result = Tarnix_MsgResponse(&node, &cob_id, &length, data.get());
    check(result >= 0 && result <= kMaxEventResult, "event result out of range");
    check(length <= 8, "event length above 8");
    check(data.untouched_from(length), "event data written past its length");
    if (head[1] == 'R') {
      check(cob_id == 0xFFF && length == 0, "module event without COB-ID 0xFFF and length 0");
    } else if (head[1] == 'P') {
      check(node == 255 && cob_id <= 0xFFF, "PDO event with a node or a COB-ID above 0xFFF");
    }
    check_taken(queue, read_before, "event not taken");
  }
  auto node = canary_value<uint8_t>();
  auto cob_id = canary_value<uint16_t>();
  auto length = canary_value<uint8_t>();
  Guarded<uint8_t> data(TARNIX_EVENT_DATA_ROOM);
  check(Tarnix_MsgResponse(&node, &cob_id, &length, data.get()) == RES_NO_MESSAGE,
        "an empty event queue gave a message");
  check(untouched(node) && untouched(cob_id) && untouched(length) && data.untouched_from(0),
        "an empty event queue wrote an output");
}

/// With error lines waiting, every other call asks for another node or entry, so the head
/// record is passed over and an error line ends the wait.
bool ask_elsewhere(unsigned turn) {
  return !g_held.error.empty() && turn % 2 == 1;
}

void drain_states() {
  for (unsigned turn = 0; !g_held.state.empty(); ++turn) {
    const StateQueue::Record head = g_held.state.front();
    const uint8_t node =
        ask_elsewhere(turn) ? static_cast<uint8_t>((node_of(head) + 1) & 0x7F) : node_of(head);
    call_taking(g_held.state, "state line not taken", [&] {
      auto state = canary_value<uint8_t>();
      const int result = Tarnix_GetState(node, &state);
      check(result >= 0 && result <= kMaxWaitResult, "state result out of range");
      check(untouched(state) || (result == RES_OK && state <= 0x7F), "state written wrongly");
      check(node != node_of(head) || (result == RES_OK && !untouched(state)),
            "the node's own state line did not answer");
    });
  }
}

/// Entry named by bytes 1 to 3 of the frame in an SDO reply or segment record.
struct Entry {
  uint16_t index;
  uint8_t subindex;
};

template <typename Record>
Entry entry_of(const Record &record) {
  const auto byte = [&](std::size_t k) {
    return static_cast<uint8_t>(hex_pair(record[5 + 2 * k], record[6 + 2 * k]));
  };
  return {static_cast<uint16_t>(byte(1) | byte(2) << 8), byte(3)};
}

/// An upload; returns its result and, in `delivered`, the length output. Every byte value is a
/// length, the canary's too: an upload of 165 bytes looks unwritten, so the one check that
/// holds either way is that nothing lies past the length.
int read_sdo(uint8_t node, Entry entry, std::size_t &delivered) {
  auto length = canary_value<uint8_t>();
  Guarded<uint8_t> data(TARNIX_UPLOAD_ROOM);
  const int result = Tarnix_ReadSDO(node, entry.index, entry.subindex, &length, data.get());
  check(result >= 0 && result <= kMaxWaitResult, "upload result out of range");
  check(data.untouched_from(length), "upload data written past its length");
  delivered = length;
  return result;
}

/// A download; returns its result and, in `replied`, the reply length (0 when none).
int write_sdo(uint8_t node, Entry entry, uint8_t data_length, std::size_t &replied) {
  Guarded<uint8_t> data(data_length);
  auto reply_length = canary_value<uint8_t>();
  Guarded<uint8_t> reply(TARNIX_SDO_REPLY_ROOM);
  const int result = Tarnix_WriteSDO(node, entry.index, entry.subindex, data_length, data.get(),
                                     &reply_length, reply.get());
  check(result >= 0 && result <= kMaxWaitResult, "download result out of range");
  check(untouched(reply_length) || reply_length <= TARNIX_SDO_REPLY_ROOM,
        "download reply length above its room");
  replied = untouched(reply_length) ? 0 : reply_length;
  return result;
}

void install_pdo(uint8_t node) {
  Guarded<uint8_t> data(4);
  const int result = Tarnix_InstallPDO(node, 0x181, 1, 1, data.get());
  check(result == RES_PDO_ABORT, "an abort frame of the node did not end the installation");
}

void drain_sdo_replies() {
  for (unsigned turn = 0; !g_held.sdo_reply.empty(); ++turn) {
    const SdoReplyQueue::Record head = g_held.sdo_reply.front();
    Entry entry = entry_of(head);
    const bool own = !ask_elsewhere(turn);
    if (!own) ++entry.subindex;
    const auto first = static_cast<uint8_t>(hex_pair(head[5], head[6]));
    const bool abort_frame = first == kSdoAbortSpecifier;
    // A frame answers only a transfer of its kind: an upload response (0x40 to 0x5F) a read, a
    // download confirmation (0x60 to 0x7F) a write, an abort either. Any other is taken and
    // dropped, and the call waits on.
    const bool answers_read = abort_frame || is_upload_response(first);
    const bool answers_write = abort_frame || is_download_response(first);
    call_taking(g_held.sdo_reply, "SDO reply not taken", [&] {
      std::size_t length = 0;
      if (turn % 3 == 2 && abort_frame) {
        // An installation waits its whole budget unless the node aborts: only the abort is tried.
        install_pdo(node_of(head));
      } else if (turn % 3 == 1) {
        const int result = write_sdo(node_of(head), entry, static_cast<uint8_t>(turn % 44), length);
        check(!own || !answers_write ||
                  ((result == RES_OK || result == RES_SDO_ABORT) && length >= 4 && length <= 8),
              "the node's own reply did not end the download");
      } else {
        const int result = read_sdo(node_of(head), entry, length);
        check(!own || !answers_read || (result == RES_OK && length >= 4 && length <= 8),
              "the node's own reply did not end the upload");
      }
    });
  }
}

void drain_sdo_segments() {
  for (unsigned turn = 0; !g_held.sdo_segment.empty(); ++turn) {
    const SdoSegmentQueue::Record head = g_held.sdo_segment.front();
    call_taking(g_held.sdo_segment, "SDO segment not taken", [&] {
      std::size_t length = 0;
      // A segment of fewer than 4 bytes names no entry: a download would wait its whole budget.
      if (turn % 2 == 1 && nibble(head[4]) >= 4) {
        // It ends the download only when its first byte is a confirmation or an abort.
        const auto first = static_cast<uint8_t>(hex_pair(head[5], head[6]));
        const bool answers_write = first == kSdoAbortSpecifier || is_download_response(first);
        const int result = write_sdo(node_of(head), entry_of(head), 0, length);
        check(!answers_write || ((result == RES_OK || result == RES_SDO_ABORT) && length >= 4),
              "a segment naming the entry did not end the download");
      } else {
        // The run ends at a last-segment bit, or cut short by the gap. A segment with its toggle
        // bit set cannot start an upload: it is dropped and the wait goes on.
        const bool starts =
            nibble(head[4]) == 0 || (hex_pair(head[5], head[6]) & kSegmentToggleBit) == 0;
        const int result = read_sdo(node_of(head), {0x1008, 0}, length);
        check(!starts || result == RES_OK || result == RES_DATA_LENGTH || result == RES_TIMEOUT,
              "a segmented upload gave a result of no upload");
      }
    });
  }
}

void drain_remote_pdos() {
  while (!g_held.remote_pdo.empty()) {
    const RemotePdoQueue::Record head = g_held.remote_pdo.front();
    const auto cob_id = static_cast<uint16_t>(hex_triple(head[2], head[3], head[4]));
    call_taking(g_held.remote_pdo, "remote PDO reply not taken", [&] {
      auto length = canary_value<uint8_t>();
      Guarded<uint8_t> data(TARNIX_REMOTE_PDO_ROOM);
      const int result = Tarnix_RemotePDO(cob_id, &length, data.get());
      check(result == RES_OK, "the answer for the COB-ID did not end the request");
      check(length <= TARNIX_REMOTE_PDO_ROOM && data.untouched_from(length),
            "remote PDO data beyond its length");
    });
  }
}

/// Whole entries in a list record: the scan keeps at most 100 payload bytes.
std::size_t entries_in(const ListQueue::Record &record, std::size_t entry_bytes) {
  return std::min<std::size_t>(list_length(record) & 0xFFFFu, kListPayloadBytes) / entry_bytes;
}

/// Calls a list reader while its list has records; each call takes the oldest and writes one
/// element per whole entry, none past them.
template <typename Read>
void drain_list(ListType type, std::size_t entry_bytes, Read &&read) {
  Held<ListQueue> &held = g_held.list[type];
  for (unsigned turn = 0; !held.empty(); ++turn) {
    const std::size_t entries = entries_in(held.front(), entry_bytes);
    call_taking(held, "list record not taken",
                [&] { check(read(turn, entries) == RES_OK, "a list record did not answer"); });
  }
}

void drain_lists() {
  drain_list(kSdoPollList, 6, [](unsigned turn, std::size_t entries) {
    Guarded<uint16_t> indexes(TARNIX_SDO_POLL_LIST_ROOM);
    Guarded<uint8_t> subindexes(TARNIX_SDO_POLL_LIST_ROOM);
    const int result =
        Tarnix_GetSDOPollingList(static_cast<uint8_t>(turn), indexes.get(), subindexes.get());
    check(indexes.untouched_from(entries) && subindexes.untouched_from(entries),
          "SDO polling list written past its entries");
    return result;
  });
  drain_list(kPdoPollList, 3, [](unsigned, std::size_t entries) {
    Guarded<uint16_t> cob_ids(TARNIX_PDO_POLL_LIST_ROOM);
    const int result = Tarnix_GetPDOPollingList(cob_ids.get());
    check(cob_ids.untouched_from(entries), "PDO polling list written past its entries");
    return result;
  });
  drain_list(kCobIdList, 4, [](unsigned turn, std::size_t entries) {
    Guarded<uint8_t> first_bytes(TARNIX_COB_ID_LIST_ROOM);
    Guarded<uint16_t> cob_ids(TARNIX_COB_ID_LIST_ROOM);
    const int result =
        Tarnix_GetTotalCobIdList(static_cast<uint8_t>(turn), first_bytes.get(), cob_ids.get());
    check(first_bytes.untouched_from(entries) && cob_ids.untouched_from(entries),
          "COB-ID list written past its entries");
    return result;
  });
}

/// A few of the exports whose answer is a bare acknowledgement, taken in turn.
int acknowledged_call(unsigned turn) {
  switch (turn % 4) {
    case 0:
      return Tarnix_AbortSDO(5, 0x1018, 1);
    case 1:
      return Tarnix_AddNode(5);
    case 2:
      return Tarnix_ChangeState(5, 1);
    default:
      return Tarnix_SavePollingListToEEP();
  }
}

void drain_acks_and_errors() {
  for (unsigned turn = 0; !g_held.ack.empty(); ++turn) {
    call_taking(g_held.ack, "acknowledgement not taken", [&] {
      check(acknowledged_call(turn) == RES_OK, "an acknowledgement did not give RES_OK");
    });
  }
  while (!g_held.error.empty()) {
    const ErrorQueue::Record head = g_held.error.front();
    call_taking(g_held.error, "error line not taken", [&] {
      const int result = Tarnix_ScanNodeList();
      check(result == nibble(head[1]) * 10 + nibble(head[2]), "error line read as another number");
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  install_platform(&kFuzzPlatform);
  fresh_queues();
  g_held = HeldRecords{};
  file_lines(data, size);
  hold_all();
  drain_events();
  drain_states();
  drain_sdo_replies();
  drain_sdo_segments();
  drain_remote_pdos();
  drain_lists();
  drain_acks_and_errors();
  return 0;
}
