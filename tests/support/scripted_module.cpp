/*
 * Puts static functions in place of the link's platform and clock, all acting on the one live
 * instance. A send records its text and picks an answer, whose lines are filed at once or kept for
 * a later pause; each sleep raises the pause count and files what has fallen due. Time is worked
 * out from the counts of pauses and sends, so nothing here waits. The destructor puts the former
 * platform and clock back.
 */
#include "support/scripted_module.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "link/lifecycle.h"
#include "link/message.h"
#include "link/queues.h"
#include "link/step.h"

namespace tarnix::test {

// The platform takes plain function pointers, which carry no object, so they find the instance
// here. Instances must not nest: the destructor sets this to null and restores no outer one.
ScriptedModule *ScriptedModule::current_ = nullptr;

ScriptedModule::ScriptedModule() {
  static const link::Platform kScripted{open_com,     close_com,       send_cmd,
                                        receive_cmd,  sleep_ms,        sleep_until_ready,
                                        start_thread, received_so_far, line_end_offset};
  current_ = this;
  previous_ = link::install_platform(&kScripted);
  previous_clock_ = link::install_clock(now);
  link::queues().clear_all();
  link::reset_link_state();
  link::reset_step();
}

ScriptedModule::~ScriptedModule() {
  link::install_platform(previous_);
  link::install_clock(previous_clock_);
  link::queues().clear_all();
  link::reset_link_state();
  link::reset_step();
  current_ = nullptr;
}

void ScriptedModule::answer(const std::string &command, std::vector<std::string> lines,
                            uint64_t delay) {
  script_.emplace(command, std::make_pair(std::move(lines), delay));
}

void ScriptedModule::answer_next(std::vector<std::string> lines, uint64_t delay) {
  next_answers_.emplace_back(std::move(lines), delay);
}

void ScriptedModule::answer_next_by(std::function<void()> file) {
  next_filing_ = std::move(file);
}

void ScriptedModule::deliver(const std::string &line) {
  if (line.size() >= link::kLineBuffer) throw std::length_error("a line holds 255 characters");
  uint8_t buffer[link::kLineBuffer] = {};
  std::memcpy(buffer, line.data(), line.size());
  link::scan_line(buffer, link::queues());
}

void ScriptedModule::arrive(const std::string &line) {
  // The extra one stands for the line end: "R07" counts as 4 bytes.
  if (current_ != nullptr) current_->received_ += line.size() + 1;
  file_received(line, current_ != nullptr ? current_->received_ : 0);
}

void ScriptedModule::file_received(const std::string &line, uint64_t end) {
  if (line.size() >= link::kLineBuffer) throw std::length_error("a line holds 255 characters");
  uint8_t buffer[link::kLineBuffer] = {};
  std::memcpy(buffer, line.data(), line.size());
  if (current_ != nullptr) current_->line_end_ = end;
  link::file_line(buffer);
}

uint64_t ScriptedModule::received_so_far() {
  return current_ != nullptr ? current_->received_ : 0;
}

uint64_t ScriptedModule::line_end_offset() {
  return current_ != nullptr ? current_->line_end_ : 0;
}

uint64_t ScriptedModule::now() {
  if (current_ == nullptr) return 0;
  // Three pauses and two sends give 300,000 + 20,000,000 = 20,300,000 ns.
  return current_->pauses_ * kPauseNanos + current_->sent_.size() * kSendNanos;
}

void ScriptedModule::deliver_at_pause(uint64_t pause, std::string line) {
  pending_.push_back({pause, std::move(line)});
}

void ScriptedModule::read_late(uint64_t reaches_host, uint64_t filed, std::string line) {
  pending_.push_back({filed, std::move(line), reaches_host});
  if (reaches_host <= pauses_) reach_host();
}

void ScriptedModule::reach_host() {
  for (Pending &p : pending_) {
    // Zero marks a line that arrive() counts when it is filed, and a nonzero end one that is
    // counted already; either would otherwise be counted twice.
    if (p.reaches_host == 0 || p.end != 0 || p.reaches_host > pauses_) continue;
    received_ += p.line.size() + 1;
    p.end = received_;
  }
}

uint64_t ScriptedModule::pauses_of(uint32_t ms) const {
  const auto found = pauses_by_length_.find(ms);
  return found == pauses_by_length_.end() ? 0 : found->second;
}

int ScriptedModule::open_com(uint32_t, uint8_t, uint8_t, uint8_t) {
  ++current_->opens;
  return current_->open_result;
}

int ScriptedModule::close_com() {
  ++current_->closes;
  return 0;
}

int ScriptedModule::send_cmd(const char *text) {
  ScriptedModule &module = *current_;
  module.sent_.emplace_back(text);
  const int result = module.send_result;
  // The low 16 bits hold the failure. A failed send is recorded in sent_, but uses up no answer.
  if ((static_cast<unsigned>(result) & 0xFFFFu) != 0) return result;
  if (module.next_filing_) {
    const std::function<void()> file = std::move(module.next_filing_);
    // Cleared before the call, so that it serves one send even if it sends something itself.
    module.next_filing_ = nullptr;
    file();
  }
  Answer answer;
  // lower_bound gives the oldest of several entries for the same text, so repeated sends get their
  // answers in the order they were scripted.
  const auto entry = module.script_.lower_bound(text);
  if (entry != module.script_.end() && entry->first == text) {
    answer = entry->second;
    module.script_.erase(entry);
  } else if (!module.next_answers_.empty()) {
    answer = module.next_answers_.front();
    module.next_answers_.pop_front();
  } else {
    return result;
  }
  const auto &[lines, delay] = answer;
  for (const std::string &line : lines) {
    if (delay == 0) {
      arrive(line);
    } else {
      // With a delay of 2, a send made after pause 3 is answered at pause 5.
      module.pending_.push_back({module.pauses_ + delay, line});
    }
  }
  return result;
}

int ScriptedModule::receive_cmd(char *, uint32_t) {
  return 1;
}

void ScriptedModule::sleep_ms(uint32_t ms) {
  ScriptedModule &module = *current_;
  ++module.pauses_;
  ++module.pauses_by_length_[ms];
  module.reach_host();
  // Lines due by now are filed in the order they were scheduled.
  auto due = std::stable_partition(module.pending_.begin(), module.pending_.end(),
                                   [&](const Pending &p) { return p.pause > module.pauses_; });
  std::vector<Pending> due_now(due, module.pending_.end());
  module.pending_.erase(due, module.pending_.end());
  for (const Pending &p : due_now) {
    // A line with an end was counted when it reached the host, so arrive() must not count it
    // again.
    if (p.end != 0)
      file_received(p.line, p.end);
    else
      arrive(p.line);
  }
}

// The condition is not consulted, so the number of pauses depends on the caller alone.
void ScriptedModule::sleep_until_ready(uint32_t ms, bool (*)()) {
  sleep_ms(ms);
}

// No thread runs: lines are filed on the caller's own thread, during sends and sleeps.
int ScriptedModule::start_thread(void *(*)(void *)) {
  ++current_->thread_starts;
  return current_->thread_result;
}

}  // namespace tarnix::test
