#include "connections.h"

namespace tarnix::tool::web {
namespace {

thread_local bool refusing_connection = false;

}  // namespace

ConnectionPool::ConnectionPool(std::size_t limit, std::size_t refusers) : limit_(limit) {
  for (std::size_t k = 0; k < limit; ++k)
    serving_.threads.emplace_back([this] { work(serving_, false); });
  for (std::size_t k = 0; k < refusers; ++k)
    refused_.threads.emplace_back([this] { work(refused_, true); });
}

ConnectionPool::~ConnectionPool() {
  shutdown();
}

void ConnectionPool::enqueue(std::function<void()> connection) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (in_flight_ < limit_) {
      ++in_flight_;
      serving_.jobs.push_back(std::move(connection));
    } else {
      refused_.jobs.push_back(std::move(connection));
    }
  }
  ready_.notify_all();
}

void ConnectionPool::work(Queue &queue, bool refuse) {
  refusing_connection = refuse;
  for (;;) {
    std::function<void()> connection;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue.jobs.empty(); });
      if (queue.jobs.empty()) return;  // stopping, and nothing left to serve
      connection = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    connection();
    if (!refuse) {
      const std::lock_guard<std::mutex> lock(mutex_);
      --in_flight_;
    }
  }
}

void ConnectionPool::shutdown() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  ready_.notify_all();
  for (Queue *queue : {&serving_, &refused_})
    for (std::thread &thread : queue->threads)
      thread.join();
}

bool ConnectionPool::refusing() {
  return refusing_connection;
}

}  // namespace tarnix::tool::web
