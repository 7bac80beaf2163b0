// The simulated module's transport: a pseudo-terminal (or an existing terminal) served by one
// thread that feeds the protocol core and writes its lines when their time has come.
//
// The thread sleeps in ppoll until the next timed line or event, a byte from the host, or a
// control call. While nobody has the pseudo-terminal open (the master shows a hangup) it waits
// for the next open through inotify and drops what the module would send. An unplugged link
// closes the master, so the host's end fails; plugged back, it is a new pseudo-terminal, found
// again through the link's symlink.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core.h"
#include "sim.h"

namespace tarnix::sim {
namespace {

using Clock = std::chrono::steady_clock;

/// Without inotify, or serving a terminal of its own, a gone host is looked for this often.
constexpr Nanos kLookAgain = std::chrono::milliseconds(100);
/// Lines the host does not read are dropped beyond this much.
constexpr std::size_t kMaxUnsent = 64 * 1024;
constexpr std::size_t kReadChunk = 512;

std::string system_error(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

bool fail(std::string *error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

/// A line as the trace shows it: a list message's payload as hex digits, other bytes escaped.
std::string printable(std::string_view text) {
  std::string out;
  const bool list = !text.empty() && text[0] == '^';
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (list && k >= 6) {
      out.push_back("0123456789ABCDEF"[c & 0xF]);
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    }
  }
  return out;
}

void print_trace(Nanos at, bool to_module, std::string_view text) {
  const double seconds = std::chrono::duration<double>(at).count();
  std::fprintf(stderr, "%12.6f %s %s\n", seconds, to_module ? "host>  " : "module>",
               printable(text).c_str());
}

bool set_raw(int fd, std::string *error) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail(error, system_error("not a terminal"));
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  t.c_cflag |= CLOCAL | CREAD;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail(error, system_error("cannot set the line"));
  return true;
}

timespec to_timespec(Nanos wait) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(wait);
  return timespec{static_cast<time_t>(s.count()), static_cast<long>((wait - s).count())};
}

}  // namespace

struct Module::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Nanos now() const { return Clock::now() - epoch; }
  bool open_pty(std::string *error);
  bool open_device(std::string *error);
  void serve();
  void wait_for_work(std::optional<Nanos> due);
  void read_host();
  void write_host();
  void host_gone();
  bool point_link(std::string *error);
  void pull_link(Nanos duration);
  void plug_link();
  void wake_up() const;
  void close_all();
  template <typename Call>
  bool control(Call call);

  Options options;
  std::mutex mutex;
  std::optional<Core> core;  // guarded by mutex
  std::string path;          // guarded by mutex once serving: a plugged-back link has a new one
  Clock::time_point epoch;
  int fd = -1;     // the pseudo-terminal's master, or the terminal served
  int wake = -1;   // eventfd: a control call or stop
  int watch = -1;  // inotify on the pseudo-terminal's slave: the host opens it
  bool own_pty = false;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  std::optional<Nanos> unplug_request;  // guarded by mutex
  bool plug_back_request = false;       // guarded by mutex
  std::atomic<bool> link_down{false};
  std::atomic<uint64_t> link_unplugs{0};
  // Serving thread only.
  std::string unsent;
  bool host_here = true;
  bool look_again = false;
  std::optional<Nanos> plug_back_at;
};

bool Module::Impl::open_pty(std::string *error) {
  fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  char name[PATH_MAX] = {};
  if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name))
    return fail(error, system_error("cannot create a pseudo-terminal"));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  {
    std::lock_guard lock(mutex);
    path = name;
  }
  own_pty = true;
  // Raw from the start: whatever opens the slave gets no echo and no translation.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(error, system_error("cannot open " + path));
  const bool raw = set_raw(slave, error);
  ::close(slave);
  if (!raw) return false;
  watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0 && ::inotify_add_watch(watch, name, IN_OPEN) < 0) {
    ::close(watch);
    watch = -1;
  }
  return true;
}

bool Module::Impl::open_device(std::string *error) {
  path = options.device_path;
  fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(error, system_error("cannot open " + path));
  return set_raw(fd, error);
}

/// Points the link's symlink at the terminal served: a new link renamed over the old one, so the
/// name never goes missing in between. Anything at the name but a symlink is left alone.
bool Module::Impl::point_link(std::string *error) {
  const std::string &link = options.link_path;
  if (link.empty()) return true;
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    return fail(error, link + " exists and is not a symlink");
  const std::string fresh = link + ".new";
  ::unlink(fresh.c_str());
  if (::symlink(path.c_str(), fresh.c_str()) == 0 && ::rename(fresh.c_str(), link.c_str()) == 0)
    return true;
  const std::string why = system_error("cannot point " + link + " at " + path);
  ::unlink(fresh.c_str());
  return fail(error, why);
}

/// The far end goes: the link's name first, so that nobody opens whatever terminal takes the
/// freed number, then the master. The module keeps its state; what it sends meanwhile is lost.
void Module::Impl::pull_link(Nanos duration) {
  const Nanos back = now() + duration;
  if (plug_back_at) {
    plug_back_at = std::max(*plug_back_at, back);
    return;
  }
  if (!options.link_path.empty()) ::unlink(options.link_path.c_str());
  for (int *f : {&fd, &watch}) {
    if (*f >= 0) ::close(*f);
    *f = -1;
  }
  host_here = false;
  unsent.clear();
  plug_back_at = back;
  ++link_unplugs;
}

/// A new pseudo-terminal; the host finds it through the link and is waited for as at start.
void Module::Impl::plug_link() {
  std::string error;
  if (!open_pty(&error) || !point_link(&error)) {
    std::fprintf(stderr, "tarnix-modsim: cannot plug the link back: %s\n", error.c_str());
    for (int *f : {&fd, &watch}) {
      if (*f >= 0) ::close(*f);
      *f = -1;
    }
    plug_back_at = now() + kLookAgain;
    return;
  }
  plug_back_at.reset();
  host_here = false;
}

void Module::Impl::wake_up() const {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
}

void Module::Impl::serve() {
  while (!stopping.load()) {
    std::vector<std::string> lines;
    std::optional<Nanos> due;
    std::optional<Nanos> unplug;
    bool plug_back_now = false;
    {
      std::lock_guard lock(mutex);
      const Nanos t = now();
      core->advance(t);
      lines = core->take_lines(t);
      due = core->next_due();
      unplug = std::exchange(unplug_request, std::nullopt);
      plug_back_now = std::exchange(plug_back_request, false);
    }
    if (unplug) pull_link(*unplug);
    if (plug_back_now && plug_back_at) plug_back_at = now();
    if (plug_back_at && now() >= *plug_back_at) plug_link();
    for (std::string &l : lines)
      if (host_here && unsent.size() + l.size() <= kMaxUnsent) unsent += l;
    if (host_here && !unsent.empty()) write_host();
    wait_for_work(due);
  }
}

void Module::Impl::wait_for_work(std::optional<Nanos> due) {
  const bool unplugged = plug_back_at.has_value();
  if (unplugged) due = std::min(due.value_or(*plug_back_at), *plug_back_at);
  pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
  if (unplugged) {
    // Nothing to serve until the link is plugged back.
  } else if (host_here) {
    fds[1] = {fd, static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0};
  } else if (watch >= 0) {
    fds[1] = {watch, POLLIN, 0};
  }
  std::optional<Nanos> wait;
  if (due) wait = std::max(Nanos{0}, *due - now());
  if (!host_here && watch < 0 && !unplugged) wait = std::min(wait.value_or(kLookAgain), kLookAgain);
  timespec ts{};
  if (wait) ts = to_timespec(*wait);
  if (::ppoll(fds, 2, wait ? &ts : nullptr, nullptr) < 0) return;
  if (fds[0].revents != 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
  }
  if (unplugged) return;
  if (!host_here) {
    // An open of the slave, or for a terminal of our own a while gone by: look again.
    char events[sizeof(inotify_event) + NAME_MAX + 1];
    while (watch >= 0 && ::read(watch, events, sizeof events) > 0) {
    }
    if (watch < 0 || fds[1].revents != 0) {
      host_here = true;
      link_down = false;  // an unplugged link is back once the host has opened it again
    }
    return;
  }
  if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_host();
  if (host_here && (fds[1].revents & POLLOUT) != 0) write_host();
}

void Module::Impl::read_host() {
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::lock_guard lock(mutex);
      core->receive(std::string_view(buffer, static_cast<std::size_t>(n)), now());
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    return host_gone();  // end of file, or EIO once nobody has the slave open
  }
}

void Module::Impl::write_host() {
  while (!unsent.empty()) {
    const ssize_t n = ::write(fd, unsent.data(), unsent.size());
    if (n > 0) {
      unsent.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    return host_gone();
  }
}

void Module::Impl::host_gone() {
  host_here = false;
  unsent.clear();
  // What was written after the host closed would greet the next one that opens the line.
  if (own_pty) ::tcflush(fd, TCOFLUSH);
  std::lock_guard lock(mutex);
  core->host_gone(now());
}

void Module::Impl::close_all() {
  for (int *f : {&fd, &wake, &watch}) {
    if (*f >= 0) ::close(*f);
    *f = -1;
  }
}

template <typename Call>
bool Module::Impl::control(Call call) {
  bool done = false;
  {
    std::lock_guard lock(mutex);
    if (!running || !core) return false;
    done = call(*core, now());
  }
  wake_up();
  return done;
}

Module::Module(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Module::~Module() {
  stop();
}

bool Module::start(std::string *error) {
  Impl &m = *impl_;
  if (m.running) return fail(error, "the module already runs");
  if (!Eeprom(m.options.eeprom_path).usable(error)) return false;
  if (!check_node_files(m.options, error)) return false;
  m.epoch = Clock::now();
  m.stopping = false;
  m.host_here = true;
  m.unsent.clear();
  m.unplug_request.reset();
  m.plug_back_request = false;
  m.plug_back_at.reset();
  m.link_down = false;
  Core::Trace trace;
  if (m.options.trace) trace = print_trace;
  {
    std::lock_guard lock(m.mutex);
    m.core.emplace(m.options, trace);
    if (!m.core->notice().empty())
      std::fprintf(stderr, "tarnix-modsim: %s\n", m.core->notice().c_str());
  }
  m.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const bool opened = m.wake >= 0 &&
                      (m.options.device_path.empty() ? m.open_pty(error) : m.open_device(error)) &&
                      m.point_link(error);
  if (!opened) {
    if (m.wake < 0 && error) *error = system_error("eventfd");
    m.close_all();
    return false;
  }
  try {
    m.thread = std::thread([&m] { m.serve(); });
  } catch (const std::system_error &e) {
    m.close_all();
    return fail(error, std::string("cannot start the serving thread: ") + e.what());
  }
  m.running = true;
  return true;
}

void Module::stop() {
  Impl &m = *impl_;
  if (!m.running) return;
  m.running = false;
  m.stopping = true;
  m.wake_up();
  m.thread.join();
  m.close_all();
  m.plug_back_at.reset();
  m.link_down = false;
  struct stat st {};
  const std::string &link = m.options.link_path;
  if (!link.empty() && ::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    ::unlink(link.c_str());
}

std::string Module::device_path() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->path;
}

bool Module::fault(uint8_t node, uint16_t emergency_code) {
  return impl_->control([&](Core &c, Nanos t) { return c.fault(node, emergency_code, t); });
}

bool Module::unplug(uint8_t node) {
  return impl_->control([&](Core &c, Nanos t) { return c.unplug(node, t); });
}

bool Module::plug(uint8_t node) {
  return impl_->control([&](Core &c, Nanos t) { return c.plug(node, t); });
}

bool Module::set_digital_inputs(uint8_t node, uint8_t value) {
  return impl_->control([&](Core &c, Nanos t) { return c.set_digital_inputs(node, value, t); });
}

bool Module::inject(const Fault &fault) {
  Impl &m = *impl_;
  if (fault.kind != FaultKind::kUnplugLink)
    return m.control([&](Core &c, Nanos t) {
      c.inject(fault, t);
      return true;
    });
  if (!m.options.device_path.empty()) return false;
  return m.control([&](Core &, Nanos) {
    m.unplug_request = std::max(m.unplug_request.value_or(Nanos{0}), Nanos(fault.duration));
    m.link_down = true;
    return true;
  });
}

bool Module::end_faults_now() {
  Impl &m = *impl_;
  return m.control([&](Core &c, Nanos t) {
    c.end_faults(t);
    m.plug_back_request = true;
    return true;
  });
}

bool Module::fault_active() const {
  Impl &m = *impl_;
  std::lock_guard lock(m.mutex);
  return m.link_down || (m.core && m.core->fault_active(m.now()));
}

bool Module::caught_up() const {
  Impl &m = *impl_;
  return m.control([](Core &c, Nanos) { return c.owes_nothing(); });
}

FaultCounts Module::fault_counts() const {
  Impl &m = *impl_;
  std::lock_guard lock(m.mutex);
  FaultCounts counts = m.core ? m.core->fault_counts() : FaultCounts{};
  counts.link_unplugs = m.link_unplugs;
  return counts;
}

}  // namespace tarnix::sim
