// The table of the tool's commands: for each, its family, words, usage and help text, the call
// it makes, how its arguments are parsed and the handler that runs it through tarnix.hpp. A
// handler returns what it shows only once its calls succeeded; a failed call throws.
#include <cstdio>

#include "canopen.h"
#include "events.h"
#include "grammar.h"
#include "numbers.h"
#include "od_commands.h"
#include "session.h"

namespace tarnix::tool {
namespace {

/// The most events or seconds a monitor may be asked for.
constexpr uint32_t kMaxCount = 1000000;
// 86400 seconds is 24 hours. The limit also bounds the --seconds of guard, sync and pdo install,
// which hold_seconds parses, so raising it lengthens those holds as well as a monitor's run.
constexpr double kMaxSeconds = 86400;

// For the commands that take no words. A parser takes its arguments in the order of the usage text
// and then closes the parse with done(); a new one should do the same unless it has already run
// the words out itself.
void no_args(ArgReader &args, Request &) {
  args.done();
}

// Shared by node add, node remove, state, poll sdo list, sim plug and sim unplug, so a change made
// for one of them reaches the others too.
void node_only(ArgReader &args, Request &r) {
  r.node = args.node();
  args.done();
}

/// NODE and its object: INDEX SUB, or a name in the node's device file (names_index says
/// which). The file's entry is kept when the node has one.
void node_entry(ArgReader &args, Request &r) {
  // The node has to be read before the object, because the device file that turns a name into an
  // index is looked up by node number.
  r.node = args.node();
  // The dictionary is null both when no device files were loaded and when the files have none for
  // this node. The two cases are treated alike from here on: numbers still work, a name is a usage
  // error.
  const auto dictionary = args.files() != nullptr ? args.files()->dictionary(r.node) : nullptr;
  // Looks at two words without consuming either. One word is not enough to decide: a number counts
  // as an index only when another number follows it, so both are needed before anything is taken
  // from the line.
  const std::string_view word = args.peek("INDEX");
  const std::string *after = args.positional(1);
  const std::string_view next = after != nullptr ? std::string_view(*after) : std::string_view();
  // With "0x1018 1" both words are numbers and are taken as index and subindex. With "Producer
  // heartbeat time" the word is a name and falls through to the lookup below. A missing second
  // word is passed as null rather than as an empty text.
  if (names_index(word, after != nullptr ? &next : nullptr, dictionary.get())) {
    r.index = args.index();
    r.subindex = args.subindex();
    // From here on a null r.entry means that no file describes the object; the SDO parsers and
    // handlers test it to choose between the file's type and a type given or guessed.
    if (dictionary) r.entry = dictionary->find(r.index, r.subindex);
    return;
  }
  // Consumes the single word that peek left in place. Whatever follows it, such as a VALUE or
  // --type, stays for the calling parser.
  args.next("INDEX");
  if (!dictionary)
    throw UsageError("'" + std::string(word) + "' is no index, and node " + std::to_string(r.node) +
                     " has no device file to find it in (--eds [NODE=]FILE before the command)");
  // r.entry points into the dictionary, while the local handle to it goes away on return. The
  // device files must therefore keep the dictionary loaded until the handler has run.
  r.entry = &find_entry(*dictionary, word);
  // The numbers are copied out of the entry, so the handlers and the call text work with index and
  // subindex and need not know that a name was typed.
  r.index = r.entry->index;
  r.subindex = r.entry->subindex;
}

// r.given records whether an index was typed at all, because 0 is a usable index and cannot stand
// for "none". run_configure falls back to the session's bit rate when it is false.
void parse_configure(ArgReader &args, Request &r) {
  r.given = args.more();
  // The upper bound handed to number() is what makes the narrowing cast lossless. The same pairing
  // of bound and cast is used for the other byte and word arguments below; change both together.
  if (r.given) r.byte = static_cast<uint8_t>(args.number("bit-rate index", kMaxBitrateIndex));
  args.done();
}

void parse_nmt(ArgReader &args, Request &r) {
  r.node = args.node();
  const std::string_view command = args.next("COMMAND");
  // Names are tried first and numbers second, so "preop" and "128" end up as the same byte.
  if (const auto named = nmt_command(command)) {
    r.byte = *named;
  } else {
    const uint32_t value = parse_unsigned(command, 255, "NMT command");
    // A number in byte range is not enough: it must also have a name in the NMT table. 129 passes
    // as reset, while 3 is refused here and so never reaches the cast to NmtCommand in run_nmt.
    if (nmt_command_name(static_cast<uint8_t>(value)) == "unknown")
      throw UsageError("NMT command: '" + std::string(command) + "' is none of " +
                       std::string(nmt_command_names()) + " or 1, 2, 128, 129, 130");
    r.byte = static_cast<uint8_t>(value);
  }
  args.done();
}

/// --seconds S of a command whose effect ends with the link: how long it holds the link open.
void hold_seconds(ArgReader &args, Request &r) {
  // Without the option r.seconds keeps the value it has in a fresh Request, and the hold then
  // lasts until Ctrl-C or SIGTERM, as the help of the nmt family says.
  if (const std::string *seconds = args.option("seconds"))
    r.seconds = parse_seconds(*seconds, kMaxSeconds, "--seconds");
}

// word and byte are general slots of the Request, here the guard time and the life time factor.
// Other commands put other values in them, so a handler can read them only in the meaning its own
// parser gave them.
void parse_guard(ArgReader &args, Request &r) {
  r.node = args.node();
  r.word = static_cast<uint16_t>(args.number("guard time", 0xFFFF));
  r.byte = static_cast<uint8_t>(args.number("life time factor", 0xFF));
  hold_seconds(args, r);
  args.done();
}

// r.given keeps "no PERIOD" apart from a PERIOD of 0: "sync 0x80" leaves it false and leads to
// send_sync, "sync 0x80 0" sets it and leads to produce_sync with 0.
void parse_sync(ArgReader &args, Request &r) {
  r.cob_id = args.cob_id();
  r.given = args.more();
  if (r.given) r.word = static_cast<uint16_t>(args.number("period", 0xFFFF));
  hold_seconds(args, r);
  args.done();
}

// The object is resolved first and --type is looked at afterwards, since a type on the command
// line overrules the entry that node_entry may have found.
void parse_sdo_read(ArgReader &args, Request &r) {
  node_entry(args, r);
  if (const std::string *type = args.option("type")) {
    r.type = parse_value_type(*type, true);
    r.entry = nullptr;  // read as the type says
  } else if (r.entry != nullptr && !od::readable(r.entry->access)) {
    // The file's access right counts only while the file also gives the type. With --type the
    // entry is dropped above, and the read goes to the node whatever access the file lists.
    throw UsageError(r.entry->describe() + " is write-only (wo): it cannot be read");
  }
  args.done();
}

// Accepts VALUE alone when the node's file knows the object, and TYPE VALUE in either case.
// Without an entry the type is required, because nothing else says how to encode the text.
void parse_sdo_write(ArgReader &args, Request &r) {
  node_entry(args, r);
  // An entry of the node's file gives the type and checks the value; a TYPE given rules.
  const std::string_view first = args.next(r.entry != nullptr ? "VALUE" : "TYPE");
  // The number of words left decides what the first one was. For a known object "100" alone is the
  // value, while in "u16 100" a word is still waiting, so the first is taken as the type.
  if (r.entry != nullptr && !args.more()) {
    // No word is left on this path, so it returns without done(). The entry stays set, which makes
    // run_sdo_write report the write by the entry's name and type.
    r.data = encode_entry_text(*r.entry, first, r.node);
    return;
  }
  // Dropping the entry matters beyond this parser: run_sdo_write would otherwise show the bytes in
  // the file's type although they were encoded in the typed one.
  r.entry = nullptr;
  r.type = parse_value_type(first, false);
  // The encoded length is bounded here, so a value too long for one download is turned down while
  // parsing and not after the link has been used.
  r.data = encode_value(r.type, args.next("VALUE"), kDownloadLimit);
  args.done();
}

// Also parses poll sdo del, which names its object in the same way. Neither command transfers a
// value, so the entry's type and access are not looked at.
void parse_sdo_abort(ArgReader &args, Request &r) {
  node_entry(args, r);
  args.done();
}

// Returns 0 or 1 and nothing else, seen from the node: rx is a PDO it receives. direction_name and
// direction_of rely on that and treat whatever is not 0 as transmit. The words match in lower case
// only.
uint8_t direction(std::string_view text) {
  if (text == "rx" || text == "0") return 0;
  if (text == "tx" || text == "1") return 1;
  throw UsageError("direction: '" + std::string(text) + "' is none of rx, tx (or 0, 1)");
}

// The bound of 1 limits the flag to 0 or 1, so the number run_pdo_response prints is also the
// boolean it sends.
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
  // The prefix alone selects the form, and the byte order differs between the two: 08010060 gives
  // the bytes 08 01 00 60 as typed, whereas 0x08010060 is one number and gives 60 00 01 08.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // A 32-bit entry such as the mapping 0x60000108 travels least significant byte first.
    const uint32_t value = parse_unsigned(text, 0xFFFFFFFF, "PDO installation data");
    // For 0x60000108 the four shifts give 08, 01, 00 and 60, the same bytes as DATA typed as
    // 08010060.
    r.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    hold_seconds(args, r);
    args.done();
    return;
  }
  hold_seconds(args, r);
  r.data = parse_hex_bytes(text, "PDO installation data");
  // run_pdo_install reads kMappingBytes bytes from r.data without a check of its own, so the exact
  // length has to be settled here.
  if (r.data.size() != kMappingBytes)
    throw UsageError("PDO installation data: '" + std::string(text) + "' is " +
                     std::to_string(r.data.size()) + " bytes, it takes exactly " +
                     std::to_string(kMappingBytes));
  args.done();
}

// DIGIT is optional. When it is left out, r.digit keeps its initial value, and run_pdo_remove
// hands that to the module all the same.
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
  // An overlong PDO is a usage error raised before any call is made. The message gives the typed
  // text and its length in bytes, since two hex digits make one byte and the lengths are easily
  // confused.
  if (r.data.size() > kPdoBytes)
    throw UsageError("PDO data: '" + std::string(text) + "' is " + std::to_string(r.data.size()) +
                     " bytes, a PDO carries 1 to " + std::to_string(kPdoBytes));
  args.done();
}

// Shared by pdo remote and poll pdo del, whose one argument is the COB-ID.
void parse_cob_only(ArgReader &args, Request &r) {
  r.cob_id = args.cob_id();
  args.done();
}

// The whole byte range is accepted and passed on as typed; which transmission types a node
// supports is for the node to decide.
void parse_pdo_txtype(ArgReader &args, Request &r) {
  r.node = args.node();
  r.cob_id = args.cob_id();
  r.byte = static_cast<uint8_t>(args.number("transmission type", 0xFF));
  args.done();
}

void parse_events(ArgReader &args, Request &r) {
  if (const std::string *count = args.option("count"))
    r.count = parse_unsigned(*count, kMaxCount, "--count");
  // A count of 0 is also what r.count holds when no --count was given, so the option is looked up
  // again to tell a typed 0 from none. The monitor then takes 0 to mean no limit.
  if (r.count == 0 && args.option("count"))
    throw UsageError("--count: '0' is out of range 1 to " + std::to_string(kMaxCount));
  if (const std::string *seconds = args.option("seconds"))
    r.seconds = parse_seconds(*seconds, kMaxSeconds, "--seconds");
  args.done();
}

// The common start of di, ai, do and ao. It leaves out done() because do and ao still have a value
// to read.
void node_channel(ArgReader &args, Request &r) {
  r.node = args.node();
  // CHANNEL ends at 254, not 255, because the object's subindex is CHANNEL + 1 and must fit in one
  // byte; io_entry adds the 1 without a check.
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
  // The signed value is stored as its 16-bit two's complement pattern, since r.word is unsigned:
  // -1 becomes 0xFFFF and -32768 becomes 0x8000. run_ao casts it back before the call.
  r.word =
      static_cast<uint16_t>(parse_signed(args.next("VALUE"), -32768, 32767, "analogue output"));
  args.done();
}

// Shared by syncid and emcyid, which take the same arguments and differ in their handlers.
void parse_node_cob(ArgReader &args, Request &r) {
  r.node = args.node();
  r.cob_id = args.cob_id();
  args.done();
}

// The object goes through node_entry, so a name from the node's device file works here as well as
// INDEX SUB. The polling value and the digit follow it in either case.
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

// The list number is kept in r.byte, which run_cobids uses twice: to ask for the list and to label
// what it shows.
void parse_cobids(ArgReader &args, Request &r) {
  r.byte = static_cast<uint8_t>(args.number("list", 0xFF));
  args.done();
}

// The error code may be any 16-bit value; 0 is allowed and clears the emergency.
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

// Joins the words with single blanks, so "help sdo read" looks up the topic "sdo read" just as the
// command table spells it. No words leave the topic empty. The loop stops when no word is left, so
// done() is not needed.
void parse_help(ArgReader &args, Request &r) {
  while (args.more()) {
    if (!r.topic.empty()) r.topic += ' ';
    r.topic += args.next("TOPIC");
  }
}

// Wraps a plain sentence as a result and leaves the json part at its default. Handlers with values
// to report start from this and then fill in json themselves.
Shown said(std::string text) {
  Shown shown;
  shown.text = std::move(text);
  return shown;
}

// Node 0 addresses the whole network in NMT, hence "all nodes". Handlers for commands that deal
// with one node write out the number themselves.
std::string node_name(uint8_t node) {
  return node == 0 ? std::string("all nodes") : "node " + std::to_string(node);
}

std::string direction_name(uint8_t value) {
  return value == 0 ? "rx" : "tx";
}

// The inverse of direction() for the library call; the 0 and 1 must keep the same meaning in both
// and in direction_name.
PdoDirection direction_of(const Request &r) {
  return r.byte == 0 ? PdoDirection::receive : PdoDirection::transmit;
}

Shown run_version(const Request &, Session &) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(version()));
  Shown shown = said(std::string("tarnix library ") + text);
  // The JSON number is parsed from the two-decimal text and not taken from the float. A float of
  // 1.1 widened to double would show as about 1.10000002, while the text "1.10" gives 1.1.
  shown.json["version"] = Json::parse(text);
  return shown;
}

Shown run_configure(const Request &r, Session &s) {
  // An index typed with the command wins over the session's own bit rate.
  const uint8_t index = r.given ? r.byte : s.options().bitrate;
  std::string problem;
  // configure reports failure by its return value and explains it in problem, so the handler turns
  // the two into the exception that the other handlers get through Session::call.
  if (const std::error_code ec = s.configure(index, &problem)) throw CommandFailed{ec, problem};
  return said("link configured, bit-rate index " + std::to_string(index));
}

Shown run_shutdown(const Request &, Session &s) {
  // Shutting down likewise returns an error code. There is no further explanation to add, so the
  // detail text stays empty.
  if (const std::error_code ec = s.shut_down()) throw CommandFailed{ec, ""};
  return said("link shut down");
}

Shown run_node_add(const Request &r, Session &s) {
  s.call("adding", [&] { Node(r.node).add(); });
  return said(node_name(r.node) + " added to the module's node list");
}

Shown run_node_remove(const Request &r, Session &s) {
  s.call("removing", [&] { Node(r.node).remove(); });
  return said(node_name(r.node) + " removed from the module's node list");
}

Shown run_nmt(const Request &r, Session &s) {
  // The cast is sound because parse_nmt lets through only bytes that have a name, and that also
  // keeps "unknown" out of the sentence below.
  s.call("sending", [&] { Node(r.node).set_state(static_cast<NmtCommand>(r.byte)); });
  return said("NMT " + std::string(nmt_command_name(r.byte)) + " sent to " + node_name(r.node));
}

Shown run_state(const Request &r, Session &s) {
  const NmtState state = s.call("reading", [&] { return Node(r.node).state(); });
  return format_state(r.node, static_cast<uint8_t>(state));
}

// r.seconds is not read here, nor in run_sync and run_pdo_install. The handler sends and returns;
// holding the link open afterwards is up to the code that runs the command.
Shown run_guard(const Request &r, Session &s) {
  s.call("sending", [&] { Node(r.node).guard(r.word, r.byte); });
  return said(node_name(r.node) + " guarded: guard time " + std::to_string(r.word) +
              ", life time factor " + std::to_string(r.byte));
}

Shown run_sync(const Request &r, Session &s) {
  // The two library calls are kept apart: without a PERIOD send_sync is used, and a typed one goes
  // to produce_sync even when it is 0.
  s.call("sending", [&] {
    if (r.given)
      s.link().produce_sync(r.cob_id, r.word);
    else
      s.link().send_sync(r.cob_id);
  });
  return said("SYNC on " + hex(r.cob_id, 3) +
              (r.given ? ", period " + std::to_string(r.word) : std::string(", no period")));
}

Shown run_scan(const Request &, Session &s) {
  s.call("scanning", [&] { s.link().scan(); });
  return said("scan finished (module 00)");
}

/// Why an upload gives no value the command can show, or nothing when it gives one.
std::optional<errc> unusable(const Upload &upload) {
  // For a segmented upload the missing last segment is tested before the toggle bit, so a transfer
  // that broke off counts as a timeout even if its toggle was wrong too. Kinds not listed fall to
  // unusable_reply, which keeps a new kind from passing as a value.
  switch (upload.kind) {
    case Upload::Kind::expedited:
      return std::nullopt;
    case Upload::Kind::segmented:
      if (!upload.last_segment) return errc::timeout;
      if (!upload.toggle_ok) return errc::unusable_reply;
      return std::nullopt;
    case Upload::Kind::abort:
      return errc::sdo_abort;
    default:
      return errc::unusable_reply;
  }
}

Shown run_sdo_read(const Request &r, Session &s) {
  // An abort from the node or an incomplete transfer can come back as an ordinary Upload, so a
  // call that returns is no proof of a value; unusable() decides that below.
  const Upload upload = s.call("reading", [&] { return Node(r.node).upload(r.index, r.subindex); });
  // Formatted before the checks, because a failed read still shows what came back: the text and
  // JSON made here travel in the exception.
  Shown shown = format_upload(r.node, r.index, r.subindex, r.type, upload);
  if (const std::optional<errc> why = unusable(upload))
    throw CommandFailed{make_error_code(*why), shown.text, shown.json};
  // With an entry from the file its type decides the display, and the result formatted above is
  // dropped.
  if (r.entry != nullptr) {
    try {
      return format_entry_upload(r.node, *r.entry, upload.value);
    } catch (const od::ValueError &error) {
      // The bytes do not fit the type the file gives. The failure still carries them in text and
      // JSON, so the user can see what the node sent and judge whether the file or the node is
      // off.
      throw CommandFailed{
          make_error_code(errc::wrong_size),
          "node " + std::to_string(r.node) + "  " + error.what() + ": " + hex_bytes(upload.value),
          {{"node", r.node},
           {"index", r.index},
           {"subindex", r.subindex},
           {"name", entry_label(*r.entry)},
           {"type", od::type_name(r.entry->type)},
           {"bytes", hex_bytes(upload.value, "")}}};
    }
  }
  // A value of another size than its type's is refused, as the gateway and read<T> do.
  const std::size_t size = type_size(r.type);
  // A size of 0 stands for a type without a fixed length, which accepts any number of bytes. With
  // --type u32 the size is 4, so a reply of 2 bytes is refused with "2 bytes, not the 4 of u32".
  if (size != 0 && upload.value.size() != size) {
    Shown refused;
    // The JSON names the requested type but gives the raw bytes in place of a value, so a script
    // cannot take a refused reply for a decoded number.
    refused.json = {{"node", r.node},
                    {"index", r.index},
                    {"subindex", r.subindex},
                    {"type", type_name(r.type)},
                    {"bytes", hex_bytes(upload.value, "")}};
    throw CommandFailed{make_error_code(errc::wrong_size),
                        "node " + std::to_string(r.node) + "  " + entry_name(r.index, r.subindex) +
                            "  " + std::to_string(upload.value.size()) +
                            (upload.value.size() == 1 ? " byte" : " bytes") + ", not the " +
                            std::to_string(size) + " of " + std::string(type_name(r.type)) + ": " +
                            hex_bytes(upload.value),
                        refused.json};
  }
  return shown;
}

Shown run_sdo_write(const Request &r, Session &s) {
  s.call("writing", [&] { Node(r.node).write_bytes(r.index, r.subindex, r.data); });
  // The entry is still set only if parse_sdo_write encoded the value by it, so the bytes and the
  // type shown here belong together.
  if (r.entry != nullptr) return format_entry_download(r.node, *r.entry, r.data);
  return format_download(r.node, r.index, r.subindex, r.data);
}

Shown run_sdo_abort(const Request &r, Session &s) {
  s.call("aborting", [&] { Node(r.node).abort_sdo(r.index, r.subindex); });
  return said("SDO transfer with node " + std::to_string(r.node) + " " +
              entry_name(r.index, r.subindex) + " aborted");
}

std::string pdo_name(const Request &r) {
  return "PDO " + hex(r.cob_id, 3);
}

Shown run_pdo_response(const Request &r, Session &s) {
  s.call("sending", [&] { Node(r.node).set_pdo_response(r.cob_id, r.byte != 0); });
  return said("response flag of " + pdo_name(r) + " of node " + std::to_string(r.node) +
              " set to " + std::to_string(r.byte));
}

Shown run_pdo_install(const Request &r, Session &s) {
  // The mapping entry travels least significant byte first, as DATA was given.
  uint32_t mapping = 0;
  // Rebuilds the 32-bit entry from its bytes, lowest first: 08 01 00 60 gives 0x08 + 0x0100 + 0 +
  // 0x60000000 = 0x60000108. The cast comes before the shift because a byte promotes to int, where
  // moving a value of 0x80 or more up by 24 would reach the sign bit.
  for (std::size_t k = 0; k < kMappingBytes; ++k)
    mapping |= static_cast<uint32_t>(r.data[k]) << (8 * k);
  // This call blocks for a few seconds, since an installation waits its whole polling budget even
  // when it succeeds.
  s.call("installing",
         [&] { Node(r.node).install_pdo(r.cob_id, direction_of(r), r.digit, mapping); });
  return said(pdo_name(r) + " (" + direction_name(r.byte) + ") installed on node " +
              std::to_string(r.node));
}

Shown run_pdo_remove(const Request &r, Session &s) {
  s.call("removing", [&] { Node(r.node).remove_pdo(r.cob_id, direction_of(r), r.digit); });
  return said(pdo_name(r) + " (" + direction_name(r.byte) + ") removed from node " +
              std::to_string(r.node));
}

Shown run_pdo_write(const Request &r, Session &s) {
  s.call("sending", [&] { s.link().write_pdo(r.cob_id, r.digit, r.data); });
  return said(pdo_name(r) + " sent  [" + std::to_string(r.data.size()) + "]  " + hex_bytes(r.data));
}

Shown run_pdo_remote(const Request &r, Session &s) {
  const auto data = s.call("requesting", [&] { return s.link().remote_pdo(r.cob_id); });
  Shown shown = said(pdo_name(r) + "  [" + std::to_string(data.size()) + "]  " + hex_bytes(data));
  // The JSON gives the COB-ID as a number, not as the hex text of the sentence, and carries the
  // length beside the data so that a reader need not work it out from the digits.
  shown.json = {{"cob_id", r.cob_id}, {"length", data.size()}, {"data", hex_bytes(data, "")}};
  return shown;
}

Shown run_pdo_txtype(const Request &r, Session &s) {
  s.call("sending", [&] { Node(r.node).set_pdo_tx_type(r.cob_id, r.byte); });
  return said("transmission type of " + pdo_name(r) + " of node " + std::to_string(r.node) +
              " set to " + std::to_string(r.byte));
}

Shown run_event(const Request &, Session &s) {
  const std::optional<Event> event = s.link().next_event();
  // An empty queue is reported as a failure, not as an empty result, so a script can tell "nothing
  // waiting" from a message by the outcome alone.
  if (!event) throw CommandFailed{make_error_code(errc::no_message), "no message waiting"};
  // A single event has no start to measure from, so its time is given as 0.
  return format_event(*event, 0);
}

Shown run_events(const Request &r, Session &s) {
  const bool json = s.options().json;
  // A reader that went away (tarnix events | head) ends the monitor; the link still shuts down.
  const uint32_t taken =
      watch_events(s.link(), r.seconds, r.count, [&](const Event &event, double t) {
        const Shown shown = format_event(event, t);
        // The flush after each line does two jobs: a reader on a pipe gets the event at once
        // instead of when the buffer fills, and a closed pipe shows up at the next event. A false
        // result from this lambda ends the watch.
        return std::puts(json ? json_text(shown.json).c_str() : shown.text.c_str()) != EOF &&
               std::fflush(stdout) == 0;
      });
  // The summary goes to stderr so that stdout holds nothing but messages. With --json it is left
  // out, because the count is part of the result returned below.
  if (!json) std::fprintf(stderr, "tarnix: events: %u message%s\n", taken, taken == 1 ? "" : "s");
  Shown shown;
  shown.json["count"] = taken;
  return shown;
}

// Channels count from 0 and subindexes from 1, as subindex 0 of these objects holds the number of
// entries: channel 0 of 0x6000 is sub 1, channel 254 is sub 255.
std::string io_entry(uint16_t index, const Request &r) {
  return entry_name(index, static_cast<uint8_t>(r.channel + 1));
}

Shown run_di(const Request &r, Session &s) {
  const uint8_t value = s.call("reading", [&] { return Node(r.node).read_di(r.channel); });
  std::string bits;
  // Runs from bit 7 down so that the text reads like the binary number: 0x05 gives 00000101, with
  // the first input of the channel at the right. The shift binds tighter than the &, so the bit is
  // moved down before it is masked.
  for (int bit = 7; bit >= 0; --bit)
    bits += (value >> bit & 1) != 0 ? '1' : '0';
  Shown shown =
      said("node " + std::to_string(r.node) + "  DI channel " + std::to_string(r.channel) + " (" +
           io_entry(0x6000, r) + "): " + hex(value, 2) + " = " + bits);
  shown.json = {{"node", r.node}, {"channel", r.channel}, {"value", value}};
  return shown;
}

Shown run_ai(const Request &r, Session &s) {
  const int16_t value = s.call("reading", [&] { return Node(r.node).read_ai(r.channel); });
  // Shows the value signed and as its 16 bits. The cast to uint16_t keeps the hex form to four
  // digits: -1 is shown with FFFF and not sign-extended to 32 bits.
  Shown shown =
      said("node " + std::to_string(r.node) + "  AI channel " + std::to_string(r.channel) + " (" +
           io_entry(0x6401, r) + "): " + std::to_string(value) + " (" +
           hex(static_cast<uint16_t>(value), 4) + ")");
  shown.json = {{"node", r.node}, {"channel", r.channel}, {"value", value}};
  return shown;
}

Shown run_do(const Request &r, Session &s) {
  s.call("writing", [&] { Node(r.node).write_do(r.channel, r.byte); });
  return said("node " + std::to_string(r.node) + "  DO channel " + std::to_string(r.channel) +
              " set to " + hex(r.byte, 2));
}

Shown run_ao(const Request &r, Session &s) {
  // Undoes the cast in parse_ao: 0xFFFF in r.word is -1 again, both for the call and for the
  // sentence.
  const auto value = static_cast<int16_t>(r.word);
  s.call("writing", [&] { Node(r.node).write_ao(r.channel, value); });
  return said("node " + std::to_string(r.node) + "  AO channel " + std::to_string(r.channel) +
              " set to " + std::to_string(value));
}

Shown run_syncid(const Request &r, Session &s) {
  // The read-back named in the message is not made here but is part of set_sync_cob_id, so the
  // sentence is right only as long as that call does it.
  s.call("writing", [&] { Node(r.node).set_sync_cob_id(r.cob_id); });
  return said("node " + std::to_string(r.node) + "  SYNC COB-ID set to " + hex(r.cob_id, 3) +
              " and read back");
}

Shown run_emcyid(const Request &r, Session &s) {
  // One library call covers the whole sequence of writing the COB-ID as invalid, then as valid,
  // and reading it back. CiA 301 does not let the identifier change while the entry is valid, so
  // the steps cannot be merged into one write.
  s.call("writing", [&] { Node(r.node).set_emcy_cob_id(r.cob_id); });
  return said("node " + std::to_string(r.node) + "  EMCY COB-ID set to " + hex(r.cob_id, 3) +
              " and read back");
}

std::string sdo_entry(const Request &r) {
  return entry_name(r.index, r.subindex) + " of node " + std::to_string(r.node);
}

Shown run_poll_sdo_add(const Request &r, Session &s) {
  s.call("sending", [&] { Node(r.node).add_sdo_polling(r.index, r.subindex, r.word, r.digit); });
  return said(sdo_entry(r) + " added to the SDO polling list");
}

Shown run_poll_sdo_del(const Request &r, Session &s) {
  s.call("sending", [&] { Node(r.node).remove_sdo_polling(r.index, r.subindex); });
  return said(sdo_entry(r) + " deleted from the SDO polling list");
}

Shown run_poll_sdo_list(const Request &r, Session &s) {
  // The list comes back as a value and is formatted after the call has finished, so the link is
  // not in use while the text is built.
  const auto entries = s.call("reading", [&] { return Node(r.node).sdo_polling_list(); });
  return format_sdo_polling_list(r.node, entries);
}

Shown run_poll_pdo_add(const Request &r, Session &s) {
  s.call("sending", [&] { s.link().add_pdo_polling(r.cob_id, r.word, r.digit); });
  return said(pdo_name(r) + " added to the PDO polling list");
}

Shown run_poll_pdo_del(const Request &r, Session &s) {
  s.call("sending", [&] { s.link().remove_pdo_polling(r.cob_id); });
  return said(pdo_name(r) + " deleted from the PDO polling list");
}

Shown run_poll_pdo_list(const Request &, Session &s) {
  const auto cob_ids = s.call("reading", [&] { return s.link().pdo_polling_list(); });
  return format_pdo_polling_list(cob_ids);
}

Shown run_cobids(const Request &r, Session &s) {
  const auto entries = s.call("reading", [&] { return s.link().cob_id_list(r.byte); });
  return format_cob_id_list(r.byte, entries);
}

Shown run_eeprom_save(const Request &, Session &s) {
  s.call("saving", [&] { s.link().save_polling_lists(); });
  return said("polling lists saved to the module's EEPROM");
}

Shown run_eeprom_load(const Request &, Session &s) {
  s.call("loading", [&] { s.link().load_polling_lists(); });
  return said("polling lists loaded from the module's EEPROM");
}

/// The simulated module, for a sim command; they send nothing to it.
sim::Module &simulated(Session &s) {
  // The pointer is null when the session works with a real module. The sim commands then fail with
  // a sentence and an empty error code, since no library call went wrong.
  sim::Module *module = s.simulated();
  if (module == nullptr)
    throw CommandFailed{{}, "the sim commands work with the simulated module only"};
  return *module;
}

// The simulator call is an argument, so it has run before this function starts, and its sentence
// is built even when it failed. A false done means that the node number is not on the simulated
// bus; the sentence is then thrown away.
Shown sim_done(bool done, const Request &r, std::string text) {
  if (!done) throw CommandFailed{{}, "no node " + std::to_string(r.node) + " on the simulated bus"};
  return said(std::move(text));
}

Shown run_sim_fault(const Request &r, Session &s) {
  // Acts on the simulated node directly. The emergency reaches the user later as a forwarded
  // message, through event or events.
  return sim_done(simulated(s).fault(r.node, r.word), r,
                  "node " + std::to_string(r.node) + " raises emergency " + hex(r.word, 4));
}

Shown run_sim_unplug(const Request &r, Session &s) {
  return sim_done(simulated(s).unplug(r.node), r,
                  "node " + std::to_string(r.node) + " leaves the bus");
}

Shown run_sim_plug(const Request &r, Session &s) {
  return sim_done(simulated(s).plug(r.node), r,
                  "node " + std::to_string(r.node) + " comes on the bus");
}

Shown run_sim_di(const Request &r, Session &s) {
  return sim_done(simulated(s).set_digital_inputs(r.node, r.byte), r,
                  "node " + std::to_string(r.node) + " inputs held at " + hex(r.byte, 2));
}

// This does not mean that a command stays off the bus: dcf apply carries it too, although it
// writes to a node unless --dry-run is given.
constexpr Needs kNothing = Needs::nothing;
// Carried by configure, which sets the link up itself, and by the sim commands, which act behind
// the module and send nothing over the link.
constexpr Needs kModule = Needs::module;
constexpr Needs kLink = Needs::link;
// The rows marked with this have a null handler, because the program runs them itself. Code that
// dispatches a command must look at the mark before it calls the handler.
constexpr Needs kProgram = Needs::program;

// The help texts below state these limits in words.
static_assert(TARNIX_DOWNLOAD_MAX == 43, "sdo write's help says at most 43 bytes");
// The parser depends on this number as well: the 0x form of DATA in parse_pdo_install writes out
// exactly four bytes.
static_assert(TARNIX_INSTALL_DATA == 4, "pdo install's help says 4 hex bytes");
static_assert(TARNIX_PDO_DATA_MAX == 8, "pdo write's help says 1 to 8 hex bytes");

// clang-format off
const auto kCommands = std::to_array<CommandInfo>({
    {Op::version, "link", "version", "", "the library's version number",
     "Tarnix_GetVersion()", "", no_args, kNothing, run_version},
    {Op::configure, "link", "configure", "[INDEX]",
     "configure again with a bit-rate index (the link is configured by itself before the first "
     "command)",
     "Tarnix_Configure(BYTE)", "", parse_configure, kModule, run_configure},
    {Op::shutdown, "link", "shutdown", "", "send the stop command and close the link",
     "Tarnix_ShutdownMaster()", "", no_args, kLink, run_shutdown},

    {Op::node_add, "nmt", "node add", "NODE", "add a node to the module's node list",
     "Tarnix_AddNode(NODE)", "", node_only, kLink, run_node_add},
    {Op::node_remove, "nmt", "node remove", "NODE", "remove a node from the module's node list",
     "Tarnix_RemoveNode(NODE)", "", node_only, kLink, run_node_remove},
    {Op::nmt, "nmt", "nmt", "NODE start|stop|preop|reset|resetcomm",
     "send an NMT command to a node, or to all nodes with node 0",
     "Tarnix_ChangeState(NODE, BYTE)", "", parse_nmt, kLink, run_nmt},
    {Op::state, "nmt", "state", "NODE", "read a node's NMT state",
     "Tarnix_GetState(NODE)", "", node_only, kLink, run_state},
    {Op::guard, "nmt", "guard", "NODE GUARD_TIME LIFE_TIME_FACTOR [--seconds S]",
     "set up node guarding (held while the link is open, see below)",
     "Tarnix_Guarding(NODE, WORD, BYTE)", "seconds", parse_guard, kLink, run_guard},
    {Op::sync, "nmt", "sync", "COBID [PERIOD] [--seconds S]",
     "have the module send SYNC on a COB-ID, every PERIOD when one is given (held, see below)",
     "Tarnix_SendSYNC(COBID, GIVEN, WORD)", "seconds", parse_sync, kLink, run_sync},
    {Op::scan, "nmt", "scan", "", "have the module scan the network",
     "Tarnix_ScanNodeList()", "", no_args, kLink, run_scan},

    {Op::sdo_read, "sdo", "sdo read", "NODE INDEX SUB|NAME [--type TYPE]",
     "read an object-dictionary entry (expedited or segmented upload)",
     "Tarnix_ReadSDO(NODE, INDEX, SUB)", "type", parse_sdo_read, kLink, run_sdo_read},
    {Op::sdo_write, "sdo", "sdo write", "NODE INDEX SUB|NAME [TYPE] VALUE",
     "write an object-dictionary entry (at most 43 bytes)",
     "Tarnix_WriteSDO(NODE, INDEX, SUB, LENGTH, DATA)", "", parse_sdo_write, kLink, run_sdo_write},
    {Op::sdo_abort, "sdo", "sdo abort", "NODE INDEX SUB", "have the module abort an SDO transfer",
     "Tarnix_AbortSDO(NODE, INDEX, SUB)", "", parse_sdo_abort, kLink, run_sdo_abort},

    {Op::pdo_response, "pdo", "pdo response", "NODE COBID 0|1",
     "set the module's response flag for a PDO of a node",
     "Tarnix_SetPDOResponse(NODE, COBID, BYTE)", "", parse_pdo_response, kLink, run_pdo_response},
    {Op::pdo_install, "pdo", "pdo install", "NODE COBID rx|tx DIGIT DATA [--seconds S]",
     "have the module install a PDO on a node (DATA: 4 hex bytes; takes a few seconds; held)",
     "Tarnix_InstallPDO(NODE, COBID, BYTE, DIGIT, DATA)", "seconds", parse_pdo_install, kLink,
     run_pdo_install},
    {Op::pdo_remove, "pdo", "pdo remove", "NODE COBID rx|tx [DIGIT]",
     "have the module take a PDO of a node down",
     "Tarnix_RemovePDO(NODE, COBID, BYTE, DIGIT)", "", parse_pdo_remove, kLink, run_pdo_remove},
    {Op::pdo_write, "pdo", "pdo write", "COBID DIGIT DATA", "send a PDO (DATA: 1 to 8 hex bytes)",
     "Tarnix_WritePDO(COBID, DIGIT, LENGTH, DATA)", "", parse_pdo_write, kLink, run_pdo_write},
    {Op::pdo_remote, "pdo", "pdo remote", "COBID", "request a PDO and show its data",
     "Tarnix_RemotePDO(COBID)", "", parse_cob_only, kLink, run_pdo_remote},
    {Op::pdo_txtype, "pdo", "pdo txtype", "NODE COBID TYPE",
     "set the transmission type of a PDO of a node (0 to 240 synchronous, 254/255 on change)",
     "Tarnix_PDOTxType(NODE, COBID, BYTE)", "", parse_pdo_txtype, kLink, run_pdo_txtype},

    {Op::event, "events", "event", "", "take the oldest message the module forwarded, if any",
     "Tarnix_MsgResponse()", "", no_args, kLink, run_event},
    {Op::events, "events", "events", "[--count N] [--seconds S]",
     "watch the forwarded messages, one time-stamped line each, until N or S or Ctrl-C",
     "Tarnix_MsgResponse()", "count seconds", parse_events, kLink, run_events},

    {Op::di, "io", "di", "NODE CHANNEL", "read an 8-bit digital input (0x6000, sub CHANNEL+1)",
     "Tarnix_ReadDI(NODE, CHANNEL)", "", parse_input, kLink, run_di},
    {Op::do_, "io", "do", "NODE CHANNEL VALUE",
     "write an 8-bit digital output (0x6200, sub CHANNEL+1)",
     "Tarnix_WriteDO(NODE, CHANNEL, OUTPUT)", "", parse_do, kLink, run_do},
    {Op::ai, "io", "ai", "NODE CHANNEL", "read a 16-bit analogue input (0x6401, sub CHANNEL+1)",
     "Tarnix_ReadAI(NODE, CHANNEL)", "", parse_input, kLink, run_ai},
    {Op::ao, "io", "ao", "NODE CHANNEL VALUE",
     "write a 16-bit analogue output (0x6411, sub CHANNEL+1; -32768 to 32767)",
     "Tarnix_WriteAO(NODE, CHANNEL, SIGNED)", "", parse_ao, kLink, run_ao},
    {Op::syncid, "io", "syncid", "NODE COBID",
     "write a node's SYNC COB-ID (0x1005) and read it back",
     "Tarnix_ChaneSYNCID(NODE, COBID)", "", parse_node_cob, kLink, run_syncid},
    {Op::emcyid, "io", "emcyid", "NODE COBID",
     "write a node's EMCY COB-ID (0x1014), invalid first, then valid, and read it back",
     "Tarnix_ChaneEMCYID(NODE, COBID)", "", parse_node_cob, kLink, run_emcyid},

    {Op::poll_sdo_add, "poll", "poll sdo add", "NODE INDEX SUB VALUE DIGIT",
     "add an entry to the module's SDO polling list",
     "Tarnix_SetSDOPolling(NODE, INDEX, SUB, WORD, DIGIT)", "", parse_poll_sdo_add, kLink,
     run_poll_sdo_add},
    {Op::poll_sdo_del, "poll", "poll sdo del", "NODE INDEX SUB",
     "delete an entry of the SDO polling list",
     "Tarnix_DelSDOPolling(NODE, INDEX, SUB)", "", parse_sdo_abort, kLink, run_poll_sdo_del},
    {Op::poll_sdo_list, "poll", "poll sdo list", "NODE", "show a node's SDO polling list",
     "Tarnix_GetSDOPollingList(NODE)", "", node_only, kLink, run_poll_sdo_list},
    {Op::poll_pdo_add, "poll", "poll pdo add", "COBID VALUE DIGIT",
     "add an entry to the module's PDO polling list",
     "Tarnix_SetPDOPolling(COBID, WORD, DIGIT)", "", parse_poll_pdo_add, kLink, run_poll_pdo_add},
    {Op::poll_pdo_del, "poll", "poll pdo del", "COBID", "delete an entry of the PDO polling list",
     "Tarnix_DelPDOPolling(COBID)", "", parse_cob_only, kLink, run_poll_pdo_del},
    {Op::poll_pdo_list, "poll", "poll pdo list", "", "show the PDO polling list",
     "Tarnix_GetPDOPollingList()", "", no_args, kLink, run_poll_pdo_list},
    {Op::cobids, "poll", "poll cobids", "LIST", "show the module's list of COB-IDs",
     "Tarnix_GetTotalCobIdList(BYTE)", "", parse_cobids, kLink, run_cobids},
    {Op::eeprom_save, "poll", "eeprom save", "", "store the polling lists in the module's EEPROM",
     "Tarnix_SavePollingListToEEP()", "", no_args, kLink, run_eeprom_save},
    {Op::eeprom_load, "poll", "eeprom load", "", "load the polling lists from the module's EEPROM",
     "Tarnix_LoadPollingListFromEEP()", "", no_args, kLink, run_eeprom_load},

    {Op::sim_fault, "sim", "sim fault", "NODE CODE",
     "the simulated node raises an emergency with a CiA 301 error code (0 clears)",
     "sim fault(NODE, CODE)", "", parse_sim_fault, kModule, run_sim_fault},
    {Op::sim_unplug, "sim", "sim unplug", "NODE",
     "the simulated node leaves the bus and answers nothing",
     "sim unplug(NODE)", "", node_only, kModule, run_sim_unplug},
    {Op::sim_plug, "sim", "sim plug", "NODE",
     "the simulated node comes (back) on the bus and boots",
     "sim plug(NODE)", "", node_only, kModule, run_sim_plug},
    {Op::sim_di, "sim", "sim di", "NODE VALUE",
     "the simulated node's 8 digital inputs (0x6000) hold VALUE from now on",
     "sim di(NODE, OUTPUT)", "", parse_sim_di, kModule, run_sim_di},

    {Op::od_show, "od", "od show", "FILE [--json]",
     "every entry of an EDS or DCF: index, name, type, access, default, limits",
     "od show(FILE)", "json", parse_od_file, kNothing, run_od_show},
    {Op::od_check, "od", "od check", "FILE",
     "the warnings and errors of an EDS or DCF, with their lines (exit 1 with errors)",
     "od check(FILE)", "", parse_od_file, kNothing, run_od_check},
    {Op::dcf_apply, "od", "dcf apply", "NODE FILE [--force] [--dry-run]",
     "write every writable value of a DCF to the node, once its identity (0x1018) matches",
     "dcf apply(NODE, FILE)", "force dry-run", parse_dcf_apply, kNothing, run_dcf_apply},
    {Op::dcf_save, "od", "dcf save", "NODE FILE [--eds EDS]",
     "read every readable entry of the node and write a DCF of it",
     "dcf save(NODE, FILE)", "eds", parse_dcf_save, kLink, run_dcf_save},

    {Op::shell, "tool", "shell", "", "run one command a line from standard input on one link",
     "", "", no_args, kProgram, nullptr},
    {Op::demo, "tool", "demo", "", "walk through every family against the simulated module",
     "", "", no_args, kProgram, nullptr},
    {Op::gateway, "tool", "gateway", "[--socket PATH | --tcp PORT [--listen ADDRESS]] [--events]",
     "serve the CANopen ASCII gateway on standard input, a UNIX socket or TCP (help gateway)",
     "", "", no_args, kProgram, nullptr},
    {Op::web, "tool", "web", "[--listen ADDRESS:PORT] [--eds [NODE=]FILE]... [--nodes LIST] ...",
     "the network in a browser, with its JSON API (help web)",
     "", "", no_args, kProgram, nullptr},
    {Op::help, "tool", "help", "[FAMILY|COMMAND]", "the commands of a family, or of all",
     "", "", parse_help, kProgram, nullptr},
});
// clang-format on

const auto kFamilies = std::to_array<Family>({
    {"link", "Link and version",
     "Each command configures the link by itself first (--bitrate or TARNIX_BITRATE; a module\n"
     "named by --port or TARNIX_COM0 needs one, the simulated module takes 0) and shuts it down\n"
     "at the end; in the shell the link stays open from line to line."},
    {"nmt", "Network management",
     "NODE is 0 to 127; node 0 addresses all nodes. NMT commands: start (1), stop (2),\n"
     "preop (128), reset (129), resetcomm (130). States read back: boot-up (0), stopped (4),\n"
     "operational (5), pre-operational (127). A reset of all nodes returns 1 s after the\n"
     "acknowledgement. The scan ends when the module reports 00 (scan finished).\n"
     "SYNC production (a PERIOD above 0) and guarding (both numbers above 0) end with the link:\n"
     "as a command of its own, sync and guard hold the link open until Ctrl-C or SIGTERM, or\n"
     "for --seconds S, saying so on stderr; in the shell they return at once (or after S)."},
    {"sdo", "SDO transfers",
     "INDEX 0 to 0xFFFF, SUB 0 to 0xFF, or a NAME in the node's --eds file (help od). TYPE: u8\n"
     "u16 u32 i8 i16 i32 (decimal or 0x hex), str (text; quote it in the shell), hex (bytes,\n"
     "first byte first: E803 or e8:03); with a file the entry's type. Without a file and without\n"
     "--type a read shows 1, 2 and 4 bytes as an unsigned number, visible text as str and\n"
     "anything else as hex; with an integer --type a value of another size is refused. A node's\n"
     "abort is shown with its CiA 301 meaning; it exits with 1."},
    {"pdo", "PDO services",
     "COBID 0 to 0x7FF. DIR: rx (0, a PDO the node receives) or tx (1, a PDO it transmits).\n"
     "DIGIT: one hex digit, 0 to 15, handed to the module. DATA: hex bytes, first byte first.\n"
     "The installation's DATA is 4 bytes (08010060) or a 32-bit number (0x60000108: the\n"
     "mapping entry of 0x6000 sub 1, 8 bits, sent as 08010060); the simulated module takes\n"
     "DIGIT as the mapping entry's subindex and count (0 keeps the mapping).\n"
     "An installation always waits its whole budget of 50001 polls, a few seconds. An installed\n"
     "PDO ends with the link: as a command of its own, pdo install holds the link open until\n"
     "Ctrl-C or SIGTERM, or for --seconds S; in the shell it returns at once (or after S)."},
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
    {"od", "Object dictionaries: EDS and DCF files",
     "With --eds [NODE=]FILE before the command (again for more files; without NODE= for every\n"
     "node), an object is named by name as the file names it, in any case: 'Producer heartbeat\n"
     "time', 'Identity object.Vendor-ID', '1. Receive PDO parameter.COB-ID used by PDO'. A word\n"
     "is an index only when it is a number and a number follows it (0x1400 1). Its type then\n"
     "comes from the file, and a write is checked against its access, type and limits before\n"
     "anything is sent (exit 2); a TYPE or --type given reads or writes as it says. dcf apply\n"
     "writes the ParameterValue of every writable entry in index order (a PDO's parameters in\n"
     "the order a node takes a new mapping) and sums up what was written, skipped (not\n"
     "writable) and refused (the value does not fit, or the node aborted); --force skips the\n"
     "identity check, --dry-run lists the writes and sends nothing. dcf save reads with the\n"
     "node's file or --eds EDS."},
    {"tool", "The tool itself",
     "shell reads one command a line (the words that follow 'tarnix'), # starts a comment,\n"
     "quit ends it. Its exit status is the worst of its lines. gateway takes its own options\n"
     "(tarnix help gateway)."},
});

}  // namespace

// The span views the static table and copies nothing, so it and pointers to its rows stay valid
// while the program runs. Rows keep the order of the table, and a new command needs a row there
// with its parser, its needs and its handler.
std::span<const CommandInfo> commands() {
  return kCommands;
}

// The first field of a family is the key that the command rows repeat in their second field. A
// command given a key without an entry here would belong to no family the help can list.
std::span<const Family> families() {
  return kFamilies;
}

}  // namespace tarnix::tool
