#include "grammar.h"

#include <algorithm>

#include "canopen.h"
#include "numbers.h"
#include "tarnix.h"

namespace tarnix::tool {
namespace {

/// The most data bytes one SDO download command carries.
constexpr std::size_t kMaxSdoWrite = 43;
/// The most events or seconds a monitor may be asked for.
constexpr uint32_t kMaxCount = 1000000;
constexpr double kMaxSeconds = 86400;

void no_args(ArgReader &args, Request &) {
  args.done();
}

void node_only(ArgReader &args, Request &r) {
  r.node = args.node();
  args.done();
}

void node_entry(ArgReader &args, Request &r) {
  r.node = args.node();
  r.index = args.index();
  r.subindex = args.subindex();
}

void parse_configure(ArgReader &args, Request &r) {
  r.given = args.more();
  if (r.given) r.byte = static_cast<uint8_t>(args.number("bit-rate index", 7));
  args.done();
}

void parse_nmt(ArgReader &args, Request &r) {
  r.node = args.node();
  const std::string_view command = args.next("COMMAND");
  if (const auto named = nmt_command(command)) {
    r.byte = *named;
  } else {
    const uint32_t value = parse_unsigned(command, 255, "NMT command");
    if (nmt_command_name(static_cast<uint8_t>(value)) == "unknown")
      throw UsageError("NMT command: '" + std::string(command) + "' is none of " +
                       std::string(nmt_command_names()) + " or 1, 2, 128, 129, 130");
    r.byte = static_cast<uint8_t>(value);
  }
  args.done();
}

void parse_guard(ArgReader &args, Request &r) {
  r.node = args.node();
  r.word = static_cast<uint16_t>(args.number("guard time", 0xFFFF));
  r.byte = static_cast<uint8_t>(args.number("life time factor", 0xFF));
  args.done();
}

void parse_sync(ArgReader &args, Request &r) {
  r.cob_id = args.cob_id();
  r.given = args.more();
  if (r.given) r.word = static_cast<uint16_t>(args.number("period", 0xFFFF));
  args.done();
}

void parse_sdo_read(ArgReader &args, Request &r) {
  node_entry(args, r);
  if (const std::string *type = args.option("type")) r.type = parse_value_type(*type, true);
  args.done();
}

void parse_sdo_write(ArgReader &args, Request &r) {
  node_entry(args, r);
  r.type = parse_value_type(args.next("TYPE"), false);
  r.data = encode_value(r.type, args.next("VALUE"), kMaxSdoWrite);
  args.done();
}

void parse_sdo_abort(ArgReader &args, Request &r) {
  node_entry(args, r);
  args.done();
}

uint8_t direction(std::string_view text) {
  if (text == "rx" || text == "0") return 0;
  if (text == "tx" || text == "1") return 1;
  throw UsageError("direction: '" + std::string(text) + "' is none of rx, tx (or 0, 1)");
}

void parse_pdo_response(ArgReader &args, Request &r) {
  r.node = args.node();
  r.cob_id = args.cob_id();
  r.byte = static_cast<uint8_t>(args.number("response flag", 1));
  args.done();
}

void parse_pdo_install(ArgReader &args, Request &r) {
  r.node = args.node();
  r.cob_id = args.cob_id();
  r.byte = direction(args.next("DIR"));
  r.digit = args.digit();
  const std::string_view text = args.next("DATA");
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // A 32-bit entry such as the mapping 0x60000108 travels least significant byte first.
    const uint32_t value = parse_unsigned(text, 0xFFFFFFFF, "PDO installation data");
    r.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    args.done();
    return;
  }
  r.data = parse_hex_bytes(text, "PDO installation data");
  if (r.data.size() != 4)
    throw UsageError("PDO installation data: '" + std::string(text) + "' is " +
                     std::to_string(r.data.size()) + " bytes, it takes exactly 4");
  args.done();
}

void parse_pdo_remove(ArgReader &args, Request &r) {
  r.node = args.node();
  r.cob_id = args.cob_id();
  r.byte = direction(args.next("DIR"));
  if (args.more()) r.digit = args.digit();
  args.done();
}

void parse_pdo_write(ArgReader &args, Request &r) {
  r.cob_id = args.cob_id();
  r.digit = args.digit();
  const std::string_view text = args.next("DATA");
  r.data = parse_hex_bytes(text, "PDO data");
  if (r.data.size() > 8)
    throw UsageError("PDO data: '" + std::string(text) + "' is " + std::to_string(r.data.size()) +
                     " bytes, a PDO carries 1 to 8");
  args.done();
}

void parse_cob_only(ArgReader &args, Request &r) {
  r.cob_id = args.cob_id();
  args.done();
}

void parse_pdo_txtype(ArgReader &args, Request &r) {
  r.node = args.node();
  r.cob_id = args.cob_id();
  r.byte = static_cast<uint8_t>(args.number("transmission type", 0xFF));
  args.done();
}

void parse_events(ArgReader &args, Request &r) {
  if (const std::string *count = args.option("count"))
    r.count = parse_unsigned(*count, kMaxCount, "--count");
  if (r.count == 0 && args.option("count"))
    throw UsageError("--count: '0' is out of range 1 to " + std::to_string(kMaxCount));
  if (const std::string *seconds = args.option("seconds"))
    r.seconds = parse_seconds(*seconds, kMaxSeconds, "--seconds");
  args.done();
}

void node_channel(ArgReader &args, Request &r) {
  r.node = args.node();
  r.channel = args.channel();
}

void parse_input(ArgReader &args, Request &r) {
  node_channel(args, r);
  args.done();
}

void parse_do(ArgReader &args, Request &r) {
  node_channel(args, r);
  r.byte = static_cast<uint8_t>(args.number("output byte", 0xFF));
  args.done();
}

void parse_ao(ArgReader &args, Request &r) {
  node_channel(args, r);
  r.word =
      static_cast<uint16_t>(parse_signed(args.next("VALUE"), -32768, 32767, "analogue output"));
  args.done();
}

void parse_node_cob(ArgReader &args, Request &r) {
  r.node = args.node();
  r.cob_id = args.cob_id();
  args.done();
}

void parse_poll_sdo_add(ArgReader &args, Request &r) {
  node_entry(args, r);
  r.word = static_cast<uint16_t>(args.number("polling value", 0xFFFF));
  r.digit = args.digit();
  args.done();
}

void parse_poll_pdo_add(ArgReader &args, Request &r) {
  r.cob_id = args.cob_id();
  r.word = static_cast<uint16_t>(args.number("polling value", 0xFFFF));
  r.digit = args.digit();
  args.done();
}

void parse_cobids(ArgReader &args, Request &r) {
  r.byte = static_cast<uint8_t>(args.number("list", 0xFF));
  args.done();
}

void parse_sim_fault(ArgReader &args, Request &r) {
  r.node = args.node();
  r.word = static_cast<uint16_t>(args.number("error code", 0xFFFF));
  args.done();
}

void parse_sim_di(ArgReader &args, Request &r) {
  r.node = args.node();
  r.byte = static_cast<uint8_t>(args.number("inputs", 0xFF));
  args.done();
}

void parse_help(ArgReader &args, Request &r) {
  while (args.more()) {
    if (!r.topic.empty()) r.topic += ' ';
    r.topic += args.next("TOPIC");
  }
}

using C = std::array<int, 4>;

const auto kCommands = std::to_array<CommandInfo>({
    {Op::version,
     "link",
     "version",
     "",
     "the library's version number",
     "Tarnix_GetVersion",
     {},
     "",
     no_args},
    {Op::configure, "link", "configure", "[INDEX]",
     "configure again with a bit-rate index (the link is configured by itself before the first "
     "command)",
     "Tarnix_Configure", C{RES_OPEN_FAILED, RES_PARAMETER, RES_TIMEOUT}, "", parse_configure},
    {Op::shutdown, "link", "shutdown", "", "send the stop command and close the link",
     "Tarnix_ShutdownMaster", C{RES_TIMEOUT}, "", no_args},

    {Op::node_add, "nmt", "node add", "NODE", "add a node to the module's node list",
     "Tarnix_AddNode", C{RES_NODE_ID, RES_TIMEOUT}, "", node_only},
    {Op::node_remove, "nmt", "node remove", "NODE", "remove a node from the module's node list",
     "Tarnix_RemoveNode", C{RES_NODE_ID, RES_TIMEOUT}, "", node_only},
    {Op::nmt, "nmt", "nmt", "NODE start|stop|preop|reset|resetcomm",
     "send an NMT command to a node, or to all nodes with node 0", "Tarnix_ChangeState",
     C{RES_NODE_ID, RES_PARAMETER, RES_TIMEOUT}, "", parse_nmt},
    {Op::state, "nmt", "state", "NODE", "read a node's NMT state", "Tarnix_GetState",
     C{RES_NODE_ID, RES_TIMEOUT}, "", node_only},
    {Op::guard, "nmt", "guard", "NODE GUARD_TIME LIFE_TIME_FACTOR", "set up node guarding",
     "Tarnix_Guarding", C{RES_NODE_ID, RES_TIMEOUT}, "", parse_guard},
    {Op::sync, "nmt", "sync", "COBID [PERIOD]",
     "have the module send SYNC on a COB-ID, every PERIOD when one is given", "Tarnix_SendSYNC",
     C{RES_TIMEOUT}, "", parse_sync},
    {Op::scan, "nmt", "scan", "", "have the module scan the network", "Tarnix_ScanNodeList",
     C{RES_TIMEOUT}, "", no_args},

    {Op::sdo_read, "sdo", "sdo read", "NODE INDEX SUB [--type TYPE]",
     "read an object-dictionary entry (expedited or segmented upload)", "Tarnix_ReadSDO",
     C{RES_DATA_LENGTH, RES_NODE_ID, RES_TIMEOUT}, "type", parse_sdo_read},
    {Op::sdo_write, "sdo", "sdo write", "NODE INDEX SUB TYPE VALUE",
     "write an object-dictionary entry (at most 43 bytes)", "Tarnix_WriteSDO",
     C{RES_SDO_ABORT, RES_PARAMETER, RES_NODE_ID, RES_TIMEOUT}, "", parse_sdo_write},
    {Op::sdo_abort, "sdo", "sdo abort", "NODE INDEX SUB", "have the module abort an SDO transfer",
     "Tarnix_AbortSDO", C{RES_NODE_ID, RES_TIMEOUT}, "", parse_sdo_abort},

    {Op::pdo_response, "pdo", "pdo response", "NODE COBID 0|1",
     "set the module's response flag for a PDO of a node", "Tarnix_SetPDOResponse",
     C{RES_NODE_ID, RES_PARAMETER, RES_TIMEOUT}, "", parse_pdo_response},
    {Op::pdo_install, "pdo", "pdo install", "NODE COBID rx|tx DIGIT DATA",
     "have the module install a PDO on a node (DATA: 4 hex bytes; takes a few seconds)",
     "Tarnix_InstallPDO", C{RES_NODE_ID, RES_PARAMETER, RES_PDO_ABORT, RES_TIMEOUT}, "",
     parse_pdo_install},
    {Op::pdo_remove, "pdo", "pdo remove", "NODE COBID rx|tx [DIGIT]",
     "have the module take a PDO of a node down", "Tarnix_RemovePDO",
     C{RES_NODE_ID, RES_PARAMETER, RES_TIMEOUT}, "", parse_pdo_remove},
    {Op::pdo_write, "pdo", "pdo write", "COBID DIGIT DATA", "send a PDO (DATA: 1 to 8 hex bytes)",
     "Tarnix_WritePDO", C{RES_DATA_LENGTH, RES_TIMEOUT}, "", parse_pdo_write},
    {Op::pdo_remote, "pdo", "pdo remote", "COBID", "request a PDO and show its data",
     "Tarnix_RemotePDO", C{RES_TIMEOUT}, "", parse_cob_only},
    {Op::pdo_txtype, "pdo", "pdo txtype", "NODE COBID TYPE",
     "set the transmission type of a PDO of a node (0 to 240 synchronous, 254/255 on change)",
     "Tarnix_PDOTxType", C{RES_NODE_ID, RES_TIMEOUT}, "", parse_pdo_txtype},

    {Op::event, "events", "event", "", "take the oldest message the module forwarded, if any",
     "Tarnix_MsgResponse", C{RES_EMCY_MESSAGE, RES_NO_MESSAGE}, "", no_args},
    {Op::events, "events", "events", "[--count N] [--seconds S]",
     "watch the forwarded messages, one time-stamped line each, until N or S or Ctrl-C",
     "Tarnix_MsgResponse", C{RES_EMCY_MESSAGE, RES_NO_MESSAGE}, "count seconds", parse_events},

    {Op::di, "io", "di", "NODE CHANNEL", "read an 8-bit digital input (0x6000, sub CHANNEL+1)",
     "Tarnix_ReadDI", C{RES_IO_ABORT, RES_DATA_LENGTH, RES_NODE_ID, RES_TIMEOUT}, "", parse_input},
    {Op::do_, "io", "do", "NODE CHANNEL VALUE",
     "write an 8-bit digital output (0x6200, sub CHANNEL+1)", "Tarnix_WriteDO",
     C{RES_SDO_ABORT, RES_NODE_ID, RES_TIMEOUT}, "", parse_do},
    {Op::ai, "io", "ai", "NODE CHANNEL", "read a 16-bit analogue input (0x6401, sub CHANNEL+1)",
     "Tarnix_ReadAI", C{RES_IO_ABORT, RES_DATA_LENGTH, RES_NODE_ID, RES_TIMEOUT}, "", parse_input},
    {Op::ao, "io", "ao", "NODE CHANNEL VALUE",
     "write a 16-bit analogue output (0x6411, sub CHANNEL+1; -32768 to 32767)", "Tarnix_WriteAO",
     C{RES_SDO_ABORT, RES_NODE_ID, RES_TIMEOUT}, "", parse_ao},
    {Op::syncid, "io", "syncid", "NODE COBID",
     "write a node's SYNC COB-ID (0x1005) and read it back", "Tarnix_ChaneSYNCID",
     C{RES_SDO_ABORT, RES_DATA_LENGTH, RES_NODE_ID, RES_TIMEOUT}, "", parse_node_cob},
    {Op::emcyid, "io", "emcyid", "NODE COBID",
     "write a node's EMCY COB-ID (0x1014), invalid first, then valid, and read it back",
     "Tarnix_ChaneEMCYID", C{RES_SDO_ABORT, RES_DATA_LENGTH, RES_NODE_ID, RES_TIMEOUT}, "",
     parse_node_cob},

    {Op::poll_sdo_add, "poll", "poll sdo add", "NODE INDEX SUB VALUE DIGIT",
     "add an entry to the module's SDO polling list", "Tarnix_SetSDOPolling",
     C{RES_NODE_ID, RES_TIMEOUT}, "", parse_poll_sdo_add},
    {Op::poll_sdo_del, "poll", "poll sdo del", "NODE INDEX SUB",
     "delete an entry of the SDO polling list", "Tarnix_DelSDOPolling", C{RES_NODE_ID, RES_TIMEOUT},
     "", parse_sdo_abort},
    {Op::poll_sdo_list, "poll", "poll sdo list", "NODE", "show a node's SDO polling list",
     "Tarnix_GetSDOPollingList", C{RES_TIMEOUT}, "", node_only},
    {Op::poll_pdo_add, "poll", "poll pdo add", "COBID VALUE DIGIT",
     "add an entry to the module's PDO polling list", "Tarnix_SetPDOPolling", C{RES_TIMEOUT}, "",
     parse_poll_pdo_add},
    {Op::poll_pdo_del, "poll", "poll pdo del", "COBID", "delete an entry of the PDO polling list",
     "Tarnix_DelPDOPolling", C{RES_TIMEOUT}, "", parse_cob_only},
    {Op::poll_pdo_list, "poll", "poll pdo list", "", "show the PDO polling list",
     "Tarnix_GetPDOPollingList", C{RES_TIMEOUT}, "", no_args},
    {Op::cobids, "poll", "poll cobids", "LIST", "show the module's list of COB-IDs",
     "Tarnix_GetTotalCobIdList", C{RES_TIMEOUT}, "", parse_cobids},
    {Op::eeprom_save, "poll", "eeprom save", "", "store the polling lists in the module's EEPROM",
     "Tarnix_SavePollingListToEEP", C{RES_TIMEOUT}, "", no_args},
    {Op::eeprom_load, "poll", "eeprom load", "", "load the polling lists from the module's EEPROM",
     "Tarnix_LoadPollingListFromEEP", C{RES_TIMEOUT}, "", no_args},

    {Op::sim_fault,
     "sim",
     "sim fault",
     "NODE CODE",
     "the simulated node raises an emergency with a CiA 301 error code (0 clears)",
     "",
     {},
     "",
     parse_sim_fault},
    {Op::sim_unplug,
     "sim",
     "sim unplug",
     "NODE",
     "the simulated node leaves the bus and answers nothing",
     "",
     {},
     "",
     node_only},
    {Op::sim_plug,
     "sim",
     "sim plug",
     "NODE",
     "the simulated node comes (back) on the bus and boots",
     "",
     {},
     "",
     node_only},
    {Op::sim_di,
     "sim",
     "sim di",
     "NODE VALUE",
     "the simulated node's 8 digital inputs (0x6000) hold VALUE from now on",
     "",
     {},
     "",
     parse_sim_di},

    {Op::shell,
     "tool",
     "shell",
     "",
     "run one command a line from standard input on one link",
     "",
     {},
     "",
     no_args},
    {Op::demo,
     "tool",
     "demo",
     "",
     "walk through every family against the simulated module",
     "",
     {},
     "",
     no_args},
    {Op::help,
     "tool",
     "help",
     "[FAMILY|COMMAND]",
     "the commands of a family, or of all",
     "",
     {},
     "",
     parse_help},
});

struct Family {
  std::string_view name;
  std::string_view title;
  std::string_view notes;
};

const auto kFamilies = std::to_array<Family>({
    {"link", "Link and version",
     "Each command configures the link by itself first (--bitrate, default 0) and shuts it down\n"
     "at the end; in the shell the link stays open from line to line."},
    {"nmt", "Network management",
     "NODE is 0 to 127; node 0 addresses all nodes. NMT commands: start (1), stop (2),\n"
     "preop (128), reset (129), resetcomm (130). States read back: boot-up (0), stopped (4),\n"
     "operational (5), pre-operational (127). A reset of all nodes returns 1 s after the\n"
     "acknowledgement. The scan ends when the module reports 00 (scan finished)."},
    {"sdo", "SDO transfers",
     "INDEX 0 to 0xFFFF, SUB 0 to 0xFF. TYPE: u8 u16 u32 i8 i16 i32 (decimal or 0x hex), str\n"
     "(text; quote it in the shell), hex (bytes, first byte first: E803 or e8:03). Without\n"
     "--type a read shows 1, 2 and 4 bytes as an unsigned number, visible text as str and\n"
     "anything else as hex. A node's abort is shown with its CiA 301 meaning; it exits with 1."},
    {"pdo", "PDO services",
     "COBID 0 to 0x7FF. DIR: rx (0, a PDO the node receives) or tx (1, a PDO it transmits).\n"
     "DIGIT: one hex digit, 0 to 15, handed to the module. DATA: hex bytes, first byte first.\n"
     "The installation's DATA is 4 bytes (08010060) or a 32-bit number (0x60000108: the\n"
     "mapping entry of 0x6000 sub 1, 8 bits, sent as 08010060); the simulated module takes\n"
     "DIGIT as the mapping entry's subindex and count (0 keeps the mapping).\n"
     "An installation always waits its whole budget of 50001 polls, a few seconds."},
    {"events", "Event retrieval",
     "One line per message: (seconds since the start) then PDO, SDO, EMCY or EVENT with the\n"
     "node, COB-ID, [length] and data; an emergency with its error code's CiA 301 meaning and\n"
     "its error register, a module event by its number and name."},
    {"io", "Device-profile and identifier helpers (CiA 401 I/O, CiA 301 identifiers)",
     "CHANNEL 0 to 254 selects subindex CHANNEL+1 of the object. VALUE of do is 0 to 0xFF."},
    {"poll", "Polling lists and the module's EEPROM",
     "VALUE 0 to 0xFFFF and DIGIT 0 to 15 are handed to the module. LIST selects the module's\n"
     "COB-ID list. The readers show the entries the module sent, in its order."},
    {"sim", "The simulated module's bus (only without --port and TARNIX_COM0)",
     "These act on the simulated CAN network behind the in-process module, as a test would;\n"
     "they send nothing to the module. Use them in the shell, where the module lives on."},
    {"tool", "The tool itself",
     "shell reads one command a line (the words that follow 'tarnix'), # starts a comment,\n"
     "quit ends it. Its exit status is the worst of its lines."},
});

std::string command_line(const CommandInfo &info) {
  std::string line = "  " + info.usage();
  if (!info.call.empty()) {
    line.resize(std::max<std::size_t>(line.size() + 2, 56), ' ');
    line += "[" + std::string(info.call) + "]";
  }
  return line + "\n      " + std::string(info.summary) + "\n";
}

std::string family_help(const Family &family) {
  std::string text = std::string(family.title) + ":\n";
  for (const CommandInfo &info : kCommands)
    if (info.family == family.name) text += command_line(info);
  return text + "\n" + std::string(family.notes) + "\n";
}

/// The words of a command: "poll sdo add" gives three.
std::vector<std::string_view> words_of(std::string_view words) {
  std::vector<std::string_view> list;
  while (!words.empty()) {
    const std::size_t blank = words.find(' ');
    list.push_back(words.substr(0, blank));
    words = blank == std::string_view::npos ? std::string_view() : words.substr(blank + 1);
  }
  return list;
}

/// The command whose words the line starts with, the longest if several do.
const CommandInfo *find_command(std::span<const std::string> line, std::size_t *taken) {
  const CommandInfo *best = nullptr;
  *taken = 0;
  for (const CommandInfo &info : kCommands) {
    const auto words = words_of(info.words);
    if (words.size() > line.size() || words.size() <= *taken) continue;
    if (std::equal(words.begin(), words.end(), line.begin())) {
      best = &info;
      *taken = words.size();
    }
  }
  return best;
}

[[noreturn]] void unknown_command(std::span<const std::string> line) {
  std::string known;
  for (const CommandInfo &info : kCommands) {
    const auto words = words_of(info.words);
    if (words.size() < 2 || words[0] != line[0]) continue;
    if (!known.empty()) known += ", ";
    known += std::string(info.words.substr(words[0].size() + 1));
  }
  std::string asked = line[0];
  if (line.size() > 1 && !known.empty()) asked += " " + line[1];
  if (!known.empty())
    throw UsageError("unknown command '" + asked + "' (" + line[0] + " takes: " + known + ")");
  throw UsageError("unknown command '" + asked + "' (tarnix --help lists the commands)");
}

}  // namespace

std::span<const CommandInfo> commands() {
  return kCommands;
}

Request parse_request(std::span<const std::string> words) {
  if (words.empty()) throw UsageError("no command given (tarnix --help lists the commands)");
  std::size_t taken = 0;
  const CommandInfo *info = find_command(words, &taken);
  if (info == nullptr) unknown_command(words);
  Request request;
  request.op = info->op;
  request.info = info;
  try {
    ArgReader args(*info, words.subspan(taken));
    info->parse(args, request);
  } catch (const UsageError &error) {
    throw UsageError(std::string(info->words) + ": " + error.what() + "\nusage: " + info->usage());
  }
  return request;
}

std::string help_overview() {
  std::string text =
      "usage: tarnix [--port DEVICE] [--bitrate INDEX] [--json] COMMAND ARGS...\n"
      "\n"
      "Drives a CANopen master module through the tarnix library. Without --port and without\n"
      "TARNIX_COM0 it starts a simulated module in-process (nodes 2 and 5) and says so on stderr.\n"
      "\n"
      "  --port DEVICE    the module's serial device (sets TARNIX_COM0), e.g. /dev/ttyUSB0\n"
      "  --bitrate INDEX  CAN bit-rate index 0 to 7 that the link is configured with (default 0)\n"
      "  --json           one JSON object a line (results and events) instead of text\n"
      "  --help           this text; tarnix help FAMILY shows a family's commands\n"
      "\n";
  for (const Family &family : kFamilies) {
    std::string line = "  " + std::string(family.name);
    line.resize(10, ' ');
    for (const CommandInfo &info : kCommands) {
      if (info.family != family.name) continue;
      const std::string item = std::string(info.words) + ",";
      if (line.size() + item.size() > 92) {
        text += line + "\n";
        line = std::string(10, ' ');
      }
      line += line.back() == ' ' ? item : " " + item;
    }
    line.pop_back();
    text += line + "\n";
  }
  text += "  gateway   the CANopen ASCII gateway on stdin, a UNIX socket or TCP (gateway --help)\n";
  text += "  web       the network in a browser, with its JSON API (web --help)\n";
  return text +
         "\nNumbers are decimal or 0x hex. Exit status: 0 on RES_OK, 1 on any other result (its\n"
         "RES_ name and number on stderr), 2 on a usage error (nothing is sent).\n";
}

std::string help_topic(std::string_view topic) {
  if (topic.empty()) return help_overview();
  for (const Family &family : kFamilies)
    if (family.name == topic) return family_help(family);
  for (const CommandInfo &info : kCommands)
    if (info.words == topic)
      for (const Family &family : kFamilies)
        if (family.name == info.family) return family_help(family);
  throw UsageError("help: no family or command '" + std::string(topic) +
                   "' (families: link nmt sdo pdo events io poll sim tool)");
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t k = 0; k < line.size(); ++k) {
    const char c = line[k];
    if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == '\'') {
      word += c;
    } else if (c == '\\' && k + 1 < line.size()) {
      word += line[++k];
      in_word = true;
    } else if (quote == '"') {
      word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) throw UsageError("unterminated quote");
  if (in_word) words.push_back(word);
  return words;
}

ArgReader::ArgReader(const CommandInfo &info, std::span<const std::string> args) {
  const auto allowed = words_of(info.options);
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string &arg = args[k];
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      positionals_.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      throw UsageError("unknown option '" + arg + "'");
    if (k + 1 >= args.size()) throw UsageError("option '" + arg + "' needs a value");
    options_.emplace_back(name, args[++k]);
  }
}

std::string_view ArgReader::next(std::string_view name) {
  if (!more()) throw UsageError("missing " + std::string(name));
  return positionals_[position_++];
}

const std::string *ArgReader::option(std::string_view name) const {
  for (const auto &[key, value] : options_)
    if (key == name) return &value;
  return nullptr;
}

void ArgReader::done() const {
  if (more()) throw UsageError("unexpected argument '" + positionals_[position_] + "'");
}

uint32_t ArgReader::number(std::string_view name, uint32_t max) {
  std::string upper(name);
  for (char &c : upper)
    c = c == ' ' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return parse_unsigned(next(upper), max, name);
}

uint8_t ArgReader::node() {
  return static_cast<uint8_t>(parse_unsigned(next("NODE"), 127, "node ID"));
}
uint16_t ArgReader::index() {
  return static_cast<uint16_t>(parse_unsigned(next("INDEX"), 0xFFFF, "index"));
}
uint8_t ArgReader::subindex() {
  return static_cast<uint8_t>(parse_unsigned(next("SUB"), 0xFF, "subindex"));
}
uint16_t ArgReader::cob_id() {
  return static_cast<uint16_t>(parse_unsigned(next("COBID"), 0x7FF, "COB-ID"));
}
uint8_t ArgReader::channel() {
  return static_cast<uint8_t>(parse_unsigned(next("CHANNEL"), 254, "channel"));
}
uint8_t ArgReader::digit() {
  return static_cast<uint8_t>(parse_unsigned(next("DIGIT"), 15, "digit value"));
}

std::string CommandInfo::usage() const {
  std::string text = "tarnix " + std::string(words);
  if (!args.empty()) text += " " + std::string(args);
  return text;
}

}  // namespace tarnix::tool
