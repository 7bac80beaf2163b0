// Once the first Tarnix_Configure has returned, the library allocates nothing: a workload of
// every family runs against a module on a pseudo-terminal while every call of malloc, calloc,
// realloc, aligned_alloc, posix_memalign and operator new in the process is counted. The
// module's own thread allocates nothing either, so the count is the library's.
//
// The sanitizers bring allocators of their own, so there the counting hooks are left out and
// the test is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "tarnix.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARNIX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNIX_SANITIZED 1
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};

}  // namespace

#ifndef TARNIX_SANITIZED
namespace {

void count_allocation() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
}

}  // namespace

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *block);

void *malloc(std::size_t size) {
  count_allocation();
  return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) {
  count_allocation();
  return __libc_calloc(count, size);
}
void *realloc(void *block, std::size_t size) {
  count_allocation();
  return __libc_realloc(block, size);
}
void *aligned_alloc(std::size_t alignment, std::size_t size) {
  count_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **block, std::size_t alignment, std::size_t size) {
  count_allocation();
  *block = __libc_memalign(alignment, size);
  return *block != nullptr ? 0 : ENOMEM;
}
void free(void *block) {
  __libc_free(block);
}
}

void *operator new(std::size_t size) {
  count_allocation();
  if (void *block = __libc_malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
  return operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  count_allocation();
  return __libc_malloc(size == 0 ? 1 : size);
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void *block) noexcept {
  __libc_free(block);
}
void operator delete[](void *block) noexcept {
  __libc_free(block);
}
void operator delete(void *block, std::size_t) noexcept {
  __libc_free(block);
}
void operator delete[](void *block, std::size_t) noexcept {
  __libc_free(block);
}
#endif

namespace {

using namespace std::string_view_literals;

/// The module's answer to each command of the workload, as the simulated module gave them.
struct Turn {
  const char *command;
  std::string_view reply;
};
const Turn kTurns[] = {
    {"C05", ">\r"sv},
    {"Q00", ">\r"sv},
    {"A05", ">\r"sv},
    {"M0501", ">\r"sv},
    {"M05", ">M0505\r"sv},
    {"g05006403", ">\r"sv},
    {"Y080", ">\r"sv},
    {"Ea", "^00004\x00\x02\x00\x05\rR00\r"sv},
    {"S05101801", ">i058431810014E525400\r"sv},
    {"S05100800", ">s058005461726E697820\r>s0581173696D756C6174\r"sv},
    {"s0562000101d01", ">i0586000620100000000\r"sv},
    {"O05100800", ">\r"sv},
    {"N0518510000", ">\r"sv},
    {"D05185t101020304", ">i0586000180100000000\r>i05860001A0000000000\r>i05880001A0141000406\r"sv},
    {"T0518501", ">\r"sv},
    {"p205120102", ">\r<P18520102\r"sv},
    {"P185", ">P1852AABB\r"sv},
    {"K05185t1", ">\r"sv},
    {"S05600001", ">i0584F00600120000000\r"sv},
    {"s0562000101d55", ">i0586000620100000000\r"sv},
    {"S05640101", ">i0584B01640100000000\r"sv},
    {"s0564110102dE803", ">i0586011640100000000\r"sv},
    {"s0510050004d80000000", ">i0586005100000000000\r"sv},
    {"S05100500", ">i0584305100080000000\r"sv},
    {"s0510140004d85000080", ">i0586014100000000000\r"sv},
    {"s0510140004d85000000", ">i0586014100000000000\r"sv},
    {"S05101400", ">i0584314100085000000\r"sv},
    {"Es0560000100641", ">\r"sv},
    {"Egs05", "^10006\x06\x00\x00\x00\x00\x01\r"sv},
    {"ES05600001", ">\r"sv},
    {"Ep18500641", ">\r"sv},
    {"Egp", "^20003\x01\x08\x05\r"sv},
    {"EP185", ">\r"sv},
    {"Egc00", "^3000C\x02\x00\x08\x00\x03\x00\x08\x02\x03\x00\x08\x05\r"sv},
    {"EW", ">\r"sv},
    {"ER", ">\r"sv},
    {"R05", ">\r"sv},
};
/// Answer to a command not in the table, so a wrong text fails at once rather than by timeout.
constexpr std::string_view kUnknown = "R63\r"sv;

std::string_view answer_to(const char *command) {
  for (const Turn &turn : kTurns) {
    if (std::strcmp(turn.command, command) == 0) return turn.reply;
  }
  return kUnknown;
}

/// Plays the module on the master with fixed buffers only, until no one holds the slave. Raw
/// mode comes from the library's own settings of the line.
void play_module(int master) {
  char line[300];
  std::size_t size = 0;
  char chunk[256];
  for (;;) {
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t k = 0; k < n; ++k) {
      if (chunk[k] != '\r') {
        if (size + 1 < sizeof line) line[size++] = chunk[k];
        continue;
      }
      line[size] = '\0';
      size = 0;
      const std::string_view reply = answer_to(line);
      if (write(master, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    }
  }
}

/// Every export once, the link closed and opened again at the end; results kept in order.
constexpr std::size_t kCalls = 36;
void workload(int (&results)[kCalls]) {
  uint8_t data[255];
  uint8_t length = 0;
  uint8_t byte = 0;
  uint16_t words[64];
  uint8_t subindexes[64];
  uint8_t node = 0;
  uint16_t cob_id = 0;
  int16_t analogue = 0;
  uint8_t reply[16];
  const uint8_t four[4] = {1, 2, 3, 4};
  std::size_t k = 0;
  results[k++] = Tarnix_AddNode(5);
  results[k++] = Tarnix_ChangeState(5, 1);
  results[k++] = Tarnix_GetState(5, &byte);
  results[k++] = Tarnix_Guarding(5, 100, 3);
  results[k++] = Tarnix_SendSYNC(0x80, 0, 0);
  results[k++] = Tarnix_ScanNodeList();
  results[k++] = Tarnix_ReadSDO(5, 0x1018, 1, &length, data);
  results[k++] = Tarnix_ReadSDO(5, 0x1008, 0, &length, data);
  results[k++] = Tarnix_WriteSDO(5, 0x6200, 1, 1, four, &length, reply);
  results[k++] = Tarnix_AbortSDO(5, 0x1008, 0);
  results[k++] = Tarnix_SetPDOResponse(5, 0x185, 1);
  results[k++] = Tarnix_InstallPDO(5, 0x185, 1, 1, four);
  results[k++] = Tarnix_PDOTxType(5, 0x185, 1);
  results[k++] = Tarnix_WritePDO(0x205, 1, 2, four);
  results[k++] = Tarnix_RemotePDO(0x185, &length, data);
  results[k++] = Tarnix_RemovePDO(5, 0x185, 1, 1);
  results[k++] = Tarnix_MsgResponse(&node, &cob_id, &length, data);
  results[k++] = Tarnix_ReadDI(5, 0, &byte);
  results[k++] = Tarnix_WriteDO(5, 0, 0x55);
  results[k++] = Tarnix_ReadAI(5, 0, &analogue);
  results[k++] = Tarnix_WriteAO(5, 0, 1000);
  results[k++] = Tarnix_ChaneSYNCID(5, 0x80);
  results[k++] = Tarnix_ChaneEMCYID(5, 0x85);
  results[k++] = Tarnix_SetSDOPolling(5, 0x6000, 1, 100, 1);
  results[k++] = Tarnix_GetSDOPollingList(5, words, subindexes);
  results[k++] = Tarnix_DelSDOPolling(5, 0x6000, 1);
  results[k++] = Tarnix_SetPDOPolling(0x185, 100, 1);
  results[k++] = Tarnix_GetPDOPollingList(words);
  results[k++] = Tarnix_DelPDOPolling(0x185);
  results[k++] = Tarnix_GetTotalCobIdList(0, data, words);
  results[k++] = Tarnix_SavePollingListToEEP();
  results[k++] = Tarnix_LoadPollingListFromEEP();
  results[k++] = Tarnix_RemoveNode(5);
  results[k++] = Tarnix_ShutdownMaster();
  results[k++] = Tarnix_Configure(5);
  results[k++] = static_cast<int>(Tarnix_GetVersion() * 100.0f + 0.5f);
}

TEST(Allocation, NoneAfterTheFirstConfigureInAWorkloadOfEveryFamily) {
#ifdef TARNIX_SANITIZED
  GTEST_SKIP() << "the sanitizers replace the allocator";
#endif
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const char *slave = ptsname(master);
  ASSERT_NE(slave, nullptr);
  ASSERT_EQ(setenv("TARNIX_COM0", slave, 1), 0);
  // Held open here too, so the master sees no hangup while the workload closes and reopens.
  const int keeper = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  std::thread module(play_module, master);

  ASSERT_EQ(Tarnix_Configure(5), RES_OK);
  int results[kCalls] = {};
  g_counting = true;
  workload(results);
  g_counting = false;
  const uint64_t allocations = g_allocations.load();
  EXPECT_EQ(Tarnix_ShutdownMaster(), RES_OK);
  close(keeper);
  module.join();
  close(master);

  EXPECT_EQ(allocations, 0u);
  // The abort frame answers the PDO installation; the event came with the PDO write; the
  // version reads 1.01.
  const int expected[kCalls] = {
      RES_OK, RES_OK, RES_OK,        RES_OK, RES_OK, RES_OK, RES_OK, RES_OK, RES_OK,
      RES_OK, RES_OK, RES_PDO_ABORT, RES_OK, RES_OK, RES_OK, RES_OK, RES_OK, RES_OK,
      RES_OK, RES_OK, RES_OK,        RES_OK, RES_OK, RES_OK, RES_OK, RES_OK, RES_OK,
      RES_OK, RES_OK, RES_OK,        RES_OK, RES_OK, RES_OK, RES_OK, RES_OK, 101};
  for (std::size_t k = 0; k < kCalls; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(results[k], expected[k]);
  }
}

}  // namespace
