// Messages the module forwarded unasked: a live watch of them through the C++ interface.
#pragma once

#include <cstdint>
#include <functional>

#include "format.h"

namespace tarnix::tool {

/// Takes forwarded messages for `seconds` (0: no limit) or until `count` (0: no limit), Ctrl-C
/// or `each` returning false, handing each to `each` with its time; the number taken. Throws
/// tarnix::Error when a message cannot be taken.
uint32_t watch_events(Link &link, double seconds, uint32_t count,
                      const std::function<bool(const Event &, double)> &each);

}  // namespace tarnix::tool
