// Serial port on POSIX termios: raw settings, the module's line framing (link/framing.h), and
// reopening a device that went away.
//
// Locking: send and receive hold the port's lock shared, open, close and reopen hold it
// exclusive, so the descriptor is never closed or replaced while another thread uses it. An
// exclusive holder first counts itself in `exclusive_wanted` and writes the port's eventfd, so a
// receive waiting in poll() wakes at once and steps aside; the eventfd is made once and kept.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/framing.h"
#include "link/serial.h"

namespace tarnix::link {
namespace {

constexpr std::size_t kReadChunk = 512;
constexpr std::size_t kPathMax = PATH_MAX;

constexpr int64_t kNsPerMs = 1'000'000;
/// A device that went away is tried again at most this often.
constexpr int64_t kReopenIntervalNs = 100 * kNsPerMs;
/// How long a send waits in all for room in the output queue.
constexpr int64_t kSendBoundNs = 1000 * kNsPerMs;
/// A send waiting for room looks this often whether a close or reopen waits for the port.
constexpr int64_t kSendSliceNs = 10 * kNsPerMs;

struct BitRate {
  uint32_t rate;
  speed_t speed;
};
constexpr BitRate kBitRates[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

/// Line settings as termios flags, kept for reopening.
struct Settings {
  speed_t speed;
  tcflag_t size;
  tcflag_t parity;
  tcflag_t stop;
};

#ifdef PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
/// Readers queue behind a waiting writer, so a close is never starved by send and receive.
#define TARNIX_RWLOCK_INITIALIZER PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
#else
#define TARNIX_RWLOCK_INITIALIZER PTHREAD_RWLOCK_INITIALIZER
#endif

struct Port {
  pthread_rwlock_t lock = TARNIX_RWLOCK_INITIALIZER;
  /// One command on the wire at a time.
  pthread_mutex_t send_mutex = PTHREAD_MUTEX_INITIALIZER;
  /// One receiver at a time; it alone moves the framing under the shared lock.
  pthread_mutex_t receive_mutex = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int> wake{-1};
  std::atomic<int> exclusive_wanted{0};
  // Written under the exclusive lock, read under the shared one.
  int fd = -1;
  /// Opened by Open_Com and not closed by Close_Com: a lost device is reopened.
  bool wanted = false;
  /// Counts descriptors opened, so a failure is charged to the descriptor that had it.
  uint32_t instance = 0;
  int64_t next_attempt_ns = 0;
  Settings settings{};
  char path[kPathMax] = {};
  // Bytes read and not framed yet, and the line under assembly.
  uint8_t in[kReadChunk] = {};
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  LineFramer framer{};
  /// Bytes read from the descriptor in use (reset when one is opened), and where the line
  /// delivered last ended, as a place in all the bytes received (stream_place).
  std::atomic<uint64_t> bytes_read{0};
  std::atomic<uint64_t> line_end{0};
};

constinit Port g_port{};

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

/// Milliseconds left until the deadline for poll(), rounded up so a wait never ends early.
int ms_until(int64_t deadline_ns) {
  const int64_t left = deadline_ns - now_ns();
  if (left <= 0) return 0;
  const int64_t ms = (left + kNsPerMs - 1) / kNsPerMs;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

/// Makes the port's eventfd on first use; it is kept for the life of the process.
void ensure_wake(Port &p) {
  int fd = p.wake.load(std::memory_order_acquire);
  if (fd >= 0) return;
  const int created = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (created < 0) return;
  if (!p.wake.compare_exchange_strong(fd, created, std::memory_order_acq_rel)) close(created);
}

void wake(Port &p) {
  const int fd = p.wake.load(std::memory_order_acquire);
  if (fd >= 0) eventfd_write(fd, 1);
}

void drain_wake(Port &p) {
  const int fd = p.wake.load(std::memory_order_acquire);
  eventfd_t count = 0;
  if (fd >= 0) eventfd_read(fd, &count);
}

/// Sleeps until the eventfd is written or the time comes (a plain sleep without an eventfd).
void wait_wake(Port &p, int64_t until_ns) {
  pollfd waker{p.wake.load(std::memory_order_acquire), POLLIN, 0};
  poll(&waker, 1, ms_until(until_ns));
}

class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~MutexHold() { pthread_mutex_unlock(&mutex_); }
  MutexHold(const MutexHold &) = delete;
  MutexHold &operator=(const MutexHold &) = delete;

 private:
  pthread_mutex_t &mutex_;
};

class SharedHold {
 public:
  explicit SharedHold(Port &p) : p_(p) { pthread_rwlock_rdlock(&p_.lock); }
  ~SharedHold() { release(); }
  SharedHold(const SharedHold &) = delete;
  SharedHold &operator=(const SharedHold &) = delete;

  void release() {
    if (held_) pthread_rwlock_unlock(&p_.lock);
    held_ = false;
  }

 private:
  Port &p_;
  bool held_ = true;
};

/// Counts itself in and wakes the port's receive before waiting for the lock. A receive that
/// emptied the eventfd before that wake-up looks at the port after the count went up, and steps
/// aside; one that emptied it after finds the wake-up in its poll().
class ExclusiveHold {
 public:
  explicit ExclusiveHold(Port &p) : p_(p) {
    p_.exclusive_wanted.fetch_add(1);
    wake(p_);
    pthread_rwlock_wrlock(&p_.lock);
  }
  ~ExclusiveHold() {
    pthread_rwlock_unlock(&p_.lock);
    p_.exclusive_wanted.fetch_sub(1);
  }
  ExclusiveHold(const ExclusiveHold &) = delete;
  ExclusiveHold &operator=(const ExclusiveHold &) = delete;

 private:
  Port &p_;
};

bool make_settings(uint32_t bit_rate, uint8_t data_bits, uint8_t parity, uint8_t stop_bits,
                   Settings &out) {
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  constexpr tcflag_t kParities[] = {0, PARENB | PARODD, PARENB};
  const BitRate *found = nullptr;
  for (const BitRate &entry : kBitRates) {
    if (entry.rate == bit_rate) found = &entry;
  }
  if (found == nullptr || data_bits < 5 || data_bits > 8 || parity > 2) return false;
  if (stop_bits != 1 && stop_bits != 2) return false;
  out = {found->speed, kSizes[data_bits - 5], kParities[parity],
         stop_bits == 2 ? static_cast<tcflag_t>(CSTOPB) : tcflag_t{0}};
  return true;
}

/// TARNIX_COM0 names the device, else /dev/ttyS0; an empty name names none.
bool device_path(char (&path)[kPathMax]) {
  const char *named = std::getenv("TARNIX_COM0");
  const int n = std::snprintf(path, kPathMax, "%s", named != nullptr ? named : "/dev/ttyS0");
  return n > 0 && static_cast<std::size_t>(n) < kPathMax;
}

bool apply_settings(int fd, const Settings &s) {
  // Another opener gets EBUSY; where the system lacks it the port still works.
  ioctl(fd, TIOCEXCL);
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= s.size | s.parity | s.stop | CREAD | CLOCAL;
  // VMIN 0 would make read() return 0 on an empty queue, which reads as a hangup.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, s.speed) != 0 || cfsetospeed(&tio, s.speed) != 0) return false;
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

/// The open descriptor, or -1 when the device is missing, busy, no terminal or refuses.
int open_device(const char *path, const Settings &s) {
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (isatty(fd) == 0 || !apply_settings(fd, s)) {
    close(fd);
    return -1;
  }
  return fd;
}

void reset_receive(Port &p) {
  p.in_pos = 0;
  p.in_len = 0;
  p.framer.reset();
}

/// Closes the descriptor, if any, and drops what was read of an unfinished line. Exclusive use
/// is handed back first: a pseudo-terminal keeps it after the last close while its master lives.
void drop_device(Port &p) {
  if (p.fd >= 0) {
    ioctl(p.fd, TIOCNXCL);
    close(p.fd);
  }
  p.fd = -1;
  reset_receive(p);
}

/// A device that failed is closed and becomes due for a reopen after the interval.
void lose_device(Port &p, uint32_t instance) {
  const ExclusiveHold hold(p);
  if (p.fd < 0 || p.instance != instance) return;
  drop_device(p);
  p.next_attempt_ns = now_ns() + kReopenIntervalNs;
}

void try_reopen(Port &p) {
  const ExclusiveHold hold(p);
  if (!p.wanted || p.fd >= 0 || now_ns() < p.next_attempt_ns) return;
  const int fd = open_device(p.path, p.settings);
  if (fd < 0) {
    p.next_attempt_ns = now_ns() + kReopenIntervalNs;
    return;
  }
  p.fd = fd;
  ++p.instance;
  p.bytes_read.store(0);
}

bool reopen_due(Port &p) {
  const SharedHold hold(p);
  return p.wanted && p.fd < 0 && now_ns() >= p.next_attempt_ns;
}

/// A place in all the bytes received since load: the descriptor's count above the bytes it has
/// given, so that a place on a later descriptor lies past any on an earlier one, whatever was
/// left unread when that one closed.
uint64_t stream_place(const Port &p, uint64_t bytes) {
  constexpr unsigned kBytesBits = 40;
  return (static_cast<uint64_t>(p.instance) << kBytesBits) | bytes;
}

/// Frames the bytes read so far; on a line end, hands the line out and keeps the rest.
bool take_line(Port &p, char *buffer) {
  const Framed framed = p.framer.take(p.in + p.in_pos, p.in_len - p.in_pos, buffer);
  p.in_pos += framed.taken;
  if (framed.line_length == 0) return false;
  p.line_end.store(
      stream_place(p, p.bytes_read.load(std::memory_order_relaxed) - (p.in_len - p.in_pos)),
      std::memory_order_relaxed);
  return true;
}

enum class Read { kData, kNothing, kLost };

/// Waits for input or a wake-up until the deadline, then reads what came.
Read read_some(Port &p, int64_t deadline_ns) {
  pollfd fds[2] = {{p.fd, POLLIN, 0}, {p.wake.load(std::memory_order_acquire), POLLIN, 0}};
  if (poll(fds, 2, ms_until(deadline_ns)) <= 0) return Read::kNothing;
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return Read::kNothing;
  // After a hangup, read() gives what is left, then 0 or EIO.
  const ssize_t n = read(p.fd, p.in, sizeof p.in);
  if (n > 0) {
    p.in_pos = 0;
    p.in_len = static_cast<std::size_t>(n);
    p.bytes_read.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    return Read::kData;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Read::kNothing;
  return Read::kLost;
}

/// What one look at the port under the shared lock came to.
struct Turn {
  enum Kind { kLine, kFailed, kAgain, kStepAside, kWait, kReopen } kind;
  int64_t until_ns;
};

Turn receive_turn(Port &p, char *buffer, int64_t deadline_ns) {
  SharedHold hold(p);
  if (p.exclusive_wanted.load() > 0) return {Turn::kStepAside, 0};
  if (p.fd < 0) {
    if (!p.wanted) return {Turn::kWait, deadline_ns};
    if (now_ns() >= p.next_attempt_ns) return {Turn::kReopen, 0};
    return {Turn::kWait, p.next_attempt_ns < deadline_ns ? p.next_attempt_ns : deadline_ns};
  }
  if (take_line(p, buffer)) return {Turn::kLine, 0};
  const Read got = read_some(p, deadline_ns);
  if (got == Read::kLost) {
    const uint32_t instance = p.instance;
    hold.release();
    lose_device(p, instance);
    return {Turn::kFailed, 0};
  }
  return {got == Read::kData && take_line(p, buffer) ? Turn::kLine : Turn::kAgain, 0};
}

/// The eventfd is emptied before each look, so a wake-up written after it is kept for the wait.
int receive_line(Port &p, char *buffer, int64_t deadline_ns) {
  for (;;) {
    drain_wake(p);
    const Turn turn = receive_turn(p, buffer, deadline_ns);
    switch (turn.kind) {
      case Turn::kLine:
        return 0;
      case Turn::kFailed:
        return 1;
      case Turn::kStepAside:
        sched_yield();
        break;
      case Turn::kWait:
        wait_wake(p, turn.until_ns);
        break;
      case Turn::kReopen:
        try_reopen(p);
        break;
      case Turn::kAgain:
        break;
    }
    if (now_ns() >= deadline_ns) return 1;
  }
}

enum class Write { kDone, kFailed, kLost };

/// Moves the vector past n bytes written; first becomes 2 when all is written.
void advance(iovec (&iov)[2], std::size_t &first, std::size_t n) {
  for (; first < 2; ++first) {
    if (n < iov[first].iov_len) {
      iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + n;
      iov[first].iov_len -= n;
      return;
    }
    n -= iov[first].iov_len;
  }
}

/// Waits for room in the output queue in short steps, giving up at the bound or when the port
/// is wanted exclusively (a close or reopen is waiting).
bool await_room(const Port &p, int64_t deadline_ns) {
  const int64_t now = now_ns();
  if (now >= deadline_ns || p.exclusive_wanted.load() > 0) return false;
  pollfd out{p.fd, POLLOUT, 0};
  poll(&out, 1, ms_until(now + kSendSliceNs < deadline_ns ? now + kSendSliceNs : deadline_ns));
  return true;
}

Write write_command(const Port &p, const char *text) {
  char cr = '\r';
  // writev() only reads through iov_base.
  iovec iov[2] = {{const_cast<char *>(text), std::strlen(text)}, {&cr, 1}};
  const int64_t deadline_ns = now_ns() + kSendBoundNs;
  std::size_t first = 0;
  while (first < 2) {
    const ssize_t n = writev(p.fd, iov + first, static_cast<int>(2 - first));
    if (n >= 0) {
      advance(iov, first, static_cast<std::size_t>(n));
    } else if (errno == EAGAIN) {
      if (!await_room(p, deadline_ns)) return Write::kFailed;
    } else if (errno != EINTR) {
      return Write::kLost;
    }
  }
  return Write::kDone;
}

}  // namespace

int Open_Com(uint32_t bit_rate, uint8_t data_bits, uint8_t parity, uint8_t stop_bits) {
  Settings settings{};
  char path[kPathMax];
  if (!make_settings(bit_rate, data_bits, parity, stop_bits, settings)) return 1;
  if (!device_path(path)) return 1;
  Port &p = g_port;
  ensure_wake(p);
  const ExclusiveHold hold(p);
  drop_device(p);
  p.wanted = false;
  const int fd = open_device(path, settings);
  if (fd < 0) return 1;
  p.fd = fd;
  p.wanted = true;
  ++p.instance;
  p.bytes_read.store(0);
  p.settings = settings;
  std::memcpy(p.path, path, sizeof path);
  return 0;
}

int Close_Com() {
  Port &p = g_port;
  const ExclusiveHold hold(p);
  drop_device(p);
  p.wanted = false;
  return 0;
}

int Send_Cmd(const char *text) {
  if (text == nullptr) return 1;
  Port &p = g_port;
  const MutexHold one_command(p.send_mutex);
  if (reopen_due(p)) try_reopen(p);
  SharedHold hold(p);
  if (p.fd < 0) return 1;
  const Write written = write_command(p, text);
  if (written == Write::kLost) {
    const uint32_t instance = p.instance;
    hold.release();
    lose_device(p, instance);
  }
  return written == Write::kDone ? 0 : 1;
}

uint64_t received_so_far() {
  Port &p = g_port;
  // Read before the driver's count: bytes the receive thread takes in between are then counted
  // in neither, never in both.
  const SharedHold hold(p);
  const uint64_t read_already = p.bytes_read.load(std::memory_order_acquire);
  int waiting = 0;
  if (p.fd < 0 || ioctl(p.fd, FIONREAD, &waiting) != 0 || waiting < 0)
    return stream_place(p, read_already);
  return stream_place(p, read_already + static_cast<uint64_t>(waiting));
}

uint64_t line_end_offset() {
  return g_port.line_end.load(std::memory_order_relaxed);
}

int Receive_Cmd(char *buffer, uint32_t timeout_ms) {
  if (buffer == nullptr) return 1;
  Port &p = g_port;
  const int64_t deadline_ns = now_ns() + static_cast<int64_t>(timeout_ms) * kNsPerMs;
  if (pthread_mutex_trylock(&p.receive_mutex) != 0) return 1;
  ensure_wake(p);
  const int result = receive_line(p, buffer, deadline_ns);
  pthread_mutex_unlock(&p.receive_mutex);
  return result;
}

}  // namespace tarnix::link
