#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "results.h"

namespace tarnix::tool {
namespace {

/// The C result's name: a RES_ code, or the module's name for its error number.
void add_result(Json &line, const std::error_code &error) {
  const int result = c_result(error);
  line["result"] = result;
  if (is_module_error(error)) {
    line["module_error"] = module_error_name(result);
  } else if (!error || (error.category() == category() && error.value() < kModuleErrorBase)) {
    line["result_name"] = res_name(result);
  }
}

void take_failure(Report &report, std::error_code code, std::string problem, const Json &json) {
  report.failed = true;
  report.error = code;
  report.problem = std::move(problem);
  report.shown.text.clear();
  report.shown.json = json;
}

}  // namespace

void prepare(Needs needs, Session &s) {
  if (needs == Needs::nothing) return;
  std::string error;
  if (!s.prepare(&error))
    throw CommandFailed{make_error_code(errc::open_failed),
                        "the simulated module did not start: " + error};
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
    take_failure(report, error.code(), "", Json::object());
  }
  if (s.simulated() != nullptr) report.received = s.take_received();
  return report;
}

Json json_line(const Report &report) {
  const Request &r = *report.request;
  Json line = {{"command", r.info->words}, {"call", call_text(r)}};
  add_result(line, report.error);
  line["ok"] = !report.failed;
  if (report.error) line["error"] = report.error.message();
  for (const auto &[key, value] : report.shown.json.items())
    line[key] = value;
  if (!report.problem.empty()) line["problem"] = report.problem;
  if (report.received) line["received"] = *report.received;
  return line;
}

int emit(const Report &report, bool json) {
  if (json)
    std::puts(json_text(json_line(report)).c_str());
  else if (!report.failed && !report.shown.text.empty())
    std::puts(report.shown.text.c_str());
  const int status = check_output(report.failed ? 1 : 0);
  if (!report.failed) return status;
  const std::string reason = report.problem.empty() ? report.error.message() : report.problem;
  std::fprintf(stderr, "tarnix: %s: %s\n", std::string(report.request->info->words).c_str(),
               reason.c_str());
  return status;
}

int check_output(int status) {
  static bool said = false;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  if (!said) std::fprintf(stderr, "tarnix: writing standard output: %s\n", std::strerror(errno));
  said = true;
  return status > 1 ? status : 1;
}

}  // namespace tarnix::tool
