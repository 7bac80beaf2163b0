// Commands the simulated module takes from the host, parsed with its own reader.
//
// A command is a letter or letter group, then fixed-width fields of uppercase hex digits, no
// separators (the host ends it with CR). The forms, field by field:
//   C bb          configure, bit-rate index          Q 00          stop
//   A nn          add node                           R nn          remove node
//   M nn cc       NMT command                        M nn          node state
//   g nn tttt ff  guarding: guard time, life factor  Y ccc [pppp]  SYNC once, or with a period
//   Ea            scan                               O nn iiii ss  abort SDO
//   S nn iiii ss  SDO upload                         s nn iiii ss LL d data*LL   SDO download
//   N nn ccc f 0000   PDO response flag              D nn ccc r|t k mmmmmmmm     install PDO
//   K nn ccc r|t [k]  remove PDO                     p ccc x l data*l            write PDO
//   P ccc         remote PDO request                 T nn ccc tt   PDO transmission type
//   EW, ER        save, load the polling lists       Es nn iiii ss pppp m        add SDO poll
//   ES nn iiii ss delete SDO poll                    Ep ccc pppp m / EP ccc      PDO poll
//   Egs nn, Egp, Egc aa   read the SDO poll list of a node, the PDO poll list, the COB-ID list
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnix::sim {

enum class Op : uint8_t {
  kConfigure,
  kStop,
  kAddNode,
  kRemoveNode,
  kNmt,
  kGetState,
  kGuarding,
  kSyncOnce,
  kSyncPeriod,
  kScan,
  kAbortSdo,
  kUpload,
  kDownload,
  kPdoResponse,
  kInstallPdo,
  kRemovePdo,
  kWritePdo,
  kRemotePdo,
  kTxType,
  kEepromSave,
  kEepromLoad,
  kSdoPollAdd,
  kSdoPollDelete,
  kPdoPollAdd,
  kPdoPollDelete,
  kSdoPollList,
  kPdoPollList,
  kCobIdList,
};

/// The fields of one command; each form fills the ones it carries.
struct Command {
  Op op = Op::kConfigure;
  uint8_t node = 0;
  uint16_t index = 0;
  uint8_t subindex = 0;
  uint16_t cob_id = 0;
  uint8_t byte = 0;   // bit-rate index, NMT command, life time factor, type, list argument
  uint16_t word = 0;  // guard time, period, the fixed field of "N"
  uint8_t digit = 0;  // the one-digit field: flag, mapping entry, mode
  bool has_digit = false;
  bool transmit = false;  // "t" (the node's transmit PDO) or "r"
  uint32_t mapping = 0;   // the four bytes of "D", first byte in bits 0 to 7
  std::vector<uint8_t> data;
};

/// Parses one command text without its line end. Returns 0 with `out` filled, 1 (unknown
/// command) when no form opens with its letters, or 2 (malformed) when one does but the
/// fields do not fit it.
uint8_t parse_command(std::string_view text, Command &out);

}  // namespace tarnix::sim
