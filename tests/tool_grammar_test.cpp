// The command grammar: every command's arguments checked and narrowed before anything is sent,
// usage errors that say what was wrong, the shell's word splitting and the help.
#include "grammar.h"

#include <gtest/gtest.h>

#include "gateway_server.h"
#include "numbers.h"

namespace tarnix::tool {
namespace {

// Runs the two steps a typed line goes through, splitting and then parsing, so the tables below
// can hold whole command lines with quotes in them. A UsageError from either step reaches the
// caller. The line starts at the command itself, without the program name.
Request parse(std::string_view line) {
  const std::vector<std::string> words = split_words(line);
  return parse_request(words);
}

// Compares member by member, so a failure names the member that differs, and goes on after a
// mismatch to show them all. A row sets just the members its command fills and the rest keep the
// defaults of Request, so this also checks that the parser left unrelated members alone.
void expect_same(const Request &got, const Request &want) {
  EXPECT_EQ(got.op, want.op);
  EXPECT_EQ(got.node, want.node);
  EXPECT_EQ(got.index, want.index);
  EXPECT_EQ(got.subindex, want.subindex);
  // COB-IDs are limited to 11 bits: the refusal table has 0x800 rejected against a maximum of
  // 0x7FF.
  EXPECT_EQ(got.cob_id, want.cob_id);
  EXPECT_EQ(got.channel, want.channel);
  // The meaning depends on op. For nmt it is the command number, so 'reset' and 0x81 both give
  // 129; for pdo install it is the direction, rx as 0 and tx as 1; for guard it is the last
  // argument, the life time factor.
  EXPECT_EQ(got.byte, want.byte);
  // Holds a 16-bit pattern even where the argument is signed: 'ao 2 1 -1000' becomes 65536 - 1000
  // = 64536, which is 0xFC18. In other commands it carries the sync period or the guard time.
  EXPECT_EQ(got.word, want.word);
  EXPECT_EQ(got.digit, want.digit);
  // Tells an optional argument that was typed from one left out, as in 'configure 7' against
  // 'configure'. Without it, a typed value equal to the member's default would look like no
  // argument.
  EXPECT_EQ(got.given, want.given);
  // The bytes are already in sending order. Typed numbers go low byte first, so u16 1000 = 0x03E8
  // gives E8 03 and i16 -1000 = 0xFC18 gives 18 FC. Hex data keeps the order in which it was
  // typed, and a str value gets no terminating zero.
  EXPECT_EQ(got.data, want.data);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.count, want.count);
  EXPECT_DOUBLE_EQ(got.seconds, want.seconds);
  // For --help this is the longest leading part that names a command, or else the first word: 'sdo
  // read 5 --help' gives 'sdo read', but 'poll pdo -h' gives 'poll', because 'poll pdo' is not a
  // full command. Help is accepted although arguments are missing.
  EXPECT_EQ(got.topic, want.topic);
}

// Shows for each accepted form which member of Request receives which argument. Numbers may be
// decimal or hex, and an option may stand before the positional arguments, as in 'sdo read --type
// i16 5 0x6401 1'.
TEST(ParseRequest, NarrowsEveryCommandsArguments) {
  struct Row {
    const char *line;
    // Designated initialisers must follow the order in which Request declares its members, not the
    // order of the command line. That is why the guard row lists byte 3 before word 1000, though
    // 1000 is typed first. Reordering the members of Request breaks these rows at compile time.
    Request want;
  };
  const Row rows[] = {
      {"version", {.op = Op::version}},
      {"configure", {.op = Op::configure}},
      {"configure 7", {.op = Op::configure, .byte = 7, .given = true}},
      {"shutdown", {.op = Op::shutdown}},
      {"node add 0", {.op = Op::node_add, .node = 0}},
      {"node remove 0x7F", {.op = Op::node_remove, .node = 127}},
      {"nmt 0 start", {.op = Op::nmt, .node = 0, .byte = 1}},
      {"nmt 5 stop", {.op = Op::nmt, .node = 5, .byte = 2}},
      {"nmt 5 preop", {.op = Op::nmt, .node = 5, .byte = 128}},
      {"nmt 0 reset", {.op = Op::nmt, .node = 0, .byte = 129}},
      {"nmt 5 resetcomm", {.op = Op::nmt, .node = 5, .byte = 130}},
      {"nmt 5 0x81", {.op = Op::nmt, .node = 5, .byte = 129}},
      {"state 5", {.op = Op::state, .node = 5}},
      {"guard 3 1000 3", {.op = Op::guard, .node = 3, .byte = 3, .word = 1000}},
      {"sync 0x80", {.op = Op::sync, .cob_id = 0x80}},
      {"sync 0x80 100", {.op = Op::sync, .cob_id = 0x80, .word = 100, .given = true}},
      {"sync 0x80 100 --seconds 2.5",
       {.op = Op::sync, .cob_id = 0x80, .word = 100, .given = true, .seconds = 2.5}},
      {"scan", {.op = Op::scan}},
      {"sdo read 5 0x1018 1", {.op = Op::sdo_read, .node = 5, .index = 0x1018, .subindex = 1}},
      {"sdo read 5 0x1008 0 --type str",
       {.op = Op::sdo_read, .node = 5, .index = 0x1008, .type = ValueType::str}},
      {"sdo read --type i16 5 0x6401 1",
       {.op = Op::sdo_read, .node = 5, .index = 0x6401, .subindex = 1, .type = ValueType::i16}},
      {"sdo write 5 0x1017 0 u16 1000",
       {.op = Op::sdo_write,
        .node = 5,
        .index = 0x1017,
        .data = {0xE8, 0x03},
        .type = ValueType::u16}},
      {"sdo write 5 0x2000 0 str 'a b'",
       {.op = Op::sdo_write,
        .node = 5,
        .index = 0x2000,
        .data = {'a', ' ', 'b'},
        .type = ValueType::str}},
      {"sdo write 5 0x6411 1 i16 -1000",
       {.op = Op::sdo_write,
        .node = 5,
        .index = 0x6411,
        .subindex = 1,
        .data = {0x18, 0xFC},
        .type = ValueType::i16}},
      {"sdo abort 5 0x1008 0", {.op = Op::sdo_abort, .node = 5, .index = 0x1008}},
      {"pdo response 5 0x181 1", {.op = Op::pdo_response, .node = 5, .cob_id = 0x181, .byte = 1}},
      {"pdo install 5 0x181 tx 1 12345678",
       {.op = Op::pdo_install,
        .node = 5,
        .cob_id = 0x181,
        .byte = 1,
        .digit = 1,
        .data = {0x12, 0x34, 0x56, 0x78}}},
      {"pdo install 5 0x205 rx 0 00:00:00:00",
       {.op = Op::pdo_install, .node = 5, .cob_id = 0x205, .byte = 0, .data = {0, 0, 0, 0}}},
      {"pdo remove 5 0x181 1", {.op = Op::pdo_remove, .node = 5, .cob_id = 0x181, .byte = 1}},
      {"pdo remove 5 0x181 tx 2",
       {.op = Op::pdo_remove, .node = 5, .cob_id = 0x181, .byte = 1, .digit = 2}},
      {"pdo write 0x201 0 AB01", {.op = Op::pdo_write, .cob_id = 0x201, .data = {0xAB, 0x01}}},
      {"pdo remote 0x185", {.op = Op::pdo_remote, .cob_id = 0x185}},
      {"pdo txtype 5 0x181 255", {.op = Op::pdo_txtype, .node = 5, .cob_id = 0x181, .byte = 255}},
      {"event", {.op = Op::event}},
      {"events", {.op = Op::events}},
      {"events --count 3 --seconds 1.5", {.op = Op::events, .count = 3, .seconds = 1.5}},
      {"di 5 0", {.op = Op::di, .node = 5}},
      {"do 2 0 0x55", {.op = Op::do_, .node = 2, .byte = 0x55}},
      {"ai 5 1", {.op = Op::ai, .node = 5, .channel = 1}},
      {"ao 2 1 -1000", {.op = Op::ao, .node = 2, .channel = 1, .word = 0xFC18}},
      {"syncid 5 0x80", {.op = Op::syncid, .node = 5, .cob_id = 0x80}},
      {"emcyid 5 0x85", {.op = Op::emcyid, .node = 5, .cob_id = 0x85}},
      {"poll sdo add 5 0x6000 1 100 1",
       {.op = Op::poll_sdo_add,
        .node = 5,
        .index = 0x6000,
        .subindex = 1,
        .word = 100,
        .digit = 1}},
      {"poll sdo del 5 0x6000 1",
       {.op = Op::poll_sdo_del, .node = 5, .index = 0x6000, .subindex = 1}},
      {"poll sdo list 5", {.op = Op::poll_sdo_list, .node = 5}},
      {"poll pdo add 0x181 100 8",
       {.op = Op::poll_pdo_add, .cob_id = 0x181, .word = 100, .digit = 8}},
      {"poll pdo del 0x181", {.op = Op::poll_pdo_del, .cob_id = 0x181}},
      {"poll pdo list", {.op = Op::poll_pdo_list}},
      {"poll cobids 0", {.op = Op::cobids}},
      {"eeprom save", {.op = Op::eeprom_save}},
      {"eeprom load", {.op = Op::eeprom_load}},
      {"sim fault 5 0x2310", {.op = Op::sim_fault, .node = 5, .word = 0x2310}},
      {"sim unplug 2", {.op = Op::sim_unplug, .node = 2}},
      {"sim plug 2", {.op = Op::sim_plug, .node = 2}},
      {"sim di 5 0xA5", {.op = Op::sim_di, .node = 5, .byte = 0xA5}},
      {"help sdo", {.op = Op::help, .topic = "sdo"}},
      {"help poll sdo add", {.op = Op::help, .topic = "poll sdo add"}},
      {"help gateway", {.op = Op::help, .topic = "gateway"}},
      {"sdo --help", {.op = Op::help, .topic = "sdo"}},
      {"sdo read 5 --help", {.op = Op::help, .topic = "sdo read"}},
      {"poll pdo -h", {.op = Op::help, .topic = "poll"}},
      {"gateway --help", {.op = Op::help, .topic = "gateway"}},
      {"shell", {.op = Op::shell}},
      {"demo", {.op = Op::demo}},
  };
  for (const Row &row : rows) {
    // All rows share the same assertions, so the command line is added to each failure message to
    // tell which row it came from.
    SCOPED_TRACE(row.line);
    // A row that is wrongly refused throws out of the loop. The test then fails and the rows after
    // it are not run.
    expect_same(parse(row.line), row.want);
  }
}

// Pins the full text of each error. A bad argument gives the command, the argument's name, the
// word as typed and the limits, followed by the usage on a second line. An unknown or absent
// command has no usage to show, so the message says what could have been typed instead.
TEST(ParseRequest, RefusesMalformedCommandsSayingWhatWasWrong) {
  struct Row {
    const char *line;
    const char *message;
  };
  // Adjacent literals are joined by the compiler, so only a \n inside them breaks the message. The
  // two nmt rows show the order of the checks: 'go' is no known name and so is read as a number,
  // which fails, while '3' is a number but not one of the five commands.
  const Row rows[] = {
      {"", "no command given (tarnix --help lists the commands)"},
      {"sdo reed 5 0x1018 1", "unknown command 'sdo reed' (sdo takes: read, write, abort)"},
      {"frobnicate", "unknown command 'frobnicate' (tarnix --help lists the commands)"},
      {"sdo read 128 0x1018 1",
       "sdo read: node ID: '128' is out of range 0 to 127 (0x7F)\n"
       "usage: tarnix sdo read NODE INDEX SUB|NAME [--type TYPE]"},
      {"sdo read 5 0x10180 1",
       "sdo read: index: '0x10180' is out of range 0 to 65535 (0xFFFF)\n"
       "usage: tarnix sdo read NODE INDEX SUB|NAME [--type TYPE]"},
      {"sdo read 5 0x1018",
       "sdo read: missing SUB\nusage: tarnix sdo read NODE INDEX SUB|NAME [--type TYPE]"},
      {"sdo read 5 0x1018 1 2",
       "sdo read: unexpected argument '2'\nusage: tarnix sdo read NODE INDEX SUB|NAME [--type "
       "TYPE]"},
      {"sdo read 5 0x1018 1 --type f32",
       "sdo read: type: 'f32' is not a type (u8|u16|u32|i8|i16|i32|str|hex)\n"
       "usage: tarnix sdo read NODE INDEX SUB|NAME [--type TYPE]"},
      {"sdo read 5 0x1018 1 --type",
       "sdo read: option '--type' needs a value\nusage: tarnix sdo read NODE INDEX SUB|NAME "
       "[--type "
       "TYPE]"},
      {"sdo read 5 0x1018 1 --type u8 --type u16",
       "sdo read: option '--type' given twice\nusage: tarnix sdo read NODE INDEX SUB|NAME [--type "
       "TYPE]"},
      {"events --count 1 --seconds 2 --count 3",
       "events: option '--count' given twice\nusage: tarnix events [--count N] [--seconds S]"},
      {"sdo read 5 0x1018 1 --count 2",
       "sdo read: unknown option '--count'\nusage: tarnix sdo read NODE INDEX SUB|NAME [--type "
       "TYPE]"},
      {"sdo write 5 0x1017 0 u16 70000",
       "sdo write: u16 value: '70000' is out of range 0 to 65535 (0xFFFF)\n"
       "usage: tarnix sdo write NODE INDEX SUB|NAME [TYPE] VALUE"},
      {"sdo write 5 0x1017 0 auto 1",
       "sdo write: type: 'auto' is not a type (u8|u16|u32|i8|i16|i32|str|hex)\n"
       "usage: tarnix sdo write NODE INDEX SUB|NAME [TYPE] VALUE"},
      {"nmt 5 go",
       "nmt: NMT command: 'go' is not a number (decimal or 0x hex)\n"
       "usage: tarnix nmt NODE start|stop|preop|reset|resetcomm"},
      {"nmt 5 3",
       "nmt: NMT command: '3' is none of start|stop|preop|reset|resetcomm or 1, 2, 128, 129, 130\n"
       "usage: tarnix nmt NODE start|stop|preop|reset|resetcomm"},
      {"sync 0x800",
       "sync: COB-ID: '0x800' is out of range 0 to 2047 (0x7FF)\n"
       "usage: tarnix sync COBID [PERIOD] [--seconds S]"},
      {"pdo install 5 0x181 up 1 12345678",
       "pdo install: direction: 'up' is none of rx, tx (or 0, 1)\n"
       "usage: tarnix pdo install NODE COBID rx|tx DIGIT DATA [--seconds S]"},
      {"pdo install 5 0x181 tx 16 12345678",
       "pdo install: digit value: '16' is out of range 0 to 15 (0xF)\n"
       "usage: tarnix pdo install NODE COBID rx|tx DIGIT DATA [--seconds S]"},
      {"pdo install 5 0x181 tx 1 123456",
       "pdo install: PDO installation data: '123456' is 3 bytes, it takes exactly 4\n"
       "usage: tarnix pdo install NODE COBID rx|tx DIGIT DATA [--seconds S]"},
      {"pdo write 0x201 0 010203040506070809",
       "pdo write: PDO data: '010203040506070809' is 9 bytes, a PDO carries 1 to 8\n"
       "usage: tarnix pdo write COBID DIGIT DATA"},
      {"pdo response 5 0x181 2",
       "pdo response: response flag: '2' is out of range 0 to 1 (0x1)\n"
       "usage: tarnix pdo response NODE COBID 0|1"},
      {"events --count 0",
       "events: --count: '0' is out of range 1 to 1000000\nusage: tarnix events [--count N] "
       "[--seconds S]"},
      {"events --seconds soon",
       "events: --seconds: 'soon' is not a number of seconds\n"
       "usage: tarnix events [--count N] [--seconds S]"},
      {"ao 2 1 40000",
       "ao: analogue output: '40000' is out of range -32768 to 32767\n"
       "usage: tarnix ao NODE CHANNEL VALUE"},
      {"di 5 255",
       "di: channel: '255' is out of range 0 to 254 (0xFE)\nusage: tarnix di NODE CHANNEL"},
      {"guard 3 1000",
       "guard: missing LIFE_TIME_FACTOR\nusage: tarnix guard NODE GUARD_TIME LIFE_TIME_FACTOR "
       "[--seconds S]"},
      {"configure 8",
       "configure: bit-rate index: '8' is out of range 0 to 7 (0x7)\nusage: tarnix configure "
       "[INDEX]"},
      {"poll",
       "unknown command 'poll' (poll takes: sdo add, sdo del, sdo list, pdo add, pdo del, "
       "pdo list, cobids)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.line);
    // EXPECT_THROW would check only the type of the exception, and the text matters here, so the
    // exception is caught by hand.
    try {
      parse(row.line);
      // Reached only when parse returned, meaning that a malformed line was taken as valid.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError &error) {
      // Both sides are C strings, so the comparison has to be of their characters; EXPECT_EQ would
      // compare the pointers.
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

// Covers the quoting rules. Quoted pieces that touch form one word, so 'it''s' gives its, and a
// pair of empty quotes still counts as a word. A # starts a comment only at the beginning of a
// word, which keeps a#b whole.
TEST(SplitWords, QuotesEscapesAndComments) {
  struct Row {
    const char *line;
    std::vector<std::string> words;
  };
  const Row rows[] = {
      {"sdo read 5 0x1018 1", {"sdo", "read", "5", "0x1018", "1"}},
      {"  state\t5  ", {"state", "5"}},
      {"sdo write 5 0x2000 0 str \"a b\"", {"sdo", "write", "5", "0x2000", "0", "str", "a b"}},
      {"x 'it''s' \"q\\\"\"", {"x", "its", "q\""}},
      {"x a\\ b", {"x", "a b"}},
      {"x '' y", {"x", "", "y"}},
      {"# a comment", {}},
      {"state 5 # node five", {"state", "5"}},
      {"x a#b", {"x", "a#b"}},
      {"", {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(split_words(row.line), row.words);
  }
  // A quote left open is an error and not a word that runs to the end of the line. It has no
  // expected words, so it stands outside the table.
  EXPECT_THROW(split_words("x \"open"), UsageError);
}

// Walks the command table itself, so a command added there is checked without a change to this
// loop.
TEST(Help, ListsEveryCommandInItsFamily) {
  const std::string overview = help_overview();
  EXPECT_NE(overview.find("usage: tarnix [--port DEVICE] [--bitrate INDEX] [--eds [NODE=]FILE]... "
                          "[--json] COMMAND"),
            std::string::npos);
  for (const CommandInfo &info : commands()) {
    SCOPED_TRACE(info.words);
    EXPECT_NE(overview.find(std::string(info.words)), std::string::npos);
    const std::string family = help_topic(info.family);
    EXPECT_NE(family.find(info.usage()), std::string::npos);
    // Asking for a command by its full words gives the page of its whole family. The gateway
    // command is the exception and has a page of its own.
    EXPECT_EQ(help_topic(info.words), info.op == Op::gateway ? gateway_help() : family);
  }
  try {
    help_topic("nonsense");
    ADD_FAILURE() << "no usage error";
  } catch (const UsageError &error) {
    // The message names the families in a fixed order, so adding, renaming or moving one means
    // changing this text as well.
    EXPECT_STREQ(error.what(),
                 "help: no family or command 'nonsense' (families: link nmt sdo pdo "
                 "events io poll sim od tool)");
  }
}

}  // namespace
}  // namespace tarnix::tool
