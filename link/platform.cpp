// The system's platform: the termios serial port, real pauses, a pthread.
#include "link/platform.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>

#include "link/serial.h"

namespace tarnix::link {
namespace {

/// A bare yield returns at once on an idle core; the short sleep after it keeps a budget of
/// yields from running out before a reply can cross the line.
constexpr long kYieldSleepNs = 20'000;

void sleep_for(uint32_t ms) {
  timespec delay{};
  if (ms == 0) {
    sched_yield();
    delay.tv_nsec = kYieldSleepNs;
  } else {
    delay.tv_sec = static_cast<time_t>(ms / 1000);
    delay.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000L;
  }
  while (nanosleep(&delay, &delay) != 0) {
  }
}

/// The handle is kept and never joined: the thread runs until the process ends.
pthread_t g_thread_handle;

int start_detached(void *(*routine)(void *)) {
  pthread_t handle;
  if (pthread_create(&handle, nullptr, routine, nullptr) != 0) return 1;
  g_thread_handle = handle;
  return 0;
}

constinit std::atomic<const Platform *> g_platform{&kSystemPlatform};

}  // namespace

constinit const Platform kSystemPlatform{
    Open_Com, Close_Com, Send_Cmd, Receive_Cmd, sleep_for, start_detached,
};

const Platform &platform() noexcept {
  return *g_platform.load(std::memory_order_acquire);
}

const Platform *install_platform(const Platform *replacement) noexcept {
  return g_platform.exchange(replacement != nullptr ? replacement : &kSystemPlatform,
                             std::memory_order_acq_rel);
}

}  // namespace tarnix::link
