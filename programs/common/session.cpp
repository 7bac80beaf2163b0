/*
 * Runs a program's session with one module, simulated or real, and remembers what was set up in
 * it. The session starts the simulated module first, because that sets TARNIX_COM0, which is read
 * when a link is made. Links are kept as a stack, the newest in use, and are closed before the
 * simulated module stops. The setup record is written as commands succeed and replayed when the
 * module's reset counter has moved. Device checks turn a failed open into a message with the
 * system's reason.
 */
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "numbers.h"

namespace tarnix::tool {
namespace {

/// Where the library opens the module: TARNIX_COM0, else its default.
std::string device_path() {
  const char *named = std::getenv("TARNIX_COM0");
  return named != nullptr ? named : "/dev/ttyS0";
}

std::string file_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "not a device";
}

std::string node_list(const sim::Options &options) {
  std::string text;
  for (std::size_t k = 0; k < options.nodes.size(); ++k) {
    // Joins three nodes as "2, 3 and 4": only the last one gets "and".
    if (k != 0) text += k + 1 == options.nodes.size() ? " and " : ", ";
    text += std::to_string(options.nodes[k]);
  }
  return text;
}

std::string hex3(uint16_t cob_id) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%03X", cob_id);
  return text;
}

std::string pdo_name(uint8_t node, uint16_t cob_id) {
  return "node " + std::to_string(node) + " PDO " + hex3(cob_id);
}

}  // namespace

ModuleSetup::ModuleSetup() : seen_(module_resets()) {}

// A node added twice is recorded once, so a replay adds it once.
void ModuleSetup::node_added(uint8_t id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(record_.nodes.begin(), record_.nodes.end(), id) == record_.nodes.end())
    record_.nodes.push_back(id);
}

void ModuleSetup::node_removed(uint8_t id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // All three lists change under one lock, so a replay cannot copy guarding or PDOs of a node that
  // is already gone.
  std::erase(record_.nodes, id);
  std::erase_if(record_.guarding, [id](const auto &entry) { return entry.first == id; });
  std::erase_if(record_.pdos, [id](const Pdo &pdo) { return pdo.node == id; });
}

void ModuleSetup::scanned() {
  const std::lock_guard<std::mutex> lock(mutex_);
  record_.scanned = true;
}

void ModuleSetup::guarding(uint8_t id, uint16_t guard_time, uint8_t life_time_factor) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The old entry goes first, so there is at most one per node, and zero times leave none.
  std::erase_if(record_.guarding, [id](const auto &entry) { return entry.first == id; });
  if (guard_time != 0 && life_time_factor != 0)
    record_.guarding.push_back({id, {guard_time, life_time_factor}});
}

// The caller must hold mutex_. The pointer goes into record_.pdos and is good only until that
// vector changes. Without a direction the first PDO with this node and COB-ID is taken.
ModuleSetup::Pdo *ModuleSetup::find_pdo(uint8_t node, uint16_t cob_id,
                                        std::optional<PdoDirection> direction) {
  for (Pdo &pdo : record_.pdos)
    if (pdo.node == node && pdo.cob_id == cob_id && (!direction || pdo.direction == *direction))
      return &pdo;
  return nullptr;
}

void ModuleSetup::pdo_installed(uint8_t node, uint16_t cob_id, PdoDirection direction,
                                uint8_t entry, uint32_t mapping) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Pdo *pdo = find_pdo(node, cob_id, direction);
  if (pdo == nullptr) {
    record_.pdos.push_back({node, cob_id, direction, {}, std::nullopt, std::nullopt});
    // Taken after push_back, which may move the elements.
    pdo = &record_.pdos.back();
  }
  // Entry k replaces entries k and above; entry 0 the whole mapping.
  std::erase_if(pdo->steps,
                [entry](const auto &step) { return entry == 0 || step.first >= entry; });
  // What remains lies below entry, so steps stay in ascending order: with 0, 1, 2, 3 recorded,
  // installing 2 again leaves 0, 1 and the new 2.
  pdo->steps.push_back({entry, entry == 0 ? 0 : mapping});
}

void ModuleSetup::pdo_removed(uint8_t node, uint16_t cob_id, PdoDirection direction, uint8_t keep) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (keep == 0) {
    std::erase_if(record_.pdos, [&](const Pdo &pdo) {
      return pdo.node == node && pdo.cob_id == cob_id && pdo.direction == direction;
    });
    return;
  }
  // With keep 3, steps 0, 1 and 2 stay; step 0, the node's own mapping, survives each nonzero
  // keep.
  if (Pdo *pdo = find_pdo(node, cob_id, direction))
    std::erase_if(pdo->steps,
                  [keep](const auto &step) { return step.first != 0 && step.first >= keep; });
}

// A PDO that was not recorded as installed is ignored here and in pdo_tx_type, since a replay
// would have nothing to attach the setting to.
void ModuleSetup::pdo_response(uint8_t node, uint16_t cob_id, bool forward) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (Pdo *pdo = find_pdo(node, cob_id, std::nullopt)) pdo->forward = forward;
}

void ModuleSetup::pdo_tx_type(uint8_t node, uint16_t cob_id, uint8_t type) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (Pdo *pdo = find_pdo(node, cob_id, std::nullopt)) pdo->tx_type = type;
}

// There is one SYNC record, so a new COB-ID or period replaces the old one.
void ModuleSetup::sync_produced(uint16_t cob_id, uint16_t period) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (period == 0)
    record_.sync.reset();
  else
    record_.sync = {cob_id, period};
}

std::optional<ModuleSetup::Restored> ModuleSetup::restore_if_reset(Link &link) {
  // Locked before mutex_ and held for the whole replay. A second thread waits here, then finds
  // seen_ already moved on and returns nothing.
  const std::lock_guard<std::mutex> one_at_a_time(restoring_);
  Record record;
  Restored restored;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    restored.resets = module_resets();
    if (restored.resets == seen_) return std::nullopt;
    // Moved before the steps are sent, so a failed step is reported but not tried again until the
    // next reset. A reset during the replay raises the counter past this value, and the next look
    // catches it.
    seen_ = restored.resets;
    // The replay works on a copy, so mutex_ is free while the module is spoken to and other
    // threads can go on recording. What they record meanwhile is not part of this replay.
    record = record_;
  }
  // A failure is noted and the replay goes on, so one absent node does not keep the rest from
  // being set up.
  const auto step = [&restored](const std::string &what, const std::error_code &ec) {
    if (ec)
      restored.failed.push_back(what + ": " + ec.message());
    else
      restored.done.push_back(what);
  };
  std::error_code ec;
  // Nodes and the scan come first because guarding and PDOs address nodes by ID.
  for (uint8_t id : record.nodes) {
    Node(id).add(ec);
    step("node " + std::to_string(id), ec);
  }
  if (record.scanned) {
    link.scan(ec);
    step("scan", ec);
  }
  for (const auto &[id, times] : record.guarding) {
    Node(id).guard(times.first, times.second, ec);
    step("guarding of node " + std::to_string(id), ec);
  }
  for (const Pdo &pdo : record.pdos) {
    // Steps are sent in their recorded ascending order, since installing an entry drops those
    // above it; sent in reverse, only the lowest would remain.
    for (const auto &[entry, mapping] : pdo.steps) {
      Node(pdo.node).install_pdo(pdo.cob_id, pdo.direction, entry, mapping, ec);
      step(pdo_name(pdo.node, pdo.cob_id) + (entry == 0 ? "" : " entry " + std::to_string(entry)),
           ec);
    }
    if (pdo.forward) {
      Node(pdo.node).set_pdo_response(pdo.cob_id, *pdo.forward, ec);
      step(pdo_name(pdo.node, pdo.cob_id) + " response", ec);
    }
    if (pdo.tx_type) {
      Node(pdo.node).set_pdo_tx_type(pdo.cob_id, *pdo.tx_type, ec);
      step(pdo_name(pdo.node, pdo.cob_id) + " transmission type", ec);
    }
  }
  if (record.sync) {
    link.produce_sync(record.sync->first, record.sync->second, ec);
    step("SYNC " + hex3(record.sync->first) + " every " + std::to_string(record.sync->second) +
             " ms",
         ec);
  }
  return restored;
}

std::string ModuleSetup::report(const Restored &restored) {
  std::string text = "module reset: link configured again";
  if (!restored.done.empty()) {
    text += "; set up again: ";
    for (std::size_t k = 0; k < restored.done.size(); ++k)
      text += (k == 0 ? "" : ", ") + restored.done[k];
  }
  // Each failure gets its own clause with its reason, as reasons may contain commas.
  for (const std::string &failed : restored.failed)
    text += "; not set up again: " + failed;
  return text;
}

// The checks run from general to specific, and the first that fails gives the reason. errno is
// read right after the call that set it, before another call can change it.
std::optional<std::string> device_problem(const std::string &path, bool opened) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return path + ": " + std::strerror(errno);
  // A directory passes stat, so its error text is chosen here by hand.
  if (S_ISDIR(info.st_mode)) return path + ": " + std::strerror(EISDIR);
  if (!S_ISCHR(info.st_mode)) return path + ": " + file_kind(info.st_mode) + ", not a terminal";
  if (::access(path.c_str(), R_OK | W_OK) != 0) return path + ": " + std::strerror(errno);
  // Without opened the check ends before touching the device; whether it is a terminal can only be
  // asked of an open descriptor.
  if (!opened) return std::nullopt;
  // Without blocking on a modem line and without becoming our controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return path + ": " + std::strerror(errno);
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  if (!terminal) return path + ": a device, but not a terminal";
  return std::nullopt;
}

Session::Session(SessionOptions options)
    : options_(options), waiting_shown_(WaitingIndicator::stderr_is_terminal()) {}

Session::~Session() {
  // Drops the error, as a destructor cannot return one; call finish() beforehand to see it. After
  // that this call finds no links and no module and does nothing.
  finish();
}

// Has to run before the first link is made, as the library takes the device path from the
// environment. A second call while the module runs changes nothing, and after a failed start the
// call can be repeated.
bool Session::prepare(std::string *error) {
  if (!options_.simulate || module_) return true;
  sim::Options sim_options;
  sim_options.line_rate = options_.line_rate;
  sim_options.node_files = options_.device_files.files;
  // The callback holds this, so the module must not outlive the session; the lock lets
  // take_received run while commands arrive.
  sim_options.on_command = [this](std::string_view command) {
    const std::lock_guard<std::mutex> lock(received_mutex_);
    received_.emplace_back(command);
  };
  auto module = std::make_unique<sim::Module>(sim_options);
  if (!module->start(error)) return false;
  ::setenv("TARNIX_COM0", module->device_path().c_str(), 1);
  std::string built;
  // Node 0 in a device file stands for every node.
  for (const sim::NodeFile &file : sim_options.node_files)
    built += ", " +
             (file.node == 0 ? std::string("every node") : "node " + std::to_string(file.node)) +
             " from " + file.path;
  std::fprintf(stderr,
               "tarnix: no --port and no TARNIX_COM0: using the simulated module on %s, "
               "nodes %s%s%s\n",
               module->device_path().c_str(), node_list(sim_options).c_str(),
               options_.add_nodes ? " (added to its node list)" : "", built.c_str());
  // Stored only once started, so a set module_ means that the simulated module was started.
  module_ = std::move(module);
  return true;
}

// Ask before Session::prepare, which sets TARNIX_COM0 itself: afterwards the simulated terminal
// would look like a named device. A variable that is set but empty still counts as naming one.
std::string device_named_by(const std::string &port) {
  if (!port.empty()) return "--port " + port;
  const char *named = std::getenv("TARNIX_COM0");
  return named != nullptr ? std::string("TARNIX_COM0=") + named : std::string();
}

uint8_t bitrate_index(std::optional<uint8_t> given, const std::string &named_by) {
  if (given) return *given;
  if (const char *text = std::getenv("TARNIX_BITRATE")) {
    // Caught apart from parse_unsigned so that the message says empty instead of quoting nothing.
    if (*text == '\0') throw UsageError("TARNIX_BITRATE: the bit-rate index is empty");
    return static_cast<uint8_t>(parse_unsigned(text, kMaxBitrateIndex, "TARNIX_BITRATE"));
  }
  if (named_by.empty()) return 0;
  throw UsageError("the module on " + named_by +
                   " needs its CAN bit-rate index: give --bitrate INDEX or TARNIX_BITRATE (0 to "
                   "7); configuring the link sets the bus's bit rate, and only the simulated "
                   "module has a default");
}

std::error_code Session::make_link(uint8_t bitrate_index, std::string *problem) {
  // The simulated module's terminal is the session's own; a named device is checked first, so
  // that a path that cannot be the port is named with the reason.
  const std::string path = device_path();
  if (!module_) {
    if (const auto found = device_problem(path, false)) {
      if (problem != nullptr) *problem = "cannot use the module's device " + *found;
      return make_error_code(errc::open_failed);
    }
  }
  std::error_code ec;
  std::optional<Link> link = call("configuring", [&] { return Link::open(bitrate_index, ec); });
  if (!link) {
    // The first check did not open the device, so after a failed open it is examined again, this
    // time asking whether it is a terminal. If that finds nothing either, the message holds just
    // the path.
    if (ec == errc::open_failed && problem != nullptr) {
      const auto found = device_problem(path, true);
      *problem = "cannot open the module's device " + (found ? *found : path);
    }
    return ec;
  }
  links_.push_back(std::move(*link));
  // Comes after the link is stored, since adding nodes needs a configured link. A node that cannot
  // be added is reported on stderr and does not fail the link.
  add_simulated_nodes();
  return {};
}

void Session::add_simulated_nodes() {
  if (!module_ || !options_.add_nodes || nodes_added_) return;
  // Set before the loop, so the nodes are tried once per session, even if some fail or more links
  // follow.
  nodes_added_ = true;
  // These are the default nodes, the same ones prepare leaves in the options it starts the module
  // with.
  for (uint8_t id : sim::Options().nodes) {
    std::error_code ec;
    call("adding nodes", [&] { Node(id).add(ec); });
    if (ec)
      std::fprintf(stderr, "tarnix: adding simulated node %u to the node list: %s\n", id,
                   ec.message().c_str());
    else
      setup_.node_added(id);
  }
}

std::error_code Session::open(std::string *problem) {
  if (is_open()) return {};
  return make_link(options_.bitrate, problem);
}

// Unlike open, this adds a link even if one is held; each then needs its own shutdown.
std::error_code Session::configure(uint8_t bitrate_index, std::string *problem) {
  return make_link(bitrate_index, problem);
}

std::error_code Session::shut_down() {
  if (!is_open()) return {};
  std::error_code ec;
  call("shutting down", [&] { links_.back().shutdown(ec); });
  // A link that failed to shut down stays on the stack, so is_open() remains true and the call can
  // be repeated.
  if (!ec) links_.pop_back();
  return ec;
}

std::error_code Session::finish() {
  std::error_code first;
  // Newest first, one link per round. Without the break below, a link that keeps failing would
  // hold the loop forever.
  while (is_open()) {
    const std::error_code ec = shut_down();
    if (ec) {
      first = ec;
      break;  // the module did not take the stop command; the links try once more as they go
    }
  }
  // Links go before the module stops, so that a last shutdown from their destructors still finds
  // the simulated module running.
  links_.clear();
  if (module_) {
    module_->stop();
    module_.reset();
  }
  return first;
}

std::vector<std::string> Session::take_received() {
  const std::lock_guard<std::mutex> lock(received_mutex_);
  // Handing the list over and emptying it under one lock means that no command is lost or returned
  // twice.
  return std::exchange(received_, {});
}

}  // namespace tarnix::tool
