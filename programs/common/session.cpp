#include "session.h"

#include <cstdio>
#include <cstdlib>

#include "results.h"
#include "tarnix.h"

namespace tarnix::tool {
namespace {

/// A configure with one of these results left the library's open count as it was; any other
/// result (RES_OK or a module error line) counts.
/// What Tarnix_AddNode returns besides RES_OK and a module error.
constexpr int kAddNodeCodes[] = {RES_NODE_ID, RES_TIMEOUT};

bool configure_counted(int result) {
  return result != RES_OPEN_FAILED && result != RES_PARAMETER && result != RES_TIMEOUT;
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

Session::Session(SessionOptions options)
    : options_(options), waiting_shown_(WaitingIndicator::stderr_is_terminal()) {}

Session::~Session() {
  finish();
}

bool Session::prepare(std::string *error) {
  if (!options_.simulate || module_) return true;
  sim::Options sim_options;
  sim_options.line_rate = options_.line_rate;
  auto module = std::make_unique<sim::Module>(sim_options);
  if (!module->start(error)) return false;
  ::setenv("TARNIX_COM0", module->device_path().c_str(), 1);
  std::fprintf(stderr,
               "tarnix: no --port and no TARNIX_COM0: using the simulated module on %s, "
               "nodes %s%s\n",
               module->device_path().c_str(), node_list(sim_options).c_str(),
               options_.add_nodes ? " (added to its node list)" : "");
  module_ = std::move(module);
  return true;
}

int Session::open() {
  if (held_ > 0) return RES_OK;
  const int result = call("configuring", [&] { return Tarnix_Configure(options_.bitrate); });
  configured(result);
  return result;
}

void Session::configured(int result) {
  if (!configure_counted(result)) return;
  ++held_;
  if (!module_ || !options_.add_nodes || nodes_added_ || result != RES_OK) return;
  nodes_added_ = true;
  for (uint8_t node : sim::Options().nodes) {
    const int added = call("adding nodes", [&] { return Tarnix_AddNode(node); });
    if (added != RES_OK)
      std::fprintf(stderr, "tarnix: adding simulated node %u to the node list: %s\n", node,
                   explain_result(added, kAddNodeCodes).text.c_str());
  }
}

void Session::shut_down(int result) {
  if (result == RES_OK && held_ > 0) --held_;
}

int Session::finish() {
  int worst = RES_OK;
  while (held_ > 0) {
    const int result = call("shutting down", [] { return Tarnix_ShutdownMaster(); });
    if (result != RES_OK) {
      worst = result;
      break;  // the module did not take the stop command; trying again would not help
    }
    --held_;
  }
  held_ = 0;
  if (module_) {
    module_->stop();
    module_.reset();
  }
  return worst;
}

}  // namespace tarnix::tool
