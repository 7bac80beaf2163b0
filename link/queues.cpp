#include "link/queues.h"

namespace tarnix::link {
namespace {

/// Zero at load, never freed; no constructor runs.
constinit ReplyQueues g_queues;

}  // namespace

ReplyQueues &queues() noexcept {
  return g_queues;
}

}  // namespace tarnix::link
