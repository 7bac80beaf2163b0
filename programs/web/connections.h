// The HTTP server's connections, bounded: each connection the server takes is served by a
// thread of its own, up to a limit; a connection past the limit is handed to a few threads that
// answer its request with 503 and close it, so that the server keeps serving those it has.
#pragma once

#include "http.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnix::tool::web {

class ConnectionPool final : public httplib::TaskQueue {
 public:
  /// `limit` connections served at once, `refusers` threads for the connections past it.
  ConnectionPool(std::size_t limit, std::size_t refusers);
  ~ConnectionPool() override;
  ConnectionPool(const ConnectionPool &) = delete;
  ConnectionPool &operator=(const ConnectionPool &) = delete;

  /// One connection: served when fewer than `limit` are, else refused.
  void enqueue(std::function<void()> connection) override;
  /// Serves what was taken, then ends the threads.
  void shutdown() override;

  /// True on a thread that is refusing the connection it serves: its requests get 503.
  static bool refusing();

 private:
  struct Queue {
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
  };
  void work(Queue &queue, bool refuse);

  std::mutex mutex_;
  std::condition_variable ready_;
  Queue serving_;
  Queue refused_;
  std::size_t limit_;
  std::size_t in_flight_ = 0;  ///< connections taken for serving and not finished
  bool stopping_ = false;
};

}  // namespace tarnix::tool::web
