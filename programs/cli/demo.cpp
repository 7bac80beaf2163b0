/*
 * Plays a fixed script of tool commands against a simulated module and reports each outcome as a
 * table row or a JSON line. run_demo opens one session and walks kSteps in order; command_step
 * runs a command and judges its report, watch_step collects events for a while and checks which
 * kinds came. Both hand their outcome to print_step, which also keeps the tally behind the summary
 * and the exit status. Since the steps share the session, a later one may depend on nodes, PDOs or
 * polling entries set up by an earlier one.
 */
#include "demo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "events.h"
#include "grammar.h"
#include "run.h"

namespace tarnix::tool {
namespace {

/// PDO event lines shown under a watch step; the rest are counted. Every other message shows.
constexpr std::size_t kShownPdoEvents = 4;

enum class Kind {
  command,  ///< a tool command that must give RES_OK
  abort,    ///< a tool command the node must answer with an abort
  watch,    ///< an events command that must see at least one message of `want`
  fault,    ///< the simulated node raises an emergency: "NODE CODE"
  unplug,   ///< the simulated node leaves the bus: "NODE"
  plug,     ///< and comes back
  heading,  ///< a line that names what follows
};

struct Step {
  Kind kind;
  const char *text;
  const char *want = "";  ///< watch: the event kinds that must all show up, blank-separated
};

// Order matters: nodes 2 and 5 are added before they are guarded, and PDO 0x185 is installed
// before it is requested, polled and finally removed. The polling entries are saved, deleted and
// loaded again, with a list after each change of the SDO entries to show the effect. Each text
// except a heading's must parse, because measure() parses them before the first step runs.
const Step kSteps[] = {
    {Kind::heading, "link: the library and the module"},
    {Kind::command, "version"},
    {Kind::command, "configure"},
    {Kind::heading, "nmt: the network"},
    {Kind::command, "scan"},
    {Kind::command, "node add 2"},
    {Kind::command, "node add 5"},
    {Kind::command, "nmt 0 preop"},
    {Kind::command, "state 5"},
    {Kind::command, "nmt 5 start"},
    {Kind::command, "state 5"},
    {Kind::command, "nmt 2 stop"},
    {Kind::command, "state 2"},
    {Kind::command, "nmt 2 start"},
    {Kind::command, "guard 5 100 3"},
    {Kind::command, "guard 2 100 3"},
    {Kind::heading, "sdo: identity and the device name"},
    {Kind::command, "sdo read 5 0x1000 0"},
    {Kind::command, "sdo read 5 0x1018 1"},
    {Kind::command, "sdo read 5 0x1018 2"},
    {Kind::command, "sdo read 5 0x1018 3"},
    {Kind::command, "sdo read 5 0x1018 4"},
    {Kind::command, "sdo read 5 0x1008 0 --type str"},
    {Kind::command, "sdo write 5 0x1017 0 u16 1000"},
    {Kind::command, "sdo read 5 0x1017 0 --type u16"},
    {Kind::abort, "sdo read 5 0x1018 9"},
    {Kind::abort, "sdo write 5 0x1000 0 u32 0"},
    {Kind::command, "sdo abort 5 0x1008 0"},
    {Kind::heading, "io: digital and analogue I/O, SYNC and EMCY identifiers"},
    {Kind::command, "do 5 0 0x55"},
    {Kind::command, "di 5 0"},
    {Kind::command, "ao 5 0 -1000"},
    {Kind::command, "ai 5 0"},
    {Kind::command, "ai 5 1"},
    {Kind::command, "syncid 5 0x80"},
    {Kind::command, "emcyid 5 0x85"},
    {Kind::heading, "pdo: installed, sent and requested"},
    {Kind::command, "pdo install 5 0x185 tx 1 0x60000108"},
    {Kind::command, "pdo txtype 5 0x185 1"},
    {Kind::command, "pdo response 5 0x185 1"},
    {Kind::command, "pdo install 5 0x205 rx 1 0x62000108"},
    {Kind::command, "pdo write 0x205 0 AA"},
    {Kind::command, "sdo read 5 0x6200 1"},
    {Kind::command, "pdo remote 0x185"},
    {Kind::heading, "events: what came so far, SYNC with PDO events, an emergency, guarding"},
    {Kind::watch, "events --seconds 0.2"},
    {Kind::command, "sync 0x80 100"},
    {Kind::watch, "events --seconds 0.6", "pdo"},
    {Kind::command, "sim fault 5 0x2310"},
    {Kind::command, "sim unplug 2"},
    {Kind::watch, "events --seconds 1", "emcy module"},
    {Kind::command, "sim plug 2"},
    {Kind::watch, "events --seconds 0.5", "module"},
    {Kind::command, "sync 0x80 0"},
    {Kind::heading, "poll: the polling lists, saved and loaded"},
    {Kind::command, "poll sdo add 5 0x6401 1 200 0"},
    {Kind::command, "poll pdo add 0x185 300 0"},
    {Kind::command, "poll sdo list 5"},
    {Kind::command, "poll pdo list"},
    {Kind::command, "poll cobids 0"},
    {Kind::command, "eeprom save"},
    {Kind::command, "poll sdo del 5 0x6401 1"},
    {Kind::command, "poll pdo del 0x185"},
    {Kind::command, "poll sdo list 5"},
    {Kind::command, "eeprom load"},
    {Kind::command, "poll sdo list 5"},
    {Kind::watch, "events --seconds 0.7", "sdo"},
    {Kind::command, "poll sdo del 5 0x6401 1"},
    {Kind::command, "poll pdo del 0x185"},
    {Kind::heading, "shutdown"},
    {Kind::command, "pdo remove 5 0x185 tx"},
    {Kind::command, "pdo remove 5 0x205 rx"},
    {Kind::command, "node remove 2"},
    {Kind::command, "shutdown"},
};

// Only print_step changes these, raising number and one of the other two each time, so number
// equals passed plus failed.
struct Tally {
  int number = 0;
  int passed = 0;
  int failed = 0;
};

/// Widths of the table's columns: the call column fits every step's call, the sent column one
/// command text of the module (a step that sent several shows one a line).
struct Columns {
  std::size_t call = 0;
  static constexpr std::size_t kFamily = 6;
  // The heading "received by the module" is exactly 22 characters long, so a smaller value would
  // let it push the result heading to the right.
  static constexpr std::size_t kSent = 22;
};

// Pads but never cuts: a longer text moves the rest of the row instead of losing characters. The
// extra blank keeps neighbours apart even when a column is full, so column("sdo", 6) is seven
// characters long.
std::string column(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text + " ";
}

/// Continuation lines of a multi-line text, indented under the table.
std::string indented(const std::string &text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += std::string(8, ' ');
  }
  return out;
}

/// The call a step shows: a watch says how long it watched.
std::string step_call(const Step &step, const Request &request) {
  // measure() comes through here too, so the watch suffix, such as " for 0.2 s", is counted in the
  // column width.
  if (step.kind != Kind::watch) return call_text(request);
  char span[32];
  std::snprintf(span, sizeof span, " for %.1f s", request.seconds);
  return call_text(request) + span;
}

// Builds the call text of every step that is not a heading, without running it, and keeps the
// longest length. It runs before the table heading is printed, which needs that width.
Columns measure() {
  Columns columns;
  for (const Step &step : kSteps)
    if (step.kind != Kind::heading)
      columns.call =
          std::max(columns.call, step_call(step, parse_request(split_words(step.text))).size());
  return columns;
}

// Every outcome must pass through here exactly once, since this is where steps are numbered and
// counted. The number is raised before printing, so the first step shows as 1.
void print_step(Tally &tally, const Columns &columns, bool json, std::string_view family,
                const std::string &call, const std::vector<std::string> &received, bool passed,
                const std::string &result) {
  ++tally.number;
  // The conditional selects the counter itself, not its value, so the increment lands in the
  // tally.
  ++(passed ? tally.passed : tally.failed);
  if (json) {
    const Json line = {{"step", tally.number}, {"family", family}, {"call", call},
                       {"received", received}, {"passed", passed}, {"result", result}};
    std::puts(json_text(line).c_str());
  } else {
    char number[16];
    std::snprintf(number, sizeof number, "%3d ", tally.number);
    const std::string lead = number + column(std::string(family), Columns::kFamily);
    std::printf("%s%s%s%s %s\n", lead.c_str(), column(call, columns.call).c_str(),
                column(received.empty() ? "-" : received.front(), Columns::kSent).c_str(),
                passed ? "ok  " : "FAIL", indented(result).c_str());
    // The first received text already stands in the row, so this starts at 1. The indent is the
    // lead, the call column and that column's closing blank: with a lead of 11 and a call width of
    // 40, the text starts after 52 blanks.
    for (std::size_t k = 1; k < received.size(); ++k)
      std::printf("%s%s\n", std::string(lead.size() + columns.call + 1, ' ').c_str(),
                  received[k].c_str());
  }
  // Without the flush, rows written to a pipe or file could sit in the buffer until much later
  // instead of appearing as each step ends.
  std::fflush(stdout);
}

// Joins the error's message, or RES_OK when there is no error code, with the problem and the shown
// text. Each separator is added with its part, so an empty part leaves nothing behind.
std::string result_text(const Report &report) {
  std::string text = !report.error ? std::string("RES_OK") : report.error.message();
  if (!report.problem.empty()) text += ": " + report.problem;
  if (!report.shown.text.empty()) text += "  " + report.shown.text;
  return text;
}

void command_step(const Step &step, Session &session, Tally &tally, const Columns &columns,
                  bool json) {
  const Request request = parse_request(split_words(step.text));
  const Report report = run_command(request, session);
  // An abort is recognised only by the word "aborted" in the problem text, so rewording that
  // message would make the abort steps fail.
  const bool aborted = report.problem.find("aborted") != std::string::npos;
  // An abort step turns the usual test round: reading 0x1018 subindex 9 passes when the node
  // refuses it, and fails if the read succeeds or breaks for another reason.
  const bool passed = step.kind == Kind::abort ? aborted : !report.failed;
  std::string result = result_text(report);
  if (step.kind == Kind::abort && passed) result = "as expected: " + report.problem;
  print_step(tally, columns, json, request.info->family, call_text(request),
             report.received.value_or(std::vector<std::string>{}), passed, result);
}

// Events are gathered while watching and printed only after the step's own row, because the row
// needs the final count and the verdict.
void watch_step(const Step &step, Session &session, Tally &tally, const Columns &columns,
                bool json) {
  const Request request = parse_request(split_words(step.text));
  std::vector<std::string> lines;
  std::string seen;
  std::size_t pdo_lines = 0;
  const uint32_t taken =
      watch_events(session.link(), request.seconds, 0, [&](const Event &event, double t) {
        const std::string_view kind = event_kind(event);
        // The blanks on both sides let the check below find whole kinds only, in whatever order
        // they came. The kind is noted before the PDO limit applies, so hidden events still count
        // towards the verdict.
        seen += " " + std::string(kind) + " ";
        // The counter moves only for PDO events. The fourth compares 3 with 4 and is shown; the
        // fifth compares 4 with 4 and is dropped.
        if (kind == "pdo" && pdo_lines++ >= kShownPdoEvents) return true;
        const Shown shown = format_event(event, t);
        lines.push_back(json ? json_text(shown.json) : shown.text);
        return true;
      });
  bool passed = true;
  // An empty want splits into no words, so such a watch passes even if nothing arrives. "emcy
  // module" needs both kinds.
  for (const std::string &want : split_words(step.want))
    passed = passed && seen.find(" " + want + " ") != std::string::npos;
  std::string result = std::to_string(taken) + " messages";
  if (!passed) result += " (expected " + std::string(step.want) + ")";
  print_step(tally, columns, json, "events", step_call(step, request), session.take_received(),
             passed, result);
  for (const std::string &line : lines)
    std::printf(json ? "%s\n" : "        %s\n", line.c_str());
  // Only PDO lines are dropped above, so the difference is the number hidden: nine PDO events and
  // one emergency make 10 taken, 5 lines and "5 more". JSON output leaves this out, as it would
  // not be a JSON object.
  if (!json && taken > lines.size())
    std::printf("        ... and %u more PDO event%s\n",
                static_cast<unsigned>(taken - lines.size()), taken - lines.size() == 1 ? "" : "s");
}

}  // namespace

// The options are a copy, so forcing the simulated module here leaves the caller's settings alone.
// The script adds its nodes itself with "node add" steps.
int run_demo(SessionOptions options) {
  options.simulate = true;
  options.line_rate = true;
  options.add_nodes = false;
  Session session(options);
  const bool json = options.json;
  std::string error;
  if (!session.prepare(&error)) {
    std::fprintf(stderr, "tarnix: demo: the simulated module did not start: %s\n", error.c_str());
    return 1;
  }
  const Columns columns = measure();
  if (!json)
    std::printf("tarnix demo against the simulated module (line rate 115200 bit/s)\n%s%s%sresult\n",
                column("step family", 4 + Columns::kFamily).c_str(),
                column("call", columns.call).c_str(),
                column("received by the module", Columns::kSent).c_str());
  // The clock starts after the session is prepared and stops after it is finished, so the reported
  // time covers the closing but not the start-up.
  const auto start = std::chrono::steady_clock::now();
  Tally tally;
  for (const Step &step : kSteps) {
    // Headings are neither numbered nor counted, and are left out of JSON output to keep it one
    // object a line.
    if (step.kind == Kind::heading) {
      if (!json) std::printf("     -- %s\n", step.text);
      continue;
    }
    // An exception costs only its own step: it is recorded as failed under the family "demo" with
    // the raw step text, and the script goes on.
    try {
      if (step.kind == Kind::watch)
        watch_step(step, session, tally, columns, json);
      else
        command_step(step, session, tally, columns, json);
    } catch (const std::exception &failure) {
      print_step(tally, columns, json, "demo", step.text, {}, false, failure.what());
    }
  }
  session.finish();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (json) {
    const Json summary = {{"steps", tally.number},
                          {"passed", tally.passed},
                          {"failed", tally.failed},
                          {"seconds", seconds}};
    std::puts(json_text(summary).c_str());
  } else {
    std::printf("demo: %d steps, %d passed, %d failed, in %.1f s\n", tally.number, tally.passed,
                tally.failed, seconds);
  }
  return tally.failed == 0 ? 0 : 1;
}

}  // namespace tarnix::tool
