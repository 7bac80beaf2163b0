// The workload that the fault tests (tests/fault_e2e_test.cpp) and the soak (soak/soak.cpp) run
// against the simulated module: idempotent calls of every family, each with its poll budget,
// the results its export may give and the module's documented answer. Around them: a count of
// the pauses the calling thread makes, outputs guarded past the room the header gives them, a
// watchdog for a call that never returns, and the tally of the flood's numbered events.
//
// Idempotent: a call leaves the module as it found it, so a late or doubled answer that the
// next wait takes instead of its own carries the same data. A call that a fault cuts short can
// leave the module changed (the EMCY COB-ID marked invalid between its two writes) until the
// same call runs whole again; answers given meanwhile carry that state.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/platform.h"
#include "link/queues.h"
#include "link/step.h"
#include "sim.h"
#include "tarnix.h"

namespace tarnix::soak {

using Clock = std::chrono::steady_clock;

// ---- Pauses counted on the application's thread ---------------------------------------------

inline std::atomic<std::thread::id> g_counted_thread;
inline std::atomic<uint64_t> g_pauses{0};

inline void count_pause() {
  if (std::this_thread::get_id() == g_counted_thread.load()) g_pauses.fetch_add(1);
}
inline void counting_sleep(uint32_t ms) {
  count_pause();
  link::kSystemPlatform.sleep_ms(ms);
}
inline void counting_sleep_until_ready(uint32_t ms, bool (*ready)()) {
  count_pause();
  link::kSystemPlatform.sleep_until_ready(ms, ready);
}

/// Puts the system's platform in place with every pause of the calling thread counted.
inline void count_pauses_of_this_thread() {
  static const link::Platform platform = [] {
    link::Platform p = link::kSystemPlatform;
    p.sleep_ms = counting_sleep;
    p.sleep_until_ready = counting_sleep_until_ready;
    return p;
  }();
  g_counted_thread = std::this_thread::get_id();
  link::install_platform(&platform);
}

// ---- A call that does not return ends the run ----------------------------------------------

/// Aborts the process, naming the call, when one runs longer than any budget could last. Its
/// thread ends with the process's static objects.
class Watchdog {
 public:
  static constexpr auto kLongest = std::chrono::seconds(30);

  static Watchdog &instance() {
    static Watchdog dog;
    return dog;
  }
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  void watch(const char *name) {
    name_ = name;
    due_ = (Clock::now() + kLongest).time_since_epoch().count();
  }
  void done() { due_ = 0; }

 private:
  Watchdog() = default;

  void look() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int64_t due = due_.load();
      if (due != 0 && Clock::now().time_since_epoch().count() > due) {
        std::fprintf(stderr, "%s has not returned after 30 s\n", name_.load());
        std::abort();
      }
    }
  }

  std::atomic<const char *> name_{""};
  std::atomic<int64_t> due_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_{[this] { look(); }};
};

// ---- Outputs with guard bytes past their room ----------------------------------------------

inline constexpr uint8_t kGuard = 0xC3;
inline constexpr uint16_t kGuardWord = 0xC3C3;
inline constexpr std::size_t kGuardCount = 16;

template <typename T, std::size_t Room>
struct Guarded {
  std::array<T, Room + kGuardCount> cells;
  T *get() { return cells.data(); }
  void prime(T value) { cells.fill(value); }
  bool intact(T value) const {
    return std::all_of(cells.begin() + Room, cells.end(), [&](T c) { return c == value; });
  }
  std::vector<T> first(std::size_t n) const {
    return {cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(n)};
  }
};

/// Every output an export may write, each with the room the header gives it.
struct Outputs {
  uint8_t length;
  uint8_t reply_length;
  uint8_t state;
  uint8_t value8;
  int16_t value16;
  Guarded<uint8_t, TARNIX_UPLOAD_ROOM> data;
  Guarded<uint8_t, TARNIX_SDO_REPLY_ROOM> reply;
  Guarded<uint16_t, TARNIX_SDO_POLL_LIST_ROOM> indexes;
  Guarded<uint8_t, TARNIX_SDO_POLL_LIST_ROOM> subindexes;
  Guarded<uint16_t, TARNIX_PDO_POLL_LIST_ROOM> pdo_cob_ids;
  Guarded<uint8_t, TARNIX_COB_ID_LIST_ROOM> first_bytes;
  Guarded<uint16_t, TARNIX_COB_ID_LIST_ROOM> cob_ids;

  void prime() {
    length = reply_length = state = value8 = kGuard;
    value16 = static_cast<int16_t>(kGuardWord);
    data.prime(kGuard);
    reply.prime(kGuard);
    indexes.prime(kGuardWord);
    subindexes.prime(kGuard);
    pdo_cob_ids.prime(kGuardWord);
    first_bytes.prime(kGuard);
    cob_ids.prime(kGuardWord);
  }
  bool intact() const {
    return data.intact(kGuard) && reply.intact(kGuard) && indexes.intact(kGuardWord) &&
           subindexes.intact(kGuard) && pdo_cob_ids.intact(kGuardWord) &&
           first_bytes.intact(kGuard) && cob_ids.intact(kGuardWord);
  }
};

// ---- The steps ------------------------------------------------------------------------------

/// Poll budgets of the exports. An upload also waits up to 100 polls per segment, and a segment
/// brings at least one of the 255 bytes an upload may deliver.
inline constexpr uint64_t kAck = 25001;
inline constexpr uint64_t kLong = 50001;
inline constexpr uint64_t kAddNode = 2001;
inline constexpr uint64_t kRead = 2 * 20001 + 100 * (TARNIX_UPLOAD_ROOM + 2);

/// The node the workload talks to: operational, its inputs held at kInputs.
inline constexpr uint8_t kNode = 5;
inline constexpr uint8_t kInputs = 0xA5;

struct Step {
  const char *name;
  const char *family;
  /// Library codes the export returns besides module error numbers.
  std::vector<int> codes;
  uint64_t budget;
  std::function<int(Outputs &)> call;
  /// What differs from the module's documented answer in the outputs of a success; empty when
  /// nothing does.
  std::function<std::string(const Outputs &)> check = [](const Outputs &) { return ""; };
  /// The answer tells the module's state, which a call that a fault cut short can leave changed
  /// until that call runs whole again (the EMCY COB-ID marked invalid between its two writes).
  bool tells_module_state = false;
};

template <typename T>
std::string differs(const char *what, const std::vector<T> &got, const std::vector<T> &want) {
  if (got == want) return "";
  std::string text = std::string(what) + ":";
  for (T v : got)
    text += " " + std::to_string(v);
  text += " instead of";
  for (T v : want)
    text += " " + std::to_string(v);
  return text;
}

inline const std::vector<int> kNodeCodes = {RES_OK, RES_NODE_ID, RES_TIMEOUT};
inline const std::vector<int> kPlainCodes = {RES_OK, RES_TIMEOUT};
inline const std::vector<int> kReadCodes = {RES_OK, RES_DATA_LENGTH, RES_NODE_ID, RES_TIMEOUT};
inline const std::vector<int> kWriteCodes = {RES_OK, RES_SDO_ABORT, RES_NODE_ID, RES_TIMEOUT};
inline const std::vector<int> kInputCodes = {RES_OK, RES_IO_ABORT, RES_DATA_LENGTH, RES_NODE_ID,
                                             RES_TIMEOUT};
inline const std::vector<int> kPdoNodeCodes = {RES_OK, RES_NODE_ID, RES_PARAMETER, RES_TIMEOUT};

inline std::vector<Step> network_steps() {
  return {
      {"AddNode", "network", kNodeCodes, kAddNode, [](Outputs &) { return Tarnix_AddNode(kNode); }},
      {"GetState", "network", kNodeCodes, kAck,
       [](Outputs &o) { return Tarnix_GetState(kNode, &o.state); },
       [](const Outputs &o) {
         return differs<int>("state", {o.state}, {0x05});  // operational
       }},
      {"ChangeState", "network", kPdoNodeCodes, kAck,
       [](Outputs &) { return Tarnix_ChangeState(kNode, 1); }},
      {"Guarding", "network", kNodeCodes, kAck,
       [](Outputs &) { return Tarnix_Guarding(kNode, 0, 0); }},
      {"SendSYNC", "network", kPlainCodes, kAck,
       [](Outputs &) { return Tarnix_SendSYNC(0x80, 0, 0); }},
  };
}

inline std::vector<Step> sdo_steps() {
  return {
      {"ReadSDO 1000", "sdo", kReadCodes, kRead,
       [](Outputs &o) { return Tarnix_ReadSDO(kNode, 0x1000, 0, &o.length, o.data.get()); },
       [](const Outputs &o) {
         return differs<uint8_t>("device type", o.data.first(o.length),
                                 {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0F, 0x00});
       }},
      {"ReadSDO 1008", "sdo", kReadCodes, kRead,
       [](Outputs &o) { return Tarnix_ReadSDO(kNode, 0x1008, 0, &o.length, o.data.get()); },
       [](const Outputs &o) {
         return differs<uint8_t>("device name", o.data.first(o.length),
                                 {0x00, 'T', 'a', 'r', 'n', 'i', 'x', ' ',  //
                                  0x10, 's', 'i', 'm', 'u', 'l', 'a', 't',  //
                                  0x00, 'e', 'd', ' ', 'I', '/', 'O', ' ',  //
                                  0x17, 'n', 'o', 'd', 'e', 0,   0,   0});
       }},
      {"WriteSDO", "sdo", kWriteCodes, kAck,
       [](Outputs &o) {
         const uint8_t out[1] = {0x3C};
         return Tarnix_WriteSDO(kNode, 0x6200, 1, 1, out, &o.reply_length, o.reply.get());
       },
       [](const Outputs &o) {
         return differs<uint8_t>("download reply", o.reply.first(o.reply_length),
                                 {0x60, 0x00, 0x62, 0x01, 0, 0, 0, 0});
       }},
      {"AbortSDO", "sdo", kNodeCodes, kAck,
       [](Outputs &) { return Tarnix_AbortSDO(kNode, 0x1008, 0); }},
  };
}

inline std::vector<Step> pdo_steps() {
  return {
      {"WritePDO",
       "pdo",
       {RES_OK, RES_DATA_LENGTH, RES_TIMEOUT},
       kAck,
       [](Outputs &) {
         const uint8_t out[1] = {0x3C};
         return Tarnix_WritePDO(0x205, 0, 1, out);
       }},
      {"RemotePDO", "pdo", kPlainCodes, kAck,
       [](Outputs &o) { return Tarnix_RemotePDO(0x185, &o.length, o.reply.get()); },
       [](const Outputs &o) {
         return differs<uint8_t>("inputs", o.reply.first(o.length), {kInputs});
       }},
      {"PDOTxType", "pdo", kNodeCodes, kAck,
       [](Outputs &) { return Tarnix_PDOTxType(kNode, 0x185, 0xFF); }},
  };
}

inline std::vector<Step> profile_steps() {
  return {
      {"ReadDI", "profile", kInputCodes, kRead,
       [](Outputs &o) { return Tarnix_ReadDI(kNode, 0, &o.value8); },
       [](const Outputs &o) { return differs<int>("inputs", {o.value8}, {kInputs}); }},
      {"WriteDO", "profile", kWriteCodes, kAck,
       [](Outputs &) { return Tarnix_WriteDO(kNode, 0, 0x3C); }},
      {"ReadAI", "profile", kInputCodes, kRead,
       [](Outputs &o) { return Tarnix_ReadAI(kNode, 0, &o.value16); },
       [](const Outputs &o) {
         // The input is a sine of amplitude 12000.
         return std::abs(o.value16) <= 12000 ? "" : "analogue input " + std::to_string(o.value16);
       }},
      {"WriteAO", "profile", kWriteCodes, kAck,
       [](Outputs &) { return Tarnix_WriteAO(kNode, 0, 1000); }},
      {"ChaneSYNCID", "profile", kWriteCodes, kAck + kRead,
       [](Outputs &) { return Tarnix_ChaneSYNCID(kNode, 0x80); }},
      {"ChaneEMCYID", "profile", kWriteCodes, 2 * kAck + kRead,
       [](Outputs &) { return Tarnix_ChaneEMCYID(kNode, 0x85); }},
  };
}

inline std::vector<Step> polling_steps() {
  return {
      {"SetSDOPolling", "polling", kNodeCodes, kAck,
       [](Outputs &) { return Tarnix_SetSDOPolling(kNode, 0x6000, 1, 60000, 1); }},
      {"SetPDOPolling", "polling", kPlainCodes, kAck,
       [](Outputs &) { return Tarnix_SetPDOPolling(0x185, 60000, 1); }},
      {"GetSDOPollingList", "polling", kPlainCodes, kAck,
       [](Outputs &o) {
         return Tarnix_GetSDOPollingList(kNode, o.indexes.get(), o.subindexes.get());
       },
       [](const Outputs &o) {
         // One entry: the elements after it keep what they held.
         return differs<uint16_t>("indexes", o.indexes.first(2), {0x6000, kGuardWord}) +
                differs<uint8_t>("subindexes", o.subindexes.first(2), {1, kGuard});
       }},
      {"GetPDOPollingList", "polling", kPlainCodes, kAck,
       [](Outputs &o) { return Tarnix_GetPDOPollingList(o.pdo_cob_ids.get()); },
       [](const Outputs &o) {
         return differs<uint16_t>("COB-IDs", o.pdo_cob_ids.first(2), {0x185, kGuardWord});
       }},
      {"GetTotalCobIdList", "polling", kPlainCodes, kAck,
       [](Outputs &o) { return Tarnix_GetTotalCobIdList(0, o.first_bytes.get(), o.cob_ids.get()); },
       [](const Outputs &o) {
         // SYNC (kind 2) and the node's EMCY (kind 3).
         return differs<uint8_t>("kinds", o.first_bytes.first(3), {2, 3, kGuard}) +
                differs<uint16_t>("COB-IDs", o.cob_ids.first(3), {0x080, 0x085, kGuardWord});
       },
       true},
      {"SavePollingListToEEP", "polling", kPlainCodes, kLong,
       [](Outputs &) { return Tarnix_SavePollingListToEEP(); }},
      {"LoadPollingListFromEEP", "polling", kPlainCodes, kLong,
       [](Outputs &) { return Tarnix_LoadPollingListFromEEP(); }},
  };
}

/// The families interleaved, so that a fault meets each of them early.
inline std::vector<Step> workload() {
  const std::vector<std::vector<Step>> families = {network_steps(), sdo_steps(), pdo_steps(),
                                                   profile_steps(), polling_steps()};
  std::size_t longest = 0;
  for (const auto &family : families)
    longest = std::max(longest, family.size());
  std::vector<Step> steps;
  for (std::size_t k = 0; k < longest; ++k)
    for (const auto &family : families)
      if (k < family.size()) steps.push_back(family[k]);
  return steps;
}

/// The PDO table calls on the node's receive PDO 1, which the module forwards to nobody. An
/// installation always waits its whole budget of 50001 polls.
inline std::vector<Step> pdo_table_steps() {
  return {
      {"InstallPDO",
       "pdo",
       {RES_OK, RES_NODE_ID, RES_PARAMETER, RES_PDO_ABORT, RES_TIMEOUT},
       kLong,
       [](Outputs &) {
         const uint8_t mapping[4] = {0, 0, 0, 0};
         return Tarnix_InstallPDO(kNode, 0x205, 0, 0, mapping);
       }},
      {"SetPDOResponse", "pdo", kPdoNodeCodes, kAck,
       [](Outputs &) { return Tarnix_SetPDOResponse(kNode, 0x205, 0); }},
      {"RemovePDO", "pdo", kPdoNodeCodes, kAck,
       [](Outputs &) { return Tarnix_RemovePDO(kNode, 0x205, 0, 0); }},
  };
}

// ---- Running a step -------------------------------------------------------------------------

/// After a fault, passes of the workload run until one is clean, four at most: a clean pass
/// has run every call whole, so the module is as the workload leaves it.
inline constexpr int kDrainPasses = 4;

/// A success that carries another answer than its own: another object's bytes, another node's
/// state, a list or a reply from before its command. Nothing that came before a command answers
/// it, and a sign that an answer may still come puts the next call behind a barrier, so once a
/// fault is over no call gives one. Empty when the call failed or answered rightly; the answers
/// that tell the module's state are left out.
inline std::string wrong_answer(const Step &step, int result, const Outputs &out) {
  if (result != RES_OK || step.tells_module_state) return "";
  return step.check(out);
}

/// Error numbers of the module itself, 00 to 08; lines that a fault garbles can carry any
/// number two characters give through the hex table, up to 176.
inline constexpr int kOwnModuleNumbers = 8;
inline constexpr int kAnyModuleNumber = 176;

/// What one call came to. `problem` names what broke a rule: the budget, a result its export
/// does not give, or a byte written past its outputs' room; empty when none was broken.
struct Call {
  int result;
  uint64_t pauses;
  Clock::duration took;
  std::string problem;
};

/// Runs a step from the counted thread, its outputs primed with guard bytes. While `garbled`
/// is set at its start or end, an error line may carry any number.
inline Call run_step(const Step &step, Outputs &out, const std::atomic<bool> &garbled) {
  const bool garbled_at_start = garbled;
  out.prime();
  const uint64_t pauses_before = g_pauses.load();
  const uint32_t barriers_before = link::barrier_counts().sent;
  const auto start = Clock::now();
  Watchdog::instance().watch(step.name);
  const int result = step.call(out);
  Watchdog::instance().done();
  Call call{result, g_pauses.load() - pauses_before, Clock::now() - start, ""};
  // A call made while the link is out of step first waits for the barrier's answer.
  const uint64_t budget =
      step.budget + uint64_t{link::barrier_counts().sent - barriers_before} * link::kBarrierBudget;
  const int highest_module_number =
      garbled_at_start || garbled ? kAnyModuleNumber : kOwnModuleNumbers;
  const bool listed = std::find(step.codes.begin(), step.codes.end(), result) != step.codes.end();
  if (!listed && !(result >= 0 && result <= highest_module_number))
    call.problem += " result " + std::to_string(result) + " not given by the export;";
  if (call.pauses > budget)
    call.problem +=
        " " + std::to_string(call.pauses) + " pauses, budget " + std::to_string(budget) + ";";
  if (!out.intact()) call.problem += " written past the outputs' room;";
  return call;
}

// ---- Events ---------------------------------------------------------------------------------

struct Event {
  int result;
  uint8_t node;
  uint16_t cob_id;
  uint8_t length;
  std::array<uint8_t, 8> data;
};

/// Takes the oldest event, if one waits. `problem` as for a call: a result the export does not
/// give, a pause made, a byte past the 8 of data.
inline std::optional<Event> take_event(std::string &problem) {
  Event e{0, 0, 0, kGuard, {}};
  std::array<uint8_t, 8 + kGuardCount> data;
  data.fill(kGuard);
  const uint64_t pauses_before = g_pauses.load();
  e.result = Tarnix_MsgResponse(&e.node, &e.cob_id, &e.length, data.data());
  if (g_pauses.load() != pauses_before) problem += " event retrieval paused;";
  if (!std::all_of(data.begin() + 8, data.end(), [](uint8_t c) { return c == kGuard; }))
    problem += " event data written past 8 bytes;";
  // An empty queue writes nothing; a record taken writes its length, 0 to 8.
  if (e.result == RES_NO_MESSAGE && e.length == kGuard) return std::nullopt;
  const bool module_event = e.cob_id == 0xFFF && e.result >= 0 && e.result <= 272;
  if (e.result != RES_OK && e.result != RES_EMCY_MESSAGE && e.result != RES_NO_MESSAGE &&
      !module_event)
    problem += " event result " + std::to_string(e.result) + ";";
  std::copy(data.begin(), data.begin() + 8, e.data.begin());
  return e;
}

/// The flood's events, in the order taken: each whole, each numbered above the one before.
struct FloodTally {
  uint64_t taken = 0;
  uint64_t others = 0;
  uint64_t out_of_order = 0;
  uint64_t torn = 0;
  bool seen = false;
  uint32_t last = 0;

  /// Counts an event; false when it is not one of the flood's.
  bool take(const Event &e) {
    if (e.cob_id != sim::kFloodCobId) {
      ++others;
      return false;
    }
    ++taken;
    uint32_t number = 0;
    uint32_t check = 0;
    for (int b = 3; b >= 0; --b) {
      number = number << 8 | e.data[static_cast<std::size_t>(b)];
      check = check << 8 | e.data[static_cast<std::size_t>(b) + 4];
    }
    if (e.result != RES_OK || e.node != 255 || e.length != 8 || check != ~number) ++torn;
    if (seen && number <= last) ++out_of_order;
    seen = true;
    last = number;
    return true;
  }
};

}  // namespace tarnix::soak
