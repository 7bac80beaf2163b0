// The HTTP server's connections as tarnix web watches them beside the HTTP library: each one
// must send a whole request (its head and body) within a time of its opening, or of its
// previous answer (an idle keep-alive connection waits for its next request the same way), else
// it is closed; and when the connections open come near their limit, those that wait for a
// request are closed to make room, idle keep-alive ones first, the oldest first. A connection
// whose request came is busy (its answer is made, or it is a live stream) and is left alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

namespace tarnix::tool::web {

class ConnectionWatch {
 public:
  /// Closes a connection whose request has not come whole `request_time` after it began
  /// waiting for it;
  /// makes room when `room_at` connections are open.
  ConnectionWatch(std::chrono::milliseconds request_time, std::size_t room_at);
  ~ConnectionWatch();  // stops
  ConnectionWatch(const ConnectionWatch &) = delete;
  ConnectionWatch &operator=(const ConnectionWatch &) = delete;

  /// A new connection on socket `fd`, known by `key` until closed(): it waits for its request.
  void opened(const void *key, int fd);
  /// Its request came whole, head and body: busy until answered().
  void request_arrived(const void *key);
  /// Its answer went: it waits, idle, for the next request.
  void answered(const void *key);
  /// It is gone; its socket is not touched again (called before the socket is closed).
  void closed(const void *key);
  /// Ends the watch's thread; the connections are left to the server.
  void stop();

  /// Connections open.
  std::size_t size() const;

 private:
  struct Entry {
    int fd = -1;
    bool waiting = true;  ///< for a request
    bool idle = false;    ///< it was answered before: an idle keep-alive connection
    bool closing = false;
    std::chrono::steady_clock::time_point since;
  };
  void watch();
  /// Ends the connection: the server sees its socket shut and closes it.
  static void close_entry(Entry &entry);
  /// Closes waiting connections other than `newest`; with mutex_ held.
  void make_room(const void *newest);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<const void *, Entry> entries_;
  std::chrono::milliseconds request_time_;
  std::size_t room_at_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnix::tool::web
