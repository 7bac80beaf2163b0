// Messages the module forwarded unasked: one taken at a time, or a live watch of them.
#pragma once

#include <cstdint>
#include <functional>

#include "format.h"

namespace tarnix::tool {

/// Takes forwarded messages for `seconds` (0: no limit) or until `count` (0: no limit), Ctrl-C
/// or `each` returning false, handing each to `each` with its time; the number taken.
uint32_t watch_events(double seconds, uint32_t count,
                      const std::function<bool(const EventRecord &, double)> &each);

/// Takes one forwarded message, if any.
EventRecord take_event();

}  // namespace tarnix::tool
