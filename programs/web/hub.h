// The live stream's events: each one numbered as it comes, the newest kept for streams that
// connect late or reconnect, and every waiting stream woken when one comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::tool::web {

/// One event of the stream: its number (from 1), its type ("emergency", "state", ...) and its
/// data, one line of JSON.
struct StreamEvent {
  uint64_t id = 0;
  std::string type;
  std::string data;
};

/// The event as Server-Sent Events carry it: "id: 7\nevent: state\ndata: {...}\n\n".
std::string sse_text(const StreamEvent &event);

class EventHub {
 public:
  /// Keeps the newest `kept` events; at most `max_streams` streams at once.
  EventHub(std::size_t kept, std::size_t max_streams);

  /// Numbers an event and wakes every waiting stream.
  void publish(std::string_view type, const nlohmann::ordered_json &data);
  /// The kept events numbered above `after`, oldest first; waits up to `timeout` for one when
  /// there is none. Empty after the timeout and once the hub is closed. A number above the
  /// newest is none of this hub's: it comes from an earlier run of the server (a page that
  /// reconnects after a restart), and is taken as the start of this run, so that every kept
  /// event is given at once.
  std::vector<StreamEvent> wait_after(uint64_t after, std::chrono::milliseconds timeout);
  /// The number of the newest event, 0 before the first.
  uint64_t last_id() const;

  /// Takes a stream's place; false when `max_streams` are open or the hub is closed.
  bool open_stream();
  void close_stream();

  /// Wakes every stream for good: the server stops.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<StreamEvent> kept_;
  std::size_t max_kept_;
  std::size_t max_streams_;
  std::size_t streams_ = 0;
  uint64_t last_id_ = 0;
  bool closed_ = false;
};

}  // namespace tarnix::tool::web
