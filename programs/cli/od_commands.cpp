#include "od_commands.h"

#include <algorithm>
#include <cstdio>

#include "numbers.h"
#include "run.h"
#include "session.h"

namespace tarnix::tool {
namespace {

/// The object of the node's identity: vendor at sub-index 1, product code at 2.
constexpr uint16_t kIdentity = 0x1018;

/// "1 entry", "3 entries".
std::string count(std::size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

/// A listing that ends in failure: its lines on stdout (under --json the JSON line holds
/// them), then the failure, whose reason goes to stderr.
[[noreturn]] void fail_after(const Session &s, const std::string &lines, CommandFailed failure) {
  if (!s.options().json && !lines.empty()) {
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);  // before the reason, on a terminal that shows both
  }
  throw failure;
}

/// "3/12 Producer heartbeat time" on one line of a terminal, rewritten at each step; nothing
/// when stderr is no terminal or the output is JSON.
class Progress {
 public:
  Progress(const Session &s, const char *label, std::size_t total)
      : enabled_(!s.options().json && WaitingIndicator::stderr_is_terminal()),
        label_(label),
        total_(total) {}
  ~Progress() {
    if (enabled_ && shown_) std::fputs("\r\033[K", stderr);
  }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void step(std::size_t done, const od::Entry &entry) {
    if (!enabled_) return;
    std::fprintf(stderr, "\rtarnix: %s %zu/%zu %s\033[K", label_, done + 1, total_,
                 entry_label(entry).c_str());
    std::fflush(stderr);
    shown_ = true;
  }

 private:
  bool enabled_;
  const char *label_;
  std::size_t total_;
  bool shown_ = false;
};

std::string problem_of(const od::Entry &entry, const std::string &reason) {
  return entry_name(entry.index, entry.subindex) + "  " + entry_label(entry) + "  " + reason;
}

/// What dcf apply does with one ParameterValue of the file.
struct Planned {
  const od::Entry *entry;
  std::vector<uint8_t> bytes;
  enum { write, skipped, refused } outcome;
  std::string reason;
};

std::vector<Planned> plan(const Request &r) {
  std::vector<Planned> planned;
  for (const od::Entry &entry : r.dictionary->entries()) {
    if (!entry.parameter_value) continue;
    if (!od::writable(entry.access)) {
      planned.push_back({&entry,
                         {},
                         Planned::skipped,
                         "not writable (" + std::string(od::access_name(entry.access)) + ")"});
      continue;
    }
    try {
      planned.push_back(
          {&entry, encode_entry_text(entry, *entry.parameter_value, r.node), Planned::write, ""});
    } catch (const UsageError &error) {
      planned.push_back({&entry, {}, Planned::refused, error.what()});
    }
  }
  return planned;
}

/// Refuses a node whose vendor or product number is not the file's [DeviceInfo].
void check_identity(const Request &r) {
  const od::DeviceInfo &info = r.dictionary->device_info();
  if (r.force || (!info.vendor_number && !info.product_number)) return;
  const Node node(r.node);
  std::error_code ec;
  const uint32_t vendor = node.read<uint32_t>(kIdentity, 1, ec);
  const uint32_t product = ec ? 0 : node.read<uint32_t>(kIdentity, 2, ec);
  const std::string force = " (--force applies it all the same)";
  if (ec)
    throw CommandFailed{ec, "node " + std::to_string(r.node) +
                                ": its identity (0x1018) could not be read: " + ec.message() +
                                force};
  if ((info.vendor_number && *info.vendor_number != vendor) ||
      (info.product_number && *info.product_number != product)) {
    const auto number = [](const std::optional<uint32_t> &n) {
      return n ? hex(*n, 8) : std::string("any");
    };
    throw CommandFailed{{},
                        "node " + std::to_string(r.node) + " is vendor " + hex(vendor, 8) +
                            ", product " + hex(product, 8) + "; " + r.path + " is for vendor " +
                            number(info.vendor_number) + ", product " +
                            number(info.product_number) + force};
  }
}

/// "aborted: 0x06090030 invalid value for parameter": a node's abort with its meaning.
std::string aborted(uint32_t abort_code) {
  return "aborted: " + hex(abort_code, 8) + " " + std::string(abort_code_meaning(abort_code));
}

/// PDO parameters: communication at 0x1400 (receive) and 0x1800 (transmit) plus the PDO's
/// number, its mapping 0x200 above.
bool is_pdo_comm(uint16_t index) {
  return (index >= 0x1400 && index < 0x1600) || (index >= 0x1800 && index < 0x1A00);
}
bool is_pdo_map(uint16_t index) {
  return (index >= 0x1600 && index < 0x1800) || (index >= 0x1A00 && index < 0x1C00);
}
constexpr uint16_t kMapOffset = 0x200;
constexpr uint8_t kCobIdSub = 1;
constexpr uint8_t kInvalidBit = 0x80;  ///< bit 31 of a COB-ID, in its last byte

/// One write of dcf apply: a ParameterValue of the file, or a step that a node asks for
/// before a PDO changes (its COB-ID invalid, its mapping's count 0).
struct Step {
  enum Kind { entry, invalidate, clear_count } kind;
  const Planned *planned;
  uint16_t index;
  uint8_t subindex;
  std::string label;
};

/// The writes in the order a node takes them: every entry in index order, but a PDO's
/// parameters together where its communication parameter stands, as CiA 301 asks: the PDO
/// made invalid, its mapping's count 0, the mapping entries, the count, the communication
/// parameters and the COB-ID last.
std::vector<Step> order(const std::vector<Planned> &planned) {
  std::vector<Step> steps;
  std::vector<const Planned *> pdo;
  for (const Planned &p : planned) {
    const uint16_t index = p.entry->index;
    if (p.outcome == Planned::write && (is_pdo_comm(index) || is_pdo_map(index)))
      pdo.push_back(&p);
    else
      steps.push_back({Step::entry, &p, index, p.entry->subindex, ""});
  }
  std::vector<uint16_t> comms;
  for (const Planned *p : pdo) {
    const uint16_t comm = is_pdo_map(p->entry->index)
                              ? static_cast<uint16_t>(p->entry->index - kMapOffset)
                              : p->entry->index;
    if (std::find(comms.begin(), comms.end(), comm) == comms.end()) comms.push_back(comm);
  }
  std::sort(comms.begin(), comms.end());
  for (const uint16_t comm : comms) {
    const uint16_t map = static_cast<uint16_t>(comm + kMapOffset);
    const auto find = [&](uint16_t index, uint8_t sub) -> const Planned * {
      for (const Planned *p : pdo)
        if (p->entry->index == index && p->entry->subindex == sub) return p;
      return nullptr;
    };
    std::vector<Step> group;
    const Planned *cob = find(comm, kCobIdSub);
    const Planned *count = find(map, 0);
    const Planned *first = cob;
    for (const Planned *p : pdo)
      if (first == nullptr && (p->entry->index == comm || p->entry->index == map)) first = p;
    group.push_back({Step::invalidate, first, comm, kCobIdSub, ""});
    bool mapped = false;
    for (const Planned *p : pdo)
      if (p->entry->index == map && p->entry->subindex != 0) mapped = true;
    if (mapped || count != nullptr)
      group.push_back({Step::clear_count, count != nullptr ? count : first, map, 0,
                       "mapping of " + hex(comm, 4) + ", number of entries"});
    for (const Planned *p : pdo)
      if (p->entry->index == map && p->entry->subindex != 0)
        group.push_back({Step::entry, p, map, p->entry->subindex, ""});
    if (count != nullptr) group.push_back({Step::entry, count, map, 0, ""});
    for (const Planned *p : pdo)
      if (p->entry->index == comm && p->entry->subindex != kCobIdSub)
        group.push_back({Step::entry, p, comm, p->entry->subindex, ""});
    if (cob != nullptr) group.push_back({Step::entry, cob, comm, kCobIdSub, ""});
    // Where the communication parameter stands among the other entries.
    const auto at = std::find_if(steps.begin(), steps.end(),
                                 [&](const Step &step) { return step.index > comm; });
    steps.insert(at, group.begin(), group.end());
  }
  return steps;
}

/// The PDO's COB-ID with bit 31 set: the file's when it has one to write, else the node's.
std::vector<uint8_t> invalid_cob_id(const Request &r, const Planned &p) {
  std::vector<uint8_t> bytes;
  if (p.entry->subindex == kCobIdSub && is_pdo_comm(p.entry->index) && p.bytes.size() == 4) {
    bytes = p.bytes;
  } else if (!r.dry_run) {
    const uint16_t index = is_pdo_map(p.entry->index)
                               ? static_cast<uint16_t>(p.entry->index - kMapOffset)
                               : p.entry->index;
    bytes = Node(r.node).read_bytes(index, kCobIdSub);
  }
  if (bytes.size() == 4) bytes[3] |= kInvalidBit;
  return bytes;
}

}  // namespace

void parse_od_file(ArgReader &args, Request &r) {
  r.path = args.next("FILE");
  r.json_lines = args.flag("json");
  args.done();
}

void parse_dcf_apply(ArgReader &args, Request &r) {
  r.node = args.node();
  r.path = args.next("FILE");
  r.force = args.flag("force");
  r.dry_run = args.flag("dry-run");
  args.done();
  std::vector<std::string> set_aside;
  r.dictionary = load_device_file(r.path, &set_aside);
  // Of what the file's errors set aside, the values it would have written ("[1017]
  // ParameterValue=...: ... set aside"); a default or a limit set aside changes no write.
  for (std::string &problem : set_aside)
    if (problem.find("] ParameterValue=") != std::string::npos)
      r.set_aside.push_back(std::move(problem));
  const auto &entries = r.dictionary->entries();
  if (r.set_aside.empty() && std::none_of(entries.begin(), entries.end(), [](const od::Entry &e) {
        return e.parameter_value.has_value();
      }))
    throw UsageError(r.path +
                     " holds no values to write: none of its entries has a ParameterValue (an "
                     "EDS describes a device; a DCF, as dcf save writes one, holds its values)");
  // A DCF written for another node holds that node's values: its COB-IDs, resolved from
  // $NODEID when it was written, would clash on the bus with the other node's own.
  const std::optional<uint8_t> written_for = r.dictionary->commissioning().node_id;
  if (!r.force && written_for && *written_for != r.node)
    throw UsageError(r.path + " is the DCF of node " + std::to_string(*written_for) + " (NodeID=" +
                     std::to_string(*written_for) + "), not of node " + std::to_string(r.node) +
                     ": its values are node " + std::to_string(*written_for) +
                     "'s, and COB-IDs resolved for it would clash "
                     "on the bus (--force applies it to node " +
                     std::to_string(r.node) + " all the same)");
}

void parse_dcf_save(ArgReader &args, Request &r) {
  r.node = args.node();
  r.path = args.next("FILE");
  args.done();
  if (const auto problem = target_problem(r.path))
    throw UsageError(*problem + ": a DCF is written to a regular file or a new name");
  if (const std::string *eds = args.option("eds"))
    r.dictionary = load_device_file(*eds, &r.set_aside);
  else if (args.files() != nullptr)
    r.dictionary = args.files()->dictionary(r.node);
  if (!r.dictionary)
    throw UsageError("node " + std::to_string(r.node) +
                     " has no device file: give --eds EDS here, or --eds [NODE=]FILE before the "
                     "command");
}

Shown run_od_show(const Request &r, Session &) {
  std::shared_ptr<const od::Dictionary> dictionary;
  std::vector<std::string> set_aside;
  try {
    dictionary = load_device_file(r.path, &set_aside);
  } catch (const UsageError &error) {
    throw CommandFailed{{}, error.what()};
  }
  // The entries are all there; what was set aside is said once, and od check lists it.
  if (!set_aside.empty())
    std::fprintf(stderr,
                 "tarnix: od show: %s: loaded with %s, what %s set aside (tarnix od check "
                 "lists %s)\n",
                 r.path.c_str(), count(set_aside.size(), "error", "errors").c_str(),
                 set_aside.size() == 1 ? "it names" : "they name",
                 set_aside.size() == 1 ? "it" : "them");
  Shown shown;
  Json entries = Json::array();
  const uint8_t node = dictionary->commissioning().node_id.value_or(0);
  for (const od::Entry &entry : dictionary->entries()) {
    const Json line = entry_json(entry, node);
    shown.text +=
        (shown.text.empty() ? "" : "\n") + (r.json_lines ? json_text(line) : entry_line(entry));
    entries.push_back(line);
  }
  shown.json = {{"file", r.path}, {"entries", std::move(entries)}};
  return shown;
}

Shown run_od_check(const Request &r, Session &s) {
  od::Diagnostics diagnostics;
  std::size_t entries = 0;
  od::LoadStatus status = od::LoadStatus::not_a_device_file;
  try {
    const od::Dictionary dictionary = od::Dictionary::load(r.path, diagnostics);
    entries = dictionary.entries().size();
    status = dictionary.status();
  } catch (const od::FileError &) {
    // No device file; the diagnostics say why.
  }
  std::size_t errors = 0;
  std::string lines;
  Json listed = Json::array();
  for (const od::Diagnostic &d : diagnostics) {
    errors += d.severity == od::Diagnostic::error ? 1u : 0u;
    lines += d.to_string() + "\n";
    listed.push_back({{"severity", d.severity == od::Diagnostic::error ? "error" : "warning"},
                      {"line", d.line},
                      {"message", d.message}});
  }
  const std::size_t warnings = diagnostics.size() - errors;
  // Warnings say how forms were read: the file is fine (exit 0). Errors name what was set
  // aside, which the file's author must fix (exit 1); the file loads all the same, unless it is
  // no device file at all.
  std::string summary = r.path + ": " + count(errors, "error", "errors") + ", " +
                        count(warnings, "warning", "warnings") + ", " +
                        count(entries, "entry", "entries");
  const char *status_name = "loaded";
  if (status == od::LoadStatus::values_set_aside) {
    status_name = "values_set_aside";
    summary += "; loaded, what the errors name set aside";
  } else if (status == od::LoadStatus::not_a_device_file) {
    status_name = "not_a_device_file";
    summary += "; no device file, not loaded";
  }
  Json json = {{"file", r.path},       {"status", status_name}, {"errors", errors},
               {"warnings", warnings}, {"entries", entries},    {"diagnostics", std::move(listed)}};
  if (errors != 0 || status != od::LoadStatus::loaded)
    fail_after(s, lines, CommandFailed{{}, summary, json});
  Shown shown;
  shown.text = lines + summary;
  shown.json = std::move(json);
  return shown;
}

Shown run_dcf_apply(const Request &r, Session &s) {
  const std::vector<Planned> planned = plan(r);
  if (!r.dry_run) {
    prepare(Needs::link, s);
    s.take_received();  // what making the link sent is not the command's
    check_identity(r);
  }
  const std::vector<Step> steps = order(planned);
  std::size_t written = 0, skipped = 0, refused = 0, to_write = 0;
  for (const Planned &p : planned)
    to_write += p.outcome == Planned::write ? 1u : 0u;
  std::string lines;
  Json listed = Json::array();
  Progress progress(s, "dcf apply", steps.size());
  std::size_t done = 0;
  std::optional<CommandFailed> stopped;
  for (const Step &step : steps) {
    if (stopped) break;
    const Planned &p = *step.planned;
    const od::Entry &entry = *p.entry;
    std::string outcome = p.outcome == Planned::skipped ? "skipped" : "refused";
    std::string reason = p.reason;
    std::vector<uint8_t> bytes = p.bytes;
    if (step.kind == Step::clear_count) bytes = {0};
    if (step.kind == Step::invalidate && r.dry_run) bytes = invalid_cob_id(r, p);
    if (p.outcome == Planned::write && r.dry_run) {
      outcome = step.kind == Step::entry ? "to write" : "to prepare";
    } else if (p.outcome == Planned::write) {
      progress.step(done++, entry);
      try {
        if (step.kind == Step::invalidate) bytes = invalid_cob_id(r, p);
        Node(r.node).write_bytes(step.index, step.subindex, bytes);
        outcome = step.kind == Step::entry ? "written" : "prepared";
      } catch (const SdoAbort &abort) {
        reason = aborted(abort.abort_code());
      } catch (const Error &error) {
        // The link failed, not the node: the writes after it would fail as well.
        stopped = CommandFailed{error.code(),
                                entry_name(step.index, step.subindex) + ": " + error.what()};
        continue;
      }
    }
    written += outcome == "written" ? 1u : 0u;
    skipped += outcome == "skipped" ? 1u : 0u;
    refused += outcome == "refused" ? 1u : 0u;
    const std::string value = step.kind == Step::entry ? *entry.parameter_value
                              : step.kind == Step::clear_count
                                  ? std::string("0 (no entries while the mapping changes)")
                                  : std::string("invalid (bit 31) while the PDO changes");
    std::string line = outcome + "  " + entry_name(step.index, step.subindex) + "  " +
                       (step.kind == Step::clear_count ? step.label : entry_label(entry)) + "  " +
                       value;
    if (!bytes.empty()) line += ": " + hex_bytes(bytes);
    if (!reason.empty()) line += "  " + reason;
    lines += line + "\n";
    Json item = {{"index", step.index},
                 {"subindex", step.subindex},
                 {"name", step.kind == Step::clear_count ? step.label : entry_label(entry)},
                 {"outcome", outcome},
                 {"value", value},
                 {"bytes", hex_bytes(bytes, "")}};
    if (!reason.empty()) item["reason"] = reason;
    listed.push_back(std::move(item));
  }
  // What the file's errors set aside was not applied: listed after the writes, and the
  // command fails, as for a value refused.
  Json set_aside = Json::array();
  for (const std::string &problem : r.set_aside) {
    lines += "set aside  " + problem + "\n";
    set_aside.push_back(problem);
  }
  std::string summary =
      "node " + std::to_string(r.node) + ": " +
      (r.dry_run ? std::to_string(to_write) + " to write" : std::to_string(written) + " written") +
      ", " + std::to_string(skipped) + " skipped, " + std::to_string(refused) + " refused";
  if (!r.set_aside.empty())
    summary += ", " + std::to_string(r.set_aside.size()) + " set aside in " + r.path;
  // The counts of the summary line, each under its name there.
  Json json = {{"node", r.node},
               {"file", r.path},
               {"dry_run", r.dry_run},
               {r.dry_run ? "to_write" : "written", r.dry_run ? to_write : written},
               {"skipped", skipped},
               {"refused", refused},
               {"set_aside_count", r.set_aside.size()},
               {"set_aside", std::move(set_aside)},
               {"entries", std::move(listed)}};
  if (stopped) {
    stopped->problem = summary + "; stopped at " + stopped->problem;
    stopped->json = std::move(json);
    fail_after(s, lines, std::move(*stopped));
  }
  if (refused != 0 || !r.set_aside.empty())
    fail_after(s, lines, CommandFailed{{}, summary, std::move(json)});
  Shown shown;
  shown.text = lines + summary;
  shown.json = std::move(json);
  return shown;
}

Shown run_dcf_save(const Request &r, Session &s) {
  const od::Dictionary &dictionary = *r.dictionary;
  for (const std::string &problem : r.set_aside)
    std::fprintf(stderr, "tarnix: dcf save: %s\n", problem.c_str());
  std::size_t readable = 0;
  for (const od::Entry &entry : dictionary.entries())
    readable += od::readable(entry.access) ? 1u : 0u;
  od::Values values;
  std::string lines;
  Json not_read = Json::array();
  Progress progress(s, "dcf save", readable);
  std::size_t step = 0;
  for (const od::Entry &entry : dictionary.entries()) {
    if (!od::readable(entry.access)) continue;
    progress.step(step++, entry);
    const Upload upload = Node(r.node).upload(entry.index, entry.subindex);
    std::string reason;
    if (upload.kind == Upload::Kind::abort) {
      reason = aborted(upload.abort_code);
    } else if (upload.kind != Upload::Kind::expedited &&
               !(upload.kind == Upload::Kind::segmented && upload.last_segment &&
                 upload.toggle_ok)) {
      reason = "no complete upload";
    } else {
      try {
        values[{entry.index, entry.subindex}] = entry.decode(upload.value);
        continue;
      } catch (const od::ValueError &error) {
        reason = error.what();
      }
    }
    lines += "not read  " + problem_of(entry, reason) + "\n";
    not_read.push_back({{"index", entry.index},
                        {"subindex", entry.subindex},
                        {"name", entry_label(entry)},
                        {"reason", reason}});
  }
  od::Commissioning commissioning = dictionary.commissioning();
  commissioning.node_id = r.node;
  std::string text;
  try {
    text = od::write_dcf(dictionary, values, commissioning);
  } catch (const od::Error &error) {
    throw CommandFailed{{}, r.path + ": " + error.what()};
  }
  if (const auto problem = write_regular_file(r.path, text))
    throw CommandFailed{{}, "the DCF could not be written: " + *problem};
  Shown shown;
  shown.text = lines + "node " + std::to_string(r.node) + ": " +
               count(values.size(), "entry", "entries") + " read, " +
               std::to_string(not_read.size()) + " not read; DCF written to " + r.path;
  shown.json = {{"node", r.node},
                {"file", r.path},
                {"read", values.size()},
                {"not_read", std::move(not_read)}};
  return shown;
}

}  // namespace tarnix::tool
