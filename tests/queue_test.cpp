// The reply queue's index rules, and its safety without a lock under a racing producer.
#include "link/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace tarnix::link {
namespace {

using SmallQueue = ReplyQueue<5, 8>;

// Files the characters without the terminating zero, so filing "XY" touches two bytes of a slot
// and leaves the third as it was.
void file_text(SmallQueue &queue, const char *text) {
  queue.file(reinterpret_cast<const uint8_t *>(text), std::strlen(text));
}

// Takes the oldest record but returns just its first byte, so the texts a test wants to tell apart
// must differ in their first character. "(empty)" is longer than one character and cannot be
// mistaken for a record.
std::string oldest_text(SmallQueue &queue) {
  SmallQueue::Record record;
  if (!queue.take_oldest(record)) return "(empty)";
  return std::string(reinterpret_cast<const char *>(record.bytes.data()), 1);
}

TEST(ReplyQueue, WrapsAtItsSlotCountAndHoldsOneLessThanIt) {
  SmallQueue queue;
  for (const char *text : {"a", "b", "c", "d"})
    file_text(queue, text);
  // Four records fill the queue, in slots 0 to 3. The fifth slot stays free because equal indices
  // mean an empty queue, so a full one must keep them apart.
  EXPECT_EQ(queue.write_index(), 4);
  EXPECT_EQ(queue.read_index(), 0);
  EXPECT_EQ(queue.dropped(), 0u);
  file_text(queue, "e");  // into slot C - 1: the write index wraps, the oldest is dropped
  EXPECT_EQ(queue.write_index(), 0);
  EXPECT_EQ(queue.read_index(), 1);
  EXPECT_EQ(queue.dropped(), 1u);
  // "b" to "e" lie in slots 1 to 4, so these four takes run up to the end of the ring.
  EXPECT_EQ(oldest_text(queue), "b");
  EXPECT_EQ(oldest_text(queue), "c");
  EXPECT_EQ(oldest_text(queue), "d");
  EXPECT_EQ(oldest_text(queue), "e");
  EXPECT_EQ(queue.read_index(), 0);  // taking from slot C - 1 wraps the read index
  EXPECT_EQ(oldest_text(queue), "(empty)");
}

TEST(ReplyQueue, DropWithTheReadIndexAtTheLastSlotWrapsIt) {
  SmallQueue queue;
  // Filing four records and taking them again moves both indices from 0 to 4 without a drop, which
  // leaves the queue empty at its last slot.
  for (int k = 0; k < 4; ++k)
    file_text(queue, "x");
  for (int k = 0; k < 4; ++k)
    ASSERT_TRUE(queue.take_oldest());
  // Both indices at 4 (C - 1); fill up to 4 records, then one more.
  for (const char *text : {"a", "b", "c", "d"})
    file_text(queue, text);
  // "a" went into slot 4 and "b", "c" and "d" into slots 0 to 2. Filing "e" into slot 3 would make
  // the write index meet the read index at 4, so "a" is dropped and the read index wraps to 0.
  EXPECT_EQ(queue.read_index(), 4);
  EXPECT_EQ(queue.write_index(), 3);
  file_text(queue, "e");
  EXPECT_EQ(queue.read_index(), 0);
  EXPECT_EQ(oldest_text(queue), "b");
}

TEST(ReplyQueue, FilingWritesOnlyTheBytesItFillsAndClearingKeepsSlots) {
  SmallQueue queue;
  file_text(queue, "abcdefgh");
  ASSERT_TRUE(queue.take_oldest());
  // "abcdefgh" used slot 0; these four fill slots 1 to 4 and bring the write index back to 0.
  for (int k = 0; k < 4; ++k)
    file_text(queue, "x");  // slot 0 again next
  for (int k = 0; k < 4; ++k)
    ASSERT_TRUE(queue.take_oldest());
  file_text(queue, "XY");
  SmallQueue::Record record;
  // A peek copies the record and leaves it in the queue, so the clear below still has something to
  // remove.
  ASSERT_TRUE(queue.peek(record));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(record.bytes.data()), 8), "XYcdefgh");
  queue.clear();
  EXPECT_FALSE(queue.has_records());
  EXPECT_FALSE(queue.peek(record));
  EXPECT_EQ(queue.read_index(), queue.write_index());
}

TEST(ReplyQueue, TakeRefusesARecordDroppedAfterItsPeek) {
  SmallQueue queue;
  file_text(queue, "a");
  SmallQueue::Record stale;
  ASSERT_TRUE(queue.peek(stale));
  for (const char *text : {"b", "c", "d", "e"})
    file_text(queue, text);  // "a" dropped
  // The read index has moved on to slot 1 while the stale record names slot 0. The refusal
  // consumes nothing, so "b" is still the oldest.
  EXPECT_FALSE(queue.take(stale));
  EXPECT_EQ(oldest_text(queue), "b");
}

TEST(ReplyQueue, TakeRefusesASlotRefilledWhileTheIndexCameRoundAgain) {
  SmallQueue queue;
  file_text(queue, "a");
  SmallQueue::Record stale;
  ASSERT_TRUE(queue.peek(stale));
  // Enough filings that the read index leaves slot 0 and comes back to it.
  for (int k = 0; k < 5; ++k)
    file_text(queue, "z");
  // The five "z" filings dropped "a" and the first "z", leaving the read index at 2. Three takes
  // carry it through slots 3 and 4 to 0, where the last "z" now lies.
  for (int k = 0; k < 3; ++k)
    ASSERT_TRUE(queue.take_oldest());
  for (int k = 0; k < 3; ++k)
    file_text(queue, "w");
  // The slot number matches again, so comparing indices alone would accept the stale record.
  ASSERT_EQ(queue.read_index(), stale.slot);
  const uint32_t dropped = queue.dropped();
  EXPECT_FALSE(queue.take(stale));
  EXPECT_EQ(queue.dropped(), dropped + 1);  // the record it consumed is counted, not lost
}

TEST(ReplyQueues, ClearAllEmptiesEveryQueueWhateverItsSlotsHold) {
  ReplyQueues all;
  const uint8_t byte = '>';
  // Each queue gets one record, so a queue that clear_all misses shows up below. A queue added to
  // ReplyQueues needs a line in both halves of this test.
  all.ack.file(&byte, 1);
  all.state.file(&byte, 1);
  all.sdo_reply.file(&byte, 1);
  all.sdo_segment.file(&byte, 1);
  all.remote_pdo.file(&byte, 1);
  all.error.file(&byte, 1);
  all.event.file(&byte, 1);
  for (auto &list : all.list)
    list.file(&byte, 1);
  all.clear_all();
  EXPECT_FALSE(all.ack.has_records());
  EXPECT_FALSE(all.state.has_records());
  EXPECT_FALSE(all.sdo_reply.has_records());
  EXPECT_FALSE(all.sdo_segment.has_records());
  EXPECT_FALSE(all.remote_pdo.has_records());
  EXPECT_FALSE(all.error.has_records());
  EXPECT_FALSE(all.event.has_records());
  for (auto &list : all.list)
    EXPECT_FALSE(list.has_records());
}

// A producer files numbered records into a small queue as fast as it can while a consumer
// takes them: every record taken is whole, none twice, the numbers only increase, and every
// record is either taken or counted as dropped.
using StressQueue = ReplyQueue<4, 32>;

void file_numbered(StressQueue &queue, uint32_t number) {
  uint8_t bytes[32];
  // The number is repeated eight times over the 32 bytes, so a record mixed from two filings has
  // words that differ.
  for (std::size_t k = 0; k < sizeof bytes; k += 4)
    std::memcpy(bytes + k, &number, 4);
  queue.file(bytes, sizeof bytes);
}

TEST(ReplyQueueStress, RacingProducerNeverTearsRepeatsOrLosesCount) {
  static StressQueue queue;
  constexpr uint32_t kRecords = 400000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (uint32_t n = 1; n <= kRecords; ++n)
      file_numbered(queue, n);
    // The release store pairs with the consumer's acquire load: once the consumer sees true, the
    // last filing has happened before it.
    done.store(true, std::memory_order_release);
  });
  uint32_t taken = 0;
  uint32_t last = 0;
  bool whole = true;
  bool increasing = true;
  // Results go into flags that are checked once after the race, so a failure is reported once and
  // not for each record.
  auto take_one = [&] {
    StressQueue::Record record;
    if (!queue.take_oldest(record)) return false;
    uint32_t first;
    std::memcpy(&first, record.bytes.data(), 4);
    for (std::size_t k = 4; k < 32; k += 4) {
      uint32_t part;
      std::memcpy(&part, record.bytes.data() + k, 4);
      whole = whole && part == first;
    }
    increasing = increasing && first > last;
    last = first;
    ++taken;
    return true;
  };
  while (!done.load(std::memory_order_acquire))
    take_one();
  producer.join();
  // Up to three records can remain after the producer ends. They must be taken before the totals
  // are compared.
  while (take_one()) {
  }
  EXPECT_TRUE(whole);
  EXPECT_TRUE(increasing);
  // A full queue gives up its oldest record, so the last number filed is still there to be taken
  // at the end.
  EXPECT_EQ(last, kRecords);
  EXPECT_EQ(taken + queue.dropped(), kRecords);
  EXPECT_GT(taken, 0u);
}

TEST(ReplyQueueStress, EmptyingWhileTheProducerFilesLeavesAValidQueue) {
  static StressQueue queue;
  constexpr uint32_t kRecords = 200000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (uint32_t n = 1; n <= kRecords; ++n)
      file_numbered(queue, n);
    done.store(true, std::memory_order_release);
  });
  uint32_t last = 0;
  bool valid = true;
  while (!done.load(std::memory_order_acquire)) {
    queue.clear();
    const uint8_t r = queue.read_index();
    const uint8_t w = queue.write_index();
    // The producer moves the indices between these two reads, so they can be checked for their
    // range but not against each other.
    valid = valid && r < StressQueue::kSlots && w < StressQueue::kSlots;
    StressQueue::Record record;
    if (queue.take_oldest(record)) {
      uint32_t number;
      std::memcpy(&number, record.bytes.data(), 4);
      // Clearing skips numbers but must not bring back an old one.
      valid = valid && number > last;
      last = number;
    }
  }
  producer.join();
  queue.clear();
  EXPECT_TRUE(valid);
  EXPECT_FALSE(queue.has_records());
  // Filing and taking one more record shows that the indices left by the race still work together.
  file_numbered(queue, kRecords + 1);
  StressQueue::Record record;
  ASSERT_TRUE(queue.take_oldest(record));
  uint32_t number;
  std::memcpy(&number, record.bytes.data(), 4);
  EXPECT_EQ(number, kRecords + 1);
}

}  // namespace
}  // namespace tarnix::link
