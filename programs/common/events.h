// Messages the module forwarded unasked: a live watch of them through the C++ interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "format.h"

namespace tarnix::tool {

/// While it lives, Ctrl-C (SIGINT) and SIGTERM end what waits rather than the program, so that
/// the link is still shut down; the previous handlers come back after it.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;
  /// A signal came since it was made.
  bool stopped() const;

 private:
  struct Previous;
  std::unique_ptr<Previous> previous_;
};

/// Takes forwarded messages for `seconds` (0: no limit) or until `count` (0: no limit), Ctrl-C,
/// SIGTERM or `each` returning false, handing each to `each` with its time; the number taken.
/// Throws tarnix::Error when a message cannot be taken.
uint32_t watch_events(Link &link, double seconds, uint32_t count,
                      const std::function<bool(const Event &, double)> &each);

}  // namespace tarnix::tool
