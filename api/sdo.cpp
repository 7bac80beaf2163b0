// SDO transfers: Tarnix_ReadSDO, Tarnix_WriteSDO and Tarnix_AbortSDO.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "api/sdo.h"
#include "link/exchange.h"
#include "link/hex.h"
#include "link/message.h"
#include "link/queues.h"
#include "tarnix.h"

namespace tarnix::link {
namespace {

/// An upload waits twice, with one resend of its command between the two waits.
constexpr uint32_t kUploadSends = 2;
constexpr uint32_t kUploadBudget = 20001;
constexpr uint32_t kDownloadBudget = 25001;
constexpr uint32_t kAbortBudget = 25001;

/// A segmented upload ends at the last-segment bit; this many empty polls in a row end it
/// unfinished. An empty poll of the run lasts at least 1 ms, so the gap is at least 100 ms of
/// wall time, long enough for a segment at the lowest CAN bit rate; a poll ends at once when a
/// segment waits, so segments that keep coming are taken without delay.
constexpr uint32_t kSegmentGapPolls = 100;
constexpr uint32_t kSegmentPollMs = 1;
constexpr uint8_t kLastSegmentBit = 0x01;

using tarnix::api::kUploadRoom;
/// A byte count is one character through the hex table, so a frame has at most 16 bytes.
constexpr std::size_t kMaxFrameBytes = tarnix::api::kReplyRoom;
/// The module's command buffer takes 43 data bytes: 12 + 2 x 43 characters and the NUL.
constexpr uint8_t kMaxDownloadBytes = TARNIX_DOWNLOAD_MAX;
static_assert(12 + 2 * kMaxDownloadBytes < 100);
using DownloadCommand = CommandText<100>;

/// The entry a call asks for.
struct Request {
  uint8_t node;
  uint16_t index;
  uint8_t subindex;
  /// An upload: segments the full queue had dropped when its command went out.
  uint32_t segments_dropped = 0;
};

template <typename Record>
uint8_t record_node(const Record &record) {
  return static_cast<uint8_t>(hex_pair(record[kNodeAt], record[kNodeAt + 1]) & kSevenBits);
}

/// Decodes a record's frame into out (room for kMaxFrameBytes); returns its byte count.
template <typename Record>
uint8_t decode_frame(const Record &record, uint8_t *out) {
  static_assert(sizeof(Record::bytes) >= kDataAt + 2 * kMaxFrameBytes);
  const uint8_t count = nibble(record[kLengthAt]);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<uint8_t>(hex_pair(record[kDataAt + 2 * i], record[kDataAt + 2 * i + 1]));
  }
  return count;
}

/// Bytes 1 to 3 of a frame name the entry, index low byte first.
bool names_entry(const uint8_t *frame, uint8_t count, const Request &request) {
  return count >= 4 && frame[1] == (request.index & 0xFFu) && frame[2] == (request.index >> 8) &&
         frame[3] == request.subindex;
}

/// A frame answers an upload when it names the entry and byte 0 is an initiate upload response
/// or an abort: a download's confirmation of the same entry answers no read.
bool answers_upload(const uint8_t *frame, uint8_t count, const Request &request) {
  return names_entry(frame, count, request) &&
         (is_upload_response(frame[0]) || frame[0] == kSdoAbortSpecifier);
}

/// A frame answers a download when it names the entry and byte 0 is its confirmation or an
/// abort: a read's answer of the same entry answers no write.
bool answers_download(const uint8_t *frame, uint8_t count, const Request &request) {
  return names_entry(frame, count, request) &&
         (is_download_response(frame[0]) || frame[0] == kSdoAbortSpecifier);
}

ShortCommand entry_command(const char *letters, const Request &request) {
  return ShortCommand(letters)
      .hex(request.node, kByteField)
      .hex(request.index, kWordField)
      .hex(request.subindex, kByteField);
}

/// A segmented upload under way: segments of any node are appended to the caller's data.
class SegmentRun {
 public:
  /// `dropped`: the segments the full queue had dropped when the upload's command went out.
  SegmentRun(uint8_t *data, uint32_t dropped) : data_(data), dropped_(dropped) {}

  /// One look at SdoSegmentQueue alone: takes a segment, or counts an empty poll. An upload
  /// that the gap ends before its last segment is cut short: no success.
  Outcome look() {
    SdoSegmentQueue::Record record;
    if (!queues().sdo_segment.take_oldest(record)) {
      if (++empty_polls_ < kSegmentGapPolls) return kKeepPolling;
      // The rest of the upload may still come.
      mark_out_of_step();
      return reply(RES_TIMEOUT);
    }
    empty_polls_ = 0;
    uint8_t frame[kMaxFrameBytes];
    const uint8_t count = decode_frame(record, frame);
    append(frame, count);
    if (count > 0 && (frame[0] & kLastSegmentBit) != 0) return reply(result());
    return kKeepPolling;
  }

  /// Bytes delivered, at most the caller's room.
  uint8_t kept() const { return static_cast<uint8_t>(std::min(total_, kUploadRoom)); }
  /// An upload cut to the caller's room is no success, and neither is one whose segments came
  /// faster than they were taken, so that the full queue dropped some: its data has gaps.
  int result() const {
    if (queues().sdo_segment.dropped() != dropped_) {
      mark_out_of_step();
      return RES_DATA_LENGTH;
    }
    return total_ > kUploadRoom ? RES_DATA_LENGTH : RES_OK;
  }

 private:
  void append(const uint8_t *frame, uint8_t count) {
    for (std::size_t i = 0; i < count && total_ + i < kUploadRoom; ++i) {
      data_[total_ + i] = frame[i];
    }
    total_ += count;
  }

  uint8_t *data_;
  uint32_t dropped_;
  std::size_t total_ = 0;
  uint32_t empty_polls_ = 0;
};

/// A segment with its toggle bit set cannot open an upload: it is the second, fourth, ... of
/// one whose start was taken by another call.
bool starts_upload(const SdoSegmentQueue::Record &segment) {
  uint8_t frame[kMaxFrameBytes];
  return decode_frame(segment, frame) == 0 || (frame[0] & kSegmentToggleBit) == 0;
}

bool segment_waiting() {
  return queues().sdo_segment.has_records();
}

/// Runs a segmented upload to its end, which always ends the call: data and length hold what
/// came, also when the gap ended it.
Outcome segmented_upload(uint8_t *length, uint8_t *data, uint32_t dropped) {
  SegmentRun run(data, dropped);
  Outcome outcome = kKeepPolling;
  while (outcome.answer == Answer::kNone) {
    pause_until_ready(kSegmentPollMs, segment_waiting);
    outcome = run.look();
  }
  *length = run.kept();
  return outcome;
}

/// Characters of an SDO reply: ">i", node ID, length digit, data.
std::size_t reply_chars(uint8_t count) {
  return kDataAt + 2u * count;
}

/// A reply that may be a second copy of the previous call's answer, held a few polls.
using HeldReply = HeldAnswer<SdoReplyQueue::Record>;

/// Delivers an upload's reply frame.
Outcome take_upload_reply(const SdoReplyQueue::Record &record, uint8_t *length, uint8_t *data) {
  uint8_t frame[kMaxFrameBytes];
  const uint8_t count = decode_frame(record, frame);
  *length = count;
  std::copy(frame, frame + count, data);
  answer_taken(AnswerKind::kSdoReply, record.bytes.data(), reply_chars(count));
  return reply(RES_OK);
}

/// One poll of an upload's wait: a reply, else the head segment, else an error line.
Outcome look_upload(const Request &request, uint8_t *length, uint8_t *data, HeldReply &held) {
  SdoReplyQueue::Record record;
  if (queues().sdo_reply.take_oldest(record)) {
    if (record_node(record) != request.node) return drop_unfit();
    uint8_t frame[kMaxFrameBytes];
    const uint8_t count = decode_frame(record, frame);
    if (!answers_upload(frame, count, request)) return drop_unfit();
    if (held.hold(AnswerKind::kSdoReply, record, reply_chars(count))) return kKeepPolling;
    held.superseded();
    return take_upload_reply(record, length, data);
  }
  if (held.due()) return take_upload_reply(held.record(), length, data);
  SdoSegmentQueue::Record head;
  if (queues().sdo_segment.peek(head)) {
    // The head segment of the requested node stays queued as the upload's first segment, when
    // it can be one: a first segment has its toggle bit clear.
    if (record_node(head) == request.node && starts_upload(head)) {
      return segmented_upload(length, data, request.segments_dropped);
    }
    queues().sdo_segment.take(head);
    return drop_unfit();
  }
  return look_error_for_data();
}

/// Every frame of the requested node lands in the caller's reply before it is compared. A reply
/// that may be a second copy of the previous call's is held (unless `held` is null).
template <typename Record>
Outcome take_download_frame(const Record &record, const Request &request, uint8_t *reply_length,
                            uint8_t *reply_frame, HeldReply *held) {
  if (record_node(record) != request.node) return drop_unfit();
  const uint8_t count = decode_frame(record, reply_frame);
  *reply_length = count;
  if (!answers_download(reply_frame, count, request)) return drop_unfit();
  if constexpr (std::is_same_v<Record, SdoReplyQueue::Record>) {
    if (held != nullptr) {
      if (held->hold(AnswerKind::kSdoReply, record, reply_chars(count))) return kKeepPolling;
      held->superseded();
    }
    answer_taken(AnswerKind::kSdoReply, record.bytes.data(), reply_chars(count));
  }
  return reply(reply_frame[0] == kSdoAbortSpecifier ? RES_SDO_ABORT : RES_OK);
}

/// One poll of a download's wait: a reply, else a segment, else an error line.
Outcome look_download(const Request &request, uint8_t *reply_length, uint8_t *reply_frame,
                      HeldReply &held) {
  SdoReplyQueue::Record record;
  if (queues().sdo_reply.take_oldest(record)) {
    return take_download_frame(record, request, reply_length, reply_frame, &held);
  }
  if (held.due()) {
    return take_download_frame(held.record(), request, reply_length, reply_frame, nullptr);
  }
  SdoSegmentQueue::Record segment;
  if (queues().sdo_segment.take_oldest(segment)) {
    return take_download_frame(segment, request, reply_length, reply_frame, nullptr);
  }
  return look_error_for_data();
}

}  // namespace
}  // namespace tarnix::link

using namespace tarnix::link;

extern "C" int Tarnix_ReadSDO(uint8_t node, uint16_t index, uint8_t subindex, uint8_t *length,
                              uint8_t *data) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  Request request{node, index, subindex};
  const ShortCommand command = entry_command("S", request);
  // Only the first send drops what waits: a late answer to it answers the resend's request. The
  // answer to whichever send is not taken may still come: a resend puts the link out of step.
  start_exchange(kNoList, queues().sdo_reply, queues().sdo_segment, queues().error);
  request.segments_dropped = queues().sdo_segment.dropped();
  HeldReply held;
  for (uint32_t send = 0; send < kUploadSends; ++send) {
    if (!send_command(command.c_str())) return RES_TIMEOUT;
    if (send > 0) mark_out_of_step();
    const Outcome outcome =
        poll_wait(kUploadBudget, kYield, [&] { return look_upload(request, length, data, held); });
    if (outcome.answer != Answer::kNone) return outcome.result;
  }
  return RES_TIMEOUT;
}

extern "C" int Tarnix_WriteSDO(uint8_t node, uint16_t index, uint8_t subindex, uint8_t data_length,
                               const uint8_t *data, uint8_t *reply_length, uint8_t *reply) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  if (data_length > kMaxDownloadBytes) return RES_PARAMETER;
  const Request request{node, index, subindex};
  DownloadCommand command("s");
  command.hex(node, kByteField).hex(index, kWordField).hex(subindex, kByteField);
  command.hex(data_length, kByteField).ch('d');
  for (std::size_t k = 0; k < data_length; ++k)
    command.hex(data[k], kByteField);
  if (!send_fresh(command.c_str(), queues().sdo_reply, queues().sdo_segment, queues().error)) {
    return RES_TIMEOUT;
  }
  HeldReply held;
  return poll_wait(kDownloadBudget, kYield,
                   [&] { return look_download(request, reply_length, reply, held); })
      .result;
}

extern "C" int Tarnix_AbortSDO(uint8_t node, uint16_t index, uint8_t subindex) {
  if (!node_id_ok(node)) return RES_NODE_ID;
  const ShortCommand command = entry_command("O", {node, index, subindex});
  return send_and_await_ack(command.c_str(), kAbortBudget, kYield);
}
