// Line scan: recognises each message by its leading characters and files it.
#include "link/message.h"

#include <algorithm>
#include <cstring>

#include "link/hex.h"

namespace tarnix::link {
namespace {

/// One line under scan: positions at or past its end read as NUL.
class Line {
 public:
  explicit Line(const uint8_t (&buffer)[kLineBuffer]) noexcept
      : buffer_(buffer),
        length_(static_cast<std::size_t>(std::find(buffer, buffer + kLineBuffer - 1, uint8_t{0}) -
                                         buffer)) {}

  uint8_t at(std::size_t k) const noexcept { return k < length_ ? buffer_[k] : uint8_t{0}; }
  bool ends_at(std::size_t k) const noexcept { return k >= length_; }
  std::size_t length() const noexcept { return length_; }
  const uint8_t *from(std::size_t k) const noexcept { return buffer_ + k; }
  /// Raw buffer byte, for list payloads, which may run past a zero byte.
  uint8_t raw(std::size_t k) const noexcept { return buffer_[k]; }

 private:
  const uint8_t (&buffer_)[kLineBuffer];
  std::size_t length_;
};

/// Where the scan goes after a message: on at a position, or the line is done.
struct Next {
  bool done;
  std::size_t position;
};
constexpr Next line_done() {
  return {true, 0};
}
constexpr Next resume_at(std::size_t position) {
  return {false, position};
}

/// Files the text from p to the line's end, cut to what the record holds.
template <typename Queue>
Next file_to_end(const Line &line, std::size_t p, Queue &queue) {
  queue.file(line.from(p), std::min(line.length() - p, Queue::kWidth));
  return line_done();
}

/// The fixed-length kinds: where the length digit and the first field stand, the length range,
/// and the length of a message with L data bytes (2L + extra).
struct FixedKind {
  std::size_t length_digit;
  std::size_t first_field;
  unsigned min_length;
  std::size_t extra;
};
constexpr FixedKind kSdoReply{4, 2, 4, 5};
constexpr FixedKind kPdoEvent{5, 2, 0, 6};
constexpr FixedKind kSdoEvent{4, 2, 0, 5};
constexpr FixedKind kEmergency{8, 3, 0, 9};

/// Outcome of the fixed-length test.
struct FixedTest {
  enum Kind { kFiled, kLengthOutOfRange, kNotHex } kind;
  std::size_t position;  // kNotHex: the refused character; kFiled: the message's length
};

template <typename Queue>
FixedTest file_fixed(const Line &line, std::size_t p, const FixedKind &kind, Queue &queue) {
  const unsigned length = nibble(line.at(p + kind.length_digit));
  if (length < kind.min_length || length > 8) return {FixedTest::kLengthOutOfRange, 0};
  const std::size_t n = 2 * length + kind.extra;
  for (std::size_t q = p + kind.first_field; q < p + n; ++q) {
    if (!is_hex_digit(line.at(q))) return {FixedTest::kNotHex, q};
  }
  queue.file(line.from(p), n);
  return {FixedTest::kFiled, n};
}

/// After a filed message of n characters the next character is passed over unseen.
Next after_separator(const Line &line, std::size_t p, std::size_t n) {
  if (line.ends_at(p + n) || line.ends_at(p + n + 1)) return line_done();
  return resume_at(p + n + 1);
}

template <typename Queue>
Next fixed_message(const Line &line, std::size_t p, const FixedKind &kind, std::size_t on_length,
                   Queue &queue) {
  const FixedTest test = file_fixed(line, p, kind, queue);
  switch (test.kind) {
    case FixedTest::kLengthOutOfRange:
      return resume_at(p + on_length);
    case FixedTest::kNotHex:
      return resume_at(test.position);
    case FixedTest::kFiled:
      break;
  }
  return after_separator(line, p, test.position);
}

/// Where the answers of one line go: their queues, or nowhere for a line that came before the
/// command under way (read over and counted).
struct AnswerSink {
  ReplyQueues &queues;
  bool file;
  std::size_t passed = 0;
};

/// Takes an answer queue's place for a line whose answers are read over.
struct Unfiled {
  std::size_t *passed;
  void file(const uint8_t * /*unused*/, std::size_t /*unused*/) const noexcept { ++*passed; }
};

template <typename Queue>
Next answer_to_end(const Line &line, std::size_t p, Queue &queue, AnswerSink &sink) {
  if (sink.file) return file_to_end(line, p, queue);
  ++sink.passed;
  return line_done();
}

Next reply_message(const Line &line, std::size_t p, AnswerSink &sink) {
  ReplyQueues &queues = sink.queues;
  switch (line.at(p + 1)) {
    case 0: {
      const uint8_t ack = '>';
      if (sink.file)
        queues.ack.file(&ack, 1);
      else
        ++sink.passed;
      return line_done();
    }
    case 'M':
      return answer_to_end(line, p, queues.state, sink);
    case 'P':
      return answer_to_end(line, p, queues.remote_pdo, sink);
    case 's':
      return answer_to_end(line, p, queues.sdo_segment, sink);
    case 'i': {
      if (sink.file) return fixed_message(line, p, kSdoReply, 2, queues.sdo_reply);
      Unfiled unfiled{&sink.passed};
      return fixed_message(line, p, kSdoReply, 2, unfiled);
    }
    default:
      return line_done();
  }
}

Next event_message(const Line &line, std::size_t p, ReplyQueues &queues) {
  switch (line.at(p + 1)) {
    case 'P':
      return fixed_message(line, p, kPdoEvent, 2, queues.event);
    case 'i':
      file_fixed(line, p, kSdoEvent, queues.event);
      return line_done();
    case 'R':
      if (line.at(p + 4) == '_') file_to_end(line, p, queues.event);
      return line_done();
    case 'E':
      if (line.at(p + 2) != 'M') return resume_at(p + 1);
      return fixed_message(line, p, kEmergency, 3, queues.event);
    default:
      return resume_at(p + 1);
  }
}

Next error_line(const Line &line, std::size_t p, AnswerSink &sink) {
  if (!line.ends_at(p + 2) && line.ends_at(p + 3)) {
    if (sink.file)
      sink.queues.error.file(line.from(p), 3);
    else
      ++sink.passed;
  }
  return line_done();
}

/// A list payload longer than the record's area is cut to its first 100 bytes, and the length
/// stored says how many were kept.
Next list_message(const Line &line, std::size_t p, AnswerSink &sink) {
  const unsigned type = nibble(line.at(p + 1));
  if (type >= kListTypes) return resume_at(p + 1);
  const unsigned a = nibble(line.at(p + 2));
  const unsigned b = nibble(line.at(p + 3));
  const unsigned c = nibble(line.at(p + 4));
  const unsigned d = nibble(line.at(p + 5));
  const uint32_t length = (((((a % 16) * 16 + b) % 256) * 16 + c) % 4096) * 16 + d;
  const auto kept = static_cast<uint32_t>(std::min<std::size_t>(length, kListPayloadBytes));
  uint8_t record[kListRecordWidth];
  for (std::size_t k = 0; k < 4; ++k)
    record[k] = static_cast<uint8_t>(kept >> (8 * k));
  for (std::size_t k = 0; k < kept; ++k)
    record[4 + k] = line.raw(p + 6 + k);
  if (sink.file)
    sink.queues.list[type].file(record, 4 + kept);
  else
    ++sink.passed;
  return resume_at(p + 1);
}

}  // namespace

std::size_t scan_line(const uint8_t (&buffer)[kLineBuffer], ReplyQueues &queues,
                      bool file_answers) noexcept {
  const Line line(buffer);
  AnswerSink sink{queues, file_answers};
  std::size_t p = 0;
  while (p < kScanLimit) {
    Next next;
    switch (line.at(p)) {
      case 0:
        return sink.passed;
      case '>':
        next = reply_message(line, p, sink);
        break;
      case '<':
        next = event_message(line, p, queues);
        break;
      case 'R':
        next = error_line(line, p, sink);
        break;
      case '^':
        next = list_message(line, p, sink);
        break;
      default:
        next = resume_at(p + 1);
        break;
    }
    if (next.done) return sink.passed;
    p = next.position;
  }
  return sink.passed;
}

}  // namespace tarnix::link
