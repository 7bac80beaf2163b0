#include "hub.h"

namespace tarnix::tool::web {

std::string sse_text(const StreamEvent &event) {
  return "id: " + std::to_string(event.id) + "\nevent: " + event.type + "\ndata: " + event.data +
         "\n\n";
}

EventHub::EventHub(std::size_t kept, std::size_t max_streams)
    : max_kept_(kept), max_streams_(max_streams) {}

void EventHub::publish(std::string_view type, const nlohmann::ordered_json &data) {
  // Text that is not UTF-8 (a device name, say) is replaced, never thrown at the publisher.
  std::string line = data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back({++last_id_, std::string(type), std::move(line)});
    if (kept_.size() > max_kept_) kept_.pop_front();
  }
  changed_.notify_all();
}

std::vector<StreamEvent> EventHub::wait_after(uint64_t after, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Read as the start of this run whenever it is asked, so that a stream whose cursor stays on
  // such a number while nothing comes misses nothing that comes between two waits.
  if (after > last_id_) after = 0;
  changed_.wait_for(lock, timeout, [&] { return closed_ || last_id_ > after; });
  std::vector<StreamEvent> events;
  if (closed_) return events;
  for (const StreamEvent &event : kept_)
    if (event.id > after) events.push_back(event);
  return events;
}

uint64_t EventHub::last_id() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return last_id_;
}

bool EventHub::open_stream() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || streams_ >= max_streams_) return false;
  ++streams_;
  return true;
}

void EventHub::close_stream() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (streams_ > 0) --streams_;
}

void EventHub::close() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool EventHub::closed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace tarnix::tool::web
