#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    if (k != 0) text += k + 1 == options.nodes.size() ? " and " : ", ";
    text += std::to_string(options.nodes[k]);
  }
  return text;
}

}  // namespace

std::optional<std::string> device_problem(const std::string &path, bool opened) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return path + ": " + std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return path + ": " + std::strerror(EISDIR);
  if (!S_ISCHR(info.st_mode)) return path + ": " + file_kind(info.st_mode) + ", not a terminal";
  if (::access(path.c_str(), R_OK | W_OK) != 0) return path + ": " + std::strerror(errno);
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
  finish();
}

bool Session::prepare(std::string *error) {
  if (!options_.simulate || module_) return true;
  sim::Options sim_options;
  sim_options.line_rate = options_.line_rate;
  sim_options.node_files = options_.device_files.files;
  sim_options.on_command = [this](std::string_view command) {
    const std::lock_guard<std::mutex> lock(received_mutex_);
    received_.emplace_back(command);
  };
  auto module = std::make_unique<sim::Module>(sim_options);
  if (!module->start(error)) return false;
  ::setenv("TARNIX_COM0", module->device_path().c_str(), 1);
  std::string built;
  for (const sim::NodeFile &file : sim_options.node_files)
    built += ", " +
             (file.node == 0 ? std::string("every node") : "node " + std::to_string(file.node)) +
             " from " + file.path;
  std::fprintf(stderr,
               "tarnix: no --port and no TARNIX_COM0: using the simulated module on %s, "
               "nodes %s%s%s\n",
               module->device_path().c_str(), node_list(sim_options).c_str(),
               options_.add_nodes ? " (added to its node list)" : "", built.c_str());
  module_ = std::move(module);
  return true;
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
    if (ec == errc::open_failed && problem != nullptr) {
      const auto found = device_problem(path, true);
      *problem = "cannot open the module's device " + (found ? *found : path);
    }
    return ec;
  }
  links_.push_back(std::move(*link));
  add_simulated_nodes();
  return {};
}

void Session::add_simulated_nodes() {
  if (!module_ || !options_.add_nodes || nodes_added_) return;
  nodes_added_ = true;
  for (uint8_t id : sim::Options().nodes) {
    std::error_code ec;
    call("adding nodes", [&] { Node(id).add(ec); });
    if (ec)
      std::fprintf(stderr, "tarnix: adding simulated node %u to the node list: %s\n", id,
                   ec.message().c_str());
  }
}

std::error_code Session::open(std::string *problem) {
  if (is_open()) return {};
  return make_link(options_.bitrate, problem);
}

std::error_code Session::configure(uint8_t bitrate_index, std::string *problem) {
  return make_link(bitrate_index, problem);
}

std::error_code Session::shut_down() {
  if (!is_open()) return {};
  std::error_code ec;
  call("shutting down", [&] { links_.back().shutdown(ec); });
  if (!ec) links_.pop_back();
  return ec;
}

std::error_code Session::finish() {
  std::error_code first;
  while (is_open()) {
    const std::error_code ec = shut_down();
    if (ec) {
      first = ec;
      break;  // the module did not take the stop command; the links try once more as they go
    }
  }
  links_.clear();
  if (module_) {
    module_->stop();
    module_.reset();
  }
  return first;
}

std::vector<std::string> Session::take_received() {
  const std::lock_guard<std::mutex> lock(received_mutex_);
  return std::exchange(received_, {});
}

}  // namespace tarnix::tool
