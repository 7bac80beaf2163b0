#include "connections.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace tarnix::tool::web {
namespace {

/// How often the watch looks for a connection whose request is late.
constexpr std::chrono::milliseconds kLook{100};
/// A connection waiting this long or less is not closed to make room.
constexpr std::chrono::milliseconds kYoung{500};

}  // namespace

ConnectionWatch::ConnectionWatch(std::chrono::milliseconds request_time, std::size_t room_at)
    : request_time_(request_time), room_at_(room_at), thread_([this] { watch(); }) {}

ConnectionWatch::~ConnectionWatch() {
  stop();
}

void ConnectionWatch::opened(const void *key, int fd) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Entry &entry = entries_[key];
  entry.fd = fd;
  entry.since = std::chrono::steady_clock::now();
  if (entries_.size() >= room_at_) make_room(key);
}

void ConnectionWatch::request_arrived(const void *key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(key);
  if (it != entries_.end()) it->second.waiting = false;
}

void ConnectionWatch::answered(const void *key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second.waiting = true;
  it->second.idle = true;
  it->second.since = std::chrono::steady_clock::now();
}

void ConnectionWatch::closed(const void *key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
}

std::size_t ConnectionWatch::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void ConnectionWatch::close_entry(Entry &entry) {
  if (entry.closing) return;
  entry.closing = true;
  ::shutdown(entry.fd, SHUT_RDWR);
}

void ConnectionWatch::make_room(const void *newest) {
  // A quarter of the room below the limit is made free: the idle keep-alive connections go
  // first, then those that have not sent their request yet, the oldest of each first; none that
  // began waiting just now, as its request may be on its way.
  const std::size_t keep = room_at_ - room_at_ / 4;
  const auto young = std::chrono::steady_clock::now() - kYoung;
  std::vector<Entry *> waiting;
  for (auto &[key, entry] : entries_)
    if (entry.waiting && !entry.closing && key != newest && entry.since < young)
      waiting.push_back(&entry);
  std::ranges::stable_sort(waiting, [](const Entry *a, const Entry *b) {
    if (a->idle != b->idle) return a->idle;
    return a->since < b->since;
  });
  std::size_t open = 0;
  for (const auto &[key, entry] : entries_)
    if (!entry.closing) ++open;
  for (Entry *entry : waiting) {
    if (open <= keep) break;
    close_entry(*entry);
    --open;
  }
}

void ConnectionWatch::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    changed_.wait_for(lock, kLook);
    const auto late = std::chrono::steady_clock::now() - request_time_;
    for (auto &[key, entry] : entries_)
      if (entry.waiting && entry.since < late) close_entry(entry);
  }
}

void ConnectionWatch::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarnix::tool::web
