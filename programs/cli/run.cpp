/*
 * Carries one parsed request from its handler to printed output and an exit status. run_command
 * prepares the module or link, calls the handler and folds success and three kinds of exception
 * into one Report. emit prints that Report as text or through json_line, and hold_link can then
 * block while something that depends on the link goes on. A Report keeps only a pointer to its
 * Request, so the Request must outlive it.
 */
#include "run.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "events.h"
#include "numbers.h"
#include "results.h"

namespace tarnix::tool {
namespace {

/// The C result's name: a RES_ code, or the module's name for its error number.
void add_result(Json &line, const std::error_code &error) {
  const int result = c_result(error);
  line["result"] = result;
  if (is_module_error(error)) {
    // Success and errors of category() below kModuleErrorBase get a RES_ name; an error from
    // another category leaves only the number in the line.
    line["module_error"] = module_error_name(result);
  } else if (!error || (error.category() == category() && error.value() < kModuleErrorBase)) {
    line["result_name"] = res_name(result);
  }
}

// Text a handler might have shown is dropped, but the JSON details stay, so a failed JSON line can
// still say which node and object it concerned.
void take_failure(Report &report, std::error_code code, std::string problem, const Json &json) {
  report.failed = true;
  report.error = code;
  report.problem = std::move(problem);
  report.shown.text.clear();
  report.shown.json = json;
}

}  // namespace

std::string lasts_with_link(const Request &r) {
  switch (r.op) {
    // Period 0 stands for a single SYNC even when it was typed, so both tests are needed before
    // there is anything to hold.
    case Op::sync:
      return r.given && r.word != 0 ? "SYNC production on " + hex(r.cob_id, 3) : "";
    case Op::guard:
      return r.word != 0 && r.byte != 0 ? "guarding of node " + std::to_string(r.node) : "";
    case Op::pdo_install:
      return "PDO " + hex(r.cob_id, 3) + " on node " + std::to_string(r.node);
    default:
      return "";
  }
}

void hold_link(const Request &r, const Session &s) {
  const std::string what = lasts_with_link(r);
  // Without --seconds only a one-shot session waits; a shell keeps its link between commands and
  // must get its prompt back.
  if (what.empty() || (r.seconds == 0 && !s.options().one_shot)) return;
  const std::string name(r.info->words);
  const StopSignals signals;  // before the line that says a signal ends it
  std::fflush(stdout);        // the result before the wait
  if (r.seconds > 0)
    std::fprintf(stderr, "tarnix: %s: %s lasts as long as the link: holding it open for %g s\n",
                 name.c_str(), what.c_str(), r.seconds);
  else
    std::fprintf(stderr,
                 "tarnix: %s: %s lasts as long as the link: holding it open until Ctrl-C or "
                 "SIGTERM (--seconds S for a time)\n",
                 name.c_str(), what.c_str());
  // The steady clock keeps the hold time right when the system time is changed meanwhile.
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Polling every 10 ms bounds how late a signal or the end of the time is noticed; 0 seconds
  // leaves a signal as the only way out.
  while (!signals.stopped() && (r.seconds == 0 || elapsed() < r.seconds))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::fprintf(stderr, "tarnix: %s: held %.1f s; the link shuts down, and %s with it\n",
               name.c_str(), elapsed(), what.c_str());
}

void prepare(Needs needs, Session &s) {
  if (needs == Needs::nothing) return;
  std::string error;
  if (!s.prepare(&error))
    throw CommandFailed{make_error_code(errc::open_failed),
                        "the simulated module did not start: " + error};
  // Any need but nothing has prepared the module by now; only Needs::link goes on to open the
  // link.
  if (needs != Needs::link) return;
  std::string problem;
  if (const std::error_code ec = s.open(&problem))
    throw CommandFailed{ec,
                        problem.empty() ? "the link was not configured: " + ec.message() : problem};
}

Report run_command(const Request &r, Session &s) {
  Report report;
  report.request = &r;
  try {
    prepare(r.info->needs, s);
    s.take_received();  // what making the link sent is not the command's
    report.shown = r.info->run(r, s);
  } catch (const CommandFailed &failure) {
    take_failure(report, failure.code, failure.problem, failure.json);
  } catch (const SdoAbort &abort) {
    const Shown shown = format_abort(r.node, r.index, r.subindex, abort.abort_code());
    take_failure(report, abort.code(), shown.text, shown.json);
  } catch (const std::system_error &error) {
    // The empty problem makes emit fall back to the error code's own message.
    take_failure(report, error.code(), "", Json::object());
  }
  // Left unset without a simulated module, so json_line omits the key; an empty list means the
  // module received nothing.
  if (s.simulated() != nullptr) report.received = s.take_received();
  return report;
}

Json json_line(const Report &report) {
  const Request &r = *report.request;
  Json line = {{"command", r.info->words}, {"call", call_text(r)}};
  add_result(line, report.error);
  line["ok"] = !report.failed;
  if (report.error) line["error"] = report.error.message();
  // A handler's key replaces one already set, so handlers must not reuse command, call, result or
  // ok.
  for (const auto &[key, value] : report.shown.json.items())
    line[key] = value;
  if (!report.problem.empty()) line["problem"] = shown_message(report.problem);
  if (report.received) line["received"] = *report.received;
  return line;
}

int emit(const Report &report, bool json) {
  if (json)
    std::puts(json_text(json_line(report)).c_str());
  else if (!report.failed && !report.shown.text.empty())
    std::puts(report.shown.text.c_str());
  // Flushing here also puts the result ahead of the reason on stderr.
  const int status = check_output(report.failed ? 1 : 0);
  if (!report.failed) return status;
  // The problem may echo what was typed (a value, a name): no control byte reaches the terminal.
  const std::string reason =
      shown_message(report.problem.empty() ? report.error.message() : report.problem);
  std::fprintf(stderr, "tarnix: %s: %s\n", std::string(report.request->info->words).c_str(),
               reason.c_str());
  return status;
}

int check_output(int status) {
  static bool said = false;
  // The stream's error flag stays set, so later calls in the same process report failure too,
  // though the message is printed once.
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  if (!said) std::fprintf(stderr, "tarnix: writing standard output: %s\n", std::strerror(errno));
  said = true;
  // A status of 2 or more is kept; 0 becomes 1.
  return status > 1 ? status : 1;
}

}  // namespace tarnix::tool
