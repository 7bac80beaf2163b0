// Reply queues: fixed rings in static storage, filed by the receive thread and taken by the
// exports, shared without a lock.
//
// Why it is safe without a lock:
// - The receive thread alone writes record bytes and the write index. It writes a slot only at
//   the write index, which is never part of the live range [read, write), and publishes the
//   slot by storing the write index with release; a reader loads it with acquire.
// - Both sides move the read index only by compare-and-swap, so a record is either dropped by
//   the receive thread (queue full) or taken by the reader, never both. A full queue drops its
//   oldest record before the new write index is published, so a reader never sees a full ring
//   as empty, and emptying it at any moment leaves indices that describe a valid queue.
// - A reader copies a record out before taking it. Each slot carries a sequence number that is
//   odd while the slot is written; a copy whose number changed meanwhile is torn and thrown
//   away. A take succeeds only for the very record that was copied (same slot and number), so
//   a reader acts only on a record that it took whole.
// - Emptying the queues moves the read index up to the write index; the write index belongs
//   to the receive thread and is never written by anyone else.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarnix::link {

template <uint8_t C, std::size_t W>
class ReplyQueue {
  static_assert(C >= 2, "a queue holds at most C - 1 records");

 public:
  static constexpr uint8_t kSlots = C;
  static constexpr std::size_t kWidth = W;

  /// A copy of one record with the slot and sequence number that identify it.
  struct Record {
    std::array<uint8_t, W> bytes;
    uint8_t slot;
    uint32_t seq;

    uint8_t operator[](std::size_t k) const { return bytes[k]; }
  };

  bool has_records() const noexcept {
    return read_.load(std::memory_order_acquire) != write_.load(std::memory_order_acquire);
  }

  /// Copies the oldest record whole; false when the queue is empty. Nothing is taken.
  bool peek(Record &out) const noexcept {
    for (;;) {
      const uint8_t r = read_.load(std::memory_order_acquire);
      if (r == write_.load(std::memory_order_acquire)) return false;
      const uint32_t before = seq_[r].load(std::memory_order_acquire);
      if ((before & 1u) != 0) continue;  // being rewritten: it was dropped meanwhile
      // Acquire loads keep the second look at the number after the copy.
      for (std::size_t k = 0; k < W; ++k) {
        out.bytes[k] = bytes_[r][k].load(std::memory_order_acquire);
      }
      if (seq_[r].load(std::memory_order_relaxed) != before) continue;
      out.slot = r;
      out.seq = before;
      return true;
    }
  }

  /// Takes exactly the record that peek copied; false when it was dropped in between.
  bool take(const Record &record) noexcept {
    uint8_t expected = record.slot;
    if (!read_.compare_exchange_strong(expected, next(record.slot), std::memory_order_acq_rel)) {
      return false;
    }
    if (seq_[record.slot].load(std::memory_order_acquire) != record.seq) {
      // The slot was dropped and refilled between the copy and the take: the record taken is
      // not the one copied. It is counted as dropped, so no record goes uncounted.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  /// Copies and takes the oldest record; false when the queue is empty.
  bool take_oldest(Record &out) noexcept {
    while (peek(out)) {
      if (take(out)) return true;
    }
    return false;
  }

  /// Takes the oldest record without reading it; false when the queue is empty.
  bool take_oldest() noexcept {
    uint8_t r = read_.load(std::memory_order_acquire);
    while (r != write_.load(std::memory_order_acquire)) {
      if (read_.compare_exchange_weak(r, next(r), std::memory_order_acq_rel)) return true;
    }
    return false;
  }

  /// Drops every record by moving the read index up to the write index.
  void clear() noexcept {
    read_.store(write_.load(std::memory_order_acquire), std::memory_order_release);
  }

  /// Files one record (receive thread only): bytes beyond n keep what the slot held.
  void file(const uint8_t *bytes, std::size_t n) noexcept {
    const uint8_t w = write_.load(std::memory_order_relaxed);
    const uint32_t seq = seq_[w].load(std::memory_order_relaxed);
    seq_[w].store(seq + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees any new byte also sees the odd number before it.
    for (std::size_t k = 0; k < n && k < W; ++k) {
      bytes_[w][k].store(bytes[k], std::memory_order_release);
    }
    seq_[w].store(seq + 2, std::memory_order_release);
    const uint8_t advanced = next(w);
    uint8_t oldest = advanced;
    if (read_.compare_exchange_strong(oldest, next(advanced), std::memory_order_acq_rel)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    write_.store(advanced, std::memory_order_release);
    filed_.fetch_add(1, std::memory_order_release);
  }

  uint8_t read_index() const noexcept { return read_.load(std::memory_order_acquire); }
  uint8_t write_index() const noexcept { return write_.load(std::memory_order_acquire); }
  /// Records lost to a full queue since load.
  uint32_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  /// Records filed since load, counted after each is published.
  uint32_t filed() const noexcept { return filed_.load(std::memory_order_acquire); }

 private:
  static constexpr uint8_t next(uint8_t index) noexcept {
    return index + 1 >= C ? uint8_t{0} : static_cast<uint8_t>(index + 1);
  }

  std::atomic<uint8_t> read_{0};
  std::atomic<uint8_t> write_{0};
  std::atomic<uint32_t> dropped_{0};
  std::atomic<uint32_t> filed_{0};
  std::array<std::atomic<uint32_t>, C> seq_{};
  std::array<std::array<std::atomic<uint8_t>, W>, C> bytes_{};
};

/// Slot counts and record widths of the eleven queues.
inline constexpr std::size_t kListPayloadBytes = 100;
inline constexpr std::size_t kListRecordWidth = 4 + kListPayloadBytes;

using AckQueue = ReplyQueue<50, 5>;
using StateQueue = ReplyQueue<50, 10>;
using SdoReplyQueue = ReplyQueue<50, 50>;
using SdoSegmentQueue = ReplyQueue<20, 256>;
using RemotePdoQueue = ReplyQueue<50, 50>;
using ErrorQueue = ReplyQueue<20, 10>;
using EventQueue = ReplyQueue<100, 50>;
using ListQueue = ReplyQueue<3, kListRecordWidth>;

/// List types 0 to 3 select the list queue.
enum ListType : uint8_t { kType0List = 0, kSdoPollList = 1, kPdoPollList = 2, kCobIdList = 3 };
inline constexpr std::size_t kListTypes = 4;

struct ReplyQueues {
  AckQueue ack;
  StateQueue state;
  SdoReplyQueue sdo_reply;
  SdoSegmentQueue sdo_segment;
  RemotePdoQueue remote_pdo;
  ErrorQueue error;
  EventQueue event;
  std::array<ListQueue, kListTypes> list;

  /// Records filed since load into the queues that hold answers to commands: every queue but
  /// the events and the scan's list of type 0, which no export takes.
  uint32_t answers_filed() const noexcept {
    uint32_t filed = 0;
    each_answer_queue([&](const auto &queue) { filed += queue.filed(); });
    return filed;
  }

  /// Drops what waits in every queue that holds answers (as answers_filed counts them).
  void clear_answers() noexcept {
    each_answer_queue([](auto &queue) { queue.clear(); });
  }

  /// Calls f with each queue that holds answers to commands.
  template <typename F>
  void each_answer_queue(F &&f) {
    f(ack), f(state), f(sdo_reply), f(sdo_segment), f(remote_pdo), f(error);
    f(list[kSdoPollList]), f(list[kPdoPollList]), f(list[kCobIdList]);
  }
  template <typename F>
  void each_answer_queue(F &&f) const {
    f(ack), f(state), f(sdo_reply), f(sdo_segment), f(remote_pdo), f(error);
    f(list[kSdoPollList]), f(list[kPdoPollList]), f(list[kCobIdList]);
  }

  /// Empties all eleven queues; slot contents stay.
  void clear_all() noexcept {
    ack.clear();
    state.clear();
    sdo_reply.clear();
    sdo_segment.clear();
    remote_pdo.clear();
    error.clear();
    event.clear();
    for (auto &queue : list)
      queue.clear();
  }
};

/// The process's queues, in static storage, zero at load.
ReplyQueues &queues() noexcept;

/// Payload length stored in a list record (the low 16 bits count for the readers).
inline uint32_t list_length(const ListQueue::Record &record) {
  return static_cast<uint32_t>(record[0]) | static_cast<uint32_t>(record[1]) << 8 |
         static_cast<uint32_t>(record[2]) << 16 | static_cast<uint32_t>(record[3]) << 24;
}

/// Payload byte k (0 to 99) of a list record.
inline uint8_t list_payload(const ListQueue::Record &record, std::size_t k) {
  return record[4 + k];
}

}  // namespace tarnix::link
