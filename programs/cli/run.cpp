#include "run.h"

#include <array>
#include <cstdio>

#include "calls.h"
#include "canopen.h"
#include "numbers.h"
#include "results.h"
#include "sdo_frames.h"
#include "tarnix.h"

namespace tarnix::tool {
namespace {

/// Room the library's outputs need (include/tarnix.h).
constexpr std::size_t kSdoData = 255;
constexpr std::size_t kSdoReply = 16;
constexpr std::size_t kRemoteData = 16;
constexpr std::size_t kSdoPollEntries = 16;
constexpr std::size_t kPdoPollEntries = 33;
constexpr std::size_t kCobIdEntries = 25;
/// What Tarnix_Configure returns besides RES_OK and a module error.
constexpr int kConfigureCodes[] = {RES_OPEN_FAILED, RES_PARAMETER, RES_TIMEOUT};

std::string node_name(uint8_t node) {
  return node == 0 ? std::string("all nodes") : "node " + std::to_string(node);
}

std::string entry(uint16_t index, uint8_t subindex) {
  return hex(index, 4) + ":" + hex(subindex, 2).substr(2);
}

std::string direction(uint8_t value) {
  return value == 0 ? "rx" : "tx";
}

/// A report whose text is a fixed sentence on success.
Report said(const Request &r, int result, std::string text) {
  Report report{&r, result, false, {}, {}};
  report.shown.text = std::move(text);
  return report;
}

Report sdo_read(const Request &r, Session &s) {
  uint8_t length = 0;
  std::array<uint8_t, kSdoData> data{};
  const int result = s.call(
      "reading", [&] { return Tarnix_ReadSDO(r.node, r.index, r.subindex, &length, data.data()); });
  Report report{&r, result, false, {}, {}};
  if (result != RES_OK && result != RES_DATA_LENGTH) return report;
  report.shown = format_upload(r.node, r.index, r.subindex, r.type,
                               std::span<const uint8_t>(data.data(), length));
  if (result == RES_DATA_LENGTH) report.problem = "the upload was longer than 255 bytes";
  if (length > 0 && data[0] == kAbortSpecifier) {
    report.failed = true;
    report.problem = report.shown.text;
    report.shown.text.clear();
  }
  return report;
}

Report sdo_write(const Request &r, Session &s) {
  uint8_t reply_length = 0;
  std::array<uint8_t, kSdoReply> reply{};
  const int result = s.call("writing", [&] {
    return Tarnix_WriteSDO(r.node, r.index, r.subindex, static_cast<uint8_t>(r.data.size()),
                           r.data.data(), &reply_length, reply.data());
  });
  Report report{&r, result, false, {}, {}};
  const std::size_t shown_length = reply_length <= reply.size() ? reply_length : reply.size();
  if (result == RES_OK || result == RES_SDO_ABORT)
    report.shown = format_download(r.node, r.index, r.subindex, r.data,
                                   std::span<const uint8_t>(reply.data(), shown_length));
  if (result == RES_SDO_ABORT) {
    report.problem = report.shown.text;
    report.shown.text.clear();
  }
  return report;
}

Report pdo_remote(const Request &r, Session &s) {
  uint8_t length = 0;
  std::array<uint8_t, kRemoteData> data{};
  const int result =
      s.call("requesting", [&] { return Tarnix_RemotePDO(r.cob_id, &length, data.data()); });
  Report report{&r, result, false, {}, {}};
  if (result != RES_OK) return report;
  const std::span<const uint8_t> bytes(data.data(), length <= data.size() ? length : 0);
  report.shown.text =
      "PDO " + hex(r.cob_id, 3) + "  [" + std::to_string(length) + "]  " + hex_bytes(bytes);
  report.shown.json.add("cob_id", r.cob_id).add("length", length).add("data", hex_bytes(bytes, ""));
  return report;
}

Report event(const Request &r) {
  const EventRecord record = take_event();
  Report report{&r, record.result, false, format_event(record, 0), {}};
  if (!record.written) {
    report.failed = true;
    report.result = RES_NO_MESSAGE;
    report.shown.text.clear();
    report.problem = "no message waiting";
  } else {
    report.result = RES_OK;  // something was taken: the record says what it was
  }
  return report;
}

Report events(const Request &r, bool json) {
  // A reader that went away (tarnix events | head) ends the monitor; the link still shuts down.
  const uint32_t taken = watch_events(r.seconds, r.count, [&](const EventRecord &e, double t) {
    const Shown shown = format_event(e, t);
    return std::puts(json ? shown.json.str().c_str() : shown.text.c_str()) != EOF &&
           std::fflush(stdout) == 0;
  });
  Report report{&r, RES_OK, false, {}, {}};
  report.shown.json.add("count", taken);
  if (!json) std::fprintf(stderr, "tarnix: events: %u message%s\n", taken, taken == 1 ? "" : "s");
  return report;
}

Report digital_input(const Request &r, Session &s) {
  uint8_t value = 0;
  const int result = s.call("reading", [&] { return Tarnix_ReadDI(r.node, r.channel, &value); });
  Report report{&r, result, false, {}, {}};
  if (result != RES_OK) return report;
  std::string bits;
  for (int bit = 7; bit >= 0; --bit)
    bits += (value >> bit & 1) != 0 ? '1' : '0';
  report.shown.text =
      "node " + std::to_string(r.node) + "  DI channel " + std::to_string(r.channel) + " (" +
      entry(0x6000, static_cast<uint8_t>(r.channel + 1)) + "): " + hex(value, 2) + " = " + bits;
  report.shown.json.add("node", r.node).add("channel", r.channel).add("value", value);
  return report;
}

Report analogue_input(const Request &r, Session &s) {
  int16_t value = 0;
  const int result = s.call("reading", [&] { return Tarnix_ReadAI(r.node, r.channel, &value); });
  Report report{&r, result, false, {}, {}};
  if (result != RES_OK) return report;
  report.shown.text =
      "node " + std::to_string(r.node) + "  AI channel " + std::to_string(r.channel) + " (" +
      entry(0x6401, static_cast<uint8_t>(r.channel + 1)) + "): " + std::to_string(value) + " (" +
      hex(static_cast<uint16_t>(value), 4) + ")";
  report.shown.json.add("node", r.node).add("channel", r.channel).add("value", value);
  return report;
}

Report get_state(const Request &r, Session &s) {
  uint8_t state = 0;
  const int result = s.call("reading", [&] { return Tarnix_GetState(r.node, &state); });
  Report report{&r, result, false, {}, {}};
  if (result == RES_OK) report.shown = format_state(r.node, state);
  return report;
}

Report sdo_polling_list(const Request &r, Session &s) {
  std::array<uint16_t, kSdoPollEntries> indexes;
  std::array<uint8_t, kSdoPollEntries> subindexes;
  indexes.fill(kNoIndex);
  subindexes.fill(kNoSubindex);
  const int result = s.call("reading", [&] {
    return Tarnix_GetSDOPollingList(r.node, indexes.data(), subindexes.data());
  });
  Report report{&r, result, false, {}, {}};
  if (result == RES_OK) report.shown = format_sdo_polling_list(r.node, indexes, subindexes);
  return report;
}

Report pdo_polling_list(const Request &r, Session &s) {
  std::array<uint16_t, kPdoPollEntries> cob_ids;
  cob_ids.fill(kNoCobId);
  const int result = s.call("reading", [&] { return Tarnix_GetPDOPollingList(cob_ids.data()); });
  Report report{&r, result, false, {}, {}};
  if (result == RES_OK) report.shown = format_pdo_polling_list(cob_ids);
  return report;
}

Report cob_id_list(const Request &r, Session &s) {
  std::array<uint8_t, kCobIdEntries> first_bytes{};
  std::array<uint16_t, kCobIdEntries> cob_ids;
  cob_ids.fill(kNoCobId);
  const int result = s.call("reading", [&] {
    return Tarnix_GetTotalCobIdList(r.byte, first_bytes.data(), cob_ids.data());
  });
  Report report{&r, result, false, {}, {}};
  if (result == RES_OK) report.shown = format_cob_id_list(r.byte, first_bytes, cob_ids);
  return report;
}

Report link_command(const Request &r, Session &s) {
  if (r.op == Op::configure) {
    const uint8_t index = r.given ? r.byte : s.options().bitrate;
    const int result = s.call("configuring", [&] { return Tarnix_Configure(index); });
    s.configured(result);
    return said(r, result, "link configured, bit-rate index " + std::to_string(index));
  }
  const int result = s.call("shutting down", [] { return Tarnix_ShutdownMaster(); });
  s.shut_down(result);
  return said(r, result, "link shut down");
}

Report nmt_command(const Request &r, Session &s) {
  switch (r.op) {
    case Op::node_add:
      return said(r, s.call("adding", [&] { return Tarnix_AddNode(r.node); }),
                  node_name(r.node) + " added to the module's node list");
    case Op::node_remove:
      return said(r, s.call("removing", [&] { return Tarnix_RemoveNode(r.node); }),
                  node_name(r.node) + " removed from the module's node list");
    case Op::nmt:
      return said(r, s.call("sending", [&] { return Tarnix_ChangeState(r.node, r.byte); }),
                  "NMT " + std::string(nmt_command_name(r.byte)) + " sent to " + node_name(r.node));
    case Op::state:
      return get_state(r, s);
    case Op::guard:
      return said(r, s.call("sending", [&] { return Tarnix_Guarding(r.node, r.word, r.byte); }),
                  node_name(r.node) + " guarded: guard time " + std::to_string(r.word) +
                      ", life time factor " + std::to_string(r.byte));
    case Op::sync:
      return said(
          r, s.call("sending", [&] { return Tarnix_SendSYNC(r.cob_id, r.given ? 1 : 0, r.word); }),
          "SYNC on " + hex(r.cob_id, 3) +
              (r.given ? ", period " + std::to_string(r.word) : std::string(", no period")));
    default:
      return said(r, s.call("scanning", [] { return Tarnix_ScanNodeList(); }),
                  "scan finished (module 00)");
  }
}

Report pdo_command(const Request &r, Session &s) {
  const std::string pdo = "PDO " + hex(r.cob_id, 3);
  switch (r.op) {
    case Op::pdo_response:
      return said(
          r, s.call("sending", [&] { return Tarnix_SetPDOResponse(r.node, r.cob_id, r.byte); }),
          "response flag of " + pdo + " of node " + std::to_string(r.node) + " set to " +
              std::to_string(r.byte));
    case Op::pdo_install:
      return said(
          r,
          s.call(
              "installing",
              [&] { return Tarnix_InstallPDO(r.node, r.cob_id, r.byte, r.digit, r.data.data()); }),
          pdo + " (" + direction(r.byte) + ") installed on node " + std::to_string(r.node));
    case Op::pdo_remove:
      return said(
          r,
          s.call("removing", [&] { return Tarnix_RemovePDO(r.node, r.cob_id, r.byte, r.digit); }),
          pdo + " (" + direction(r.byte) + ") removed from node " + std::to_string(r.node));
    case Op::pdo_write:
      return said(r,
                  s.call("sending",
                         [&] {
                           return Tarnix_WritePDO(r.cob_id, r.digit,
                                                  static_cast<uint8_t>(r.data.size()),
                                                  r.data.data());
                         }),
                  pdo + " sent  [" + std::to_string(r.data.size()) + "]  " + hex_bytes(r.data));
    case Op::pdo_remote:
      return pdo_remote(r, s);
    default:
      return said(r, s.call("sending", [&] { return Tarnix_PDOTxType(r.node, r.cob_id, r.byte); }),
                  "transmission type of " + pdo + " of node " + std::to_string(r.node) +
                      " set to " + std::to_string(r.byte));
  }
}

Report io_command(const Request &r, Session &s) {
  const std::string channel = "channel " + std::to_string(r.channel);
  const std::string node = "node " + std::to_string(r.node);
  switch (r.op) {
    case Op::di:
      return digital_input(r, s);
    case Op::ai:
      return analogue_input(r, s);
    case Op::do_:
      return said(r, s.call("writing", [&] { return Tarnix_WriteDO(r.node, r.channel, r.byte); }),
                  node + "  DO " + channel + " set to " + hex(r.byte, 2));
    case Op::ao:
      return said(
          r,
          s.call("writing",
                 [&] { return Tarnix_WriteAO(r.node, r.channel, static_cast<int16_t>(r.word)); }),
          node + "  AO " + channel + " set to " + std::to_string(static_cast<int16_t>(r.word)));
    case Op::syncid:
      return said(r, s.call("writing", [&] { return Tarnix_ChaneSYNCID(r.node, r.cob_id); }),
                  node + "  SYNC COB-ID set to " + hex(r.cob_id, 3) + " and read back");
    default:
      return said(r, s.call("writing", [&] { return Tarnix_ChaneEMCYID(r.node, r.cob_id); }),
                  node + "  EMCY COB-ID set to " + hex(r.cob_id, 3) + " and read back");
  }
}

Report poll_command(const Request &r, Session &s) {
  const std::string sdo_entry = entry(r.index, r.subindex) + " of node " + std::to_string(r.node);
  switch (r.op) {
    case Op::poll_sdo_add:
      return said(
          r,
          s.call(
              "sending",
              [&] { return Tarnix_SetSDOPolling(r.node, r.index, r.subindex, r.word, r.digit); }),
          sdo_entry + " added to the SDO polling list");
    case Op::poll_sdo_del:
      return said(
          r, s.call("sending", [&] { return Tarnix_DelSDOPolling(r.node, r.index, r.subindex); }),
          sdo_entry + " deleted from the SDO polling list");
    case Op::poll_sdo_list:
      return sdo_polling_list(r, s);
    case Op::poll_pdo_add:
      return said(
          r, s.call("sending", [&] { return Tarnix_SetPDOPolling(r.cob_id, r.word, r.digit); }),
          "PDO " + hex(r.cob_id, 3) + " added to the PDO polling list");
    case Op::poll_pdo_del:
      return said(r, s.call("sending", [&] { return Tarnix_DelPDOPolling(r.cob_id); }),
                  "PDO " + hex(r.cob_id, 3) + " deleted from the PDO polling list");
    case Op::poll_pdo_list:
      return pdo_polling_list(r, s);
    case Op::cobids:
      return cob_id_list(r, s);
    case Op::eeprom_save:
      return said(r, s.call("saving", [] { return Tarnix_SavePollingListToEEP(); }),
                  "polling lists saved to the module's EEPROM");
    default:
      return said(r, s.call("loading", [] { return Tarnix_LoadPollingListFromEEP(); }),
                  "polling lists loaded from the module's EEPROM");
  }
}

Report sim_command(const Request &r, Session &s) {
  sim::Module *module = s.simulated();
  if (module == nullptr)
    return {&r, RES_OK, true, {}, "the sim commands work with the simulated module only"};
  const std::string node = "node " + std::to_string(r.node);
  bool done = false;
  std::string text;
  switch (r.op) {
    case Op::sim_fault:
      done = module->fault(r.node, r.word);
      text = node + " raises emergency " + hex(r.word, 4);
      break;
    case Op::sim_unplug:
      done = module->unplug(r.node);
      text = node + " leaves the bus";
      break;
    case Op::sim_plug:
      done = module->plug(r.node);
      text = node + " comes on the bus";
      break;
    default:
      done = module->set_digital_inputs(r.node, r.byte);
      text = node + " inputs held at " + hex(r.byte, 2);
      break;
  }
  if (!done) return {&r, RES_OK, true, {}, "no " + node + " on the simulated bus"};
  return said(r, RES_OK, text);
}

}  // namespace

Report run_command(const Request &r, Session &s) {
  if (r.op == Op::version) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(Tarnix_GetVersion()));
    Report report = said(r, RES_OK, std::string("tarnix library ") + text);
    report.shown.json.add_raw("version", text);
    return report;
  }
  std::string error;
  if (!s.prepare(&error)) {
    Report report{&r, RES_OPEN_FAILED, true, {}, "the simulated module did not start: " + error};
    return report;
  }
  if (r.info->family == "sim") return sim_command(r, s);
  if (r.op != Op::configure) {
    const int opened = s.open();
    if (opened != RES_OK) {
      Report report{&r, opened, true, {}, {}, kConfigureCodes};
      report.problem = "the link was not configured (Tarnix_Configure(" +
                       std::to_string(s.options().bitrate) + "))";
      return report;
    }
  }
  switch (r.info->family.front()) {
    case 'l':
      return link_command(r, s);
    case 'n':
      return nmt_command(r, s);
    case 'p':
      return r.info->family == "pdo" ? pdo_command(r, s) : poll_command(r, s);
    case 'i':
      return io_command(r, s);
    case 'e':
      return r.op == Op::event ? event(r) : events(r, s.options().json);
    default:
      switch (r.op) {
        case Op::sdo_read:
          return sdo_read(r, s);
        case Op::sdo_write:
          return sdo_write(r, s);
        default:
          return said(
              r, s.call("aborting", [&] { return Tarnix_AbortSDO(r.node, r.index, r.subindex); }),
              "SDO transfer with node " + std::to_string(r.node) + " " +
                  entry(r.index, r.subindex) + " aborted");
      }
  }
}

int emit(const Report &report, bool json) {
  const Request &r = *report.request;
  const bool failed = report.failed || report.result != RES_OK;
  const std::span<const int> codes = report.codes.empty() ? r.info->codes : report.codes;
  const ResultMeaning meaning = explain_result(report.result, codes);
  if (json) {
    JsonObject line;
    line.add("command", r.info->words).add("call", call_text(r)).add("result", report.result);
    if (meaning.res_name) line.add("result_name", *meaning.res_name);
    if (meaning.module_error) line.add("module_error", meaning.module_name.value_or(""));
    line.add_bool("ok", !failed);
    line.add_members(report.shown.json);
    if (!report.problem.empty()) line.add("problem", report.problem);
    std::puts(line.str().c_str());
  } else if (!report.shown.text.empty()) {
    std::puts(report.shown.text.c_str());
  }
  std::fflush(stdout);
  if (!failed) return 0;
  std::string message = "tarnix: " + std::string(r.info->words) + ": ";
  if (report.result != RES_OK || report.problem.empty()) message += meaning.text;
  if (!report.problem.empty()) message += (report.result != RES_OK ? ": " : "") + report.problem;
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace tarnix::tool
