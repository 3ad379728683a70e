// The controller's side of the wire: answers with faults applied, delayed output, the summary.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "emulator/controller.hpp"

namespace emberlink::emulator {
namespace {

// The counter in stats_ keeps rising past this limit; only the texts stop being stored. After 25
// violations the summary says 25 and lists the first 20.
constexpr std::size_t kViolationsKept = 20;

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Bytes, not text: a realtime command or a stray byte stays one code point (Latin-1).
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

void Controller::emit(std::string text) {
  if (silent_ || text.empty()) return;
  // Text never overtakes what is already queued. If a slowed answer is due at 1500 ns, a message
  // emitted at 1100 ns is released at 1500 ns too, behind it.
  const std::int64_t release = std::max(now_ns_, last_release_ns_);
  last_release_ns_ = release;
  out_.push_back({release, std::move(text)});
}

// Settles one line in a fixed order: free its bytes, let matching faults alter or drop the answer,
// count it, queue it, then run the faults that come after an answer. Bookkeeping and
// after_answer() happen even when nothing is sent, so a dropped answer still frees its bytes here
// while the host goes on waiting.
void Controller::answer(long line, int code) {
  std::string text = code == status::ok ? "ok" : "error:" + std::to_string(code);
  inflight_ = std::max(0L, inflight_ - pending_line_bytes_);
  // Cleared so that a further answer cannot subtract the same line's bytes twice.
  pending_line_bytes_ = 0;
  over_buffer_ = inflight_ > static_cast<long>(config_.rx_buffer_size);
  bool dropped = false;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->line != line) {
      ++it;
      continue;
    }
    // Kinds that do not alter the answer itself stay in the list for after_answer(). Several
    // faults on one line apply in list order, so a later ErrorAnswer replaces text an earlier
    // NulOk has changed.
    bool fired = true;
    switch (it->kind) {
      case Fault::Kind::DropAnswer: dropped = true; break;
      case Fault::Kind::ErrorAnswer: text = "error:" + std::to_string(it->code); break;
      case Fault::Kind::NulOk: text.insert(1, 1, '\0'); break;
      default: fired = false; break;
    }
    if (fired) {
      ++stats_.faults_fired;
      it = faults_.erase(it);
    } else {
      ++it;
    }
  }
  // Counted by the result code passed in, not by the text a fault has put in its place: an "ok"
  // turned into "error:N" still counts as an ok.
  if (code == status::ok) ++stats_.oks;
  else ++stats_.errors;
  if (!dropped && !silent_) {
    // A slow controller holds this answer, and so everything after it, back.
    const std::int64_t delay = static_cast<std::int64_t>(slow_ms_ * 1e6);
    // The delay runs from now and does not add up: two answers given at 1000 ns with a 500 ns
    // delay both leave at 1500 ns, in order.
    const std::int64_t release = std::max(now_ns_ + delay, last_release_ns_);
    last_release_ns_ = release;
    out_.push_back({release, text + "\r\n"});
  }
  after_answer(line);
}

void Controller::after_answer(long line) {
  // The due faults are taken out of the list before any of them runs. soft_reset() can call
  // answer() for the line it cut short, which walks and erases from faults_ again; an iterator
  // held here would not survive that, and a fault still listed could fire twice.
  std::vector<Fault> due;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->line == line) {
      due.push_back(*it);
      it = faults_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& f : due) {
    ++stats_.faults_fired;
    switch (f.kind) {
      case Fault::Kind::Garbage: emit(f.bytes); break;
      case Fault::Kind::StrayOk: emit("ok\r\n"); break;
      case Fault::Kind::Silent: silent_ = true; break;
      case Fault::Kind::DropLink: link_drop_ = true; break;
      case Fault::Kind::Reset: soft_reset(true); break;
      case Fault::Kind::Alarm: alarm_in_motion(f.code); break;
      default: break;
    }
  }
}

void Controller::add_fault(const Fault& fault) {
  std::unique_lock lock(mutex_);
  if (fault.kind == Fault::Kind::Slow) {
    slow_ms_ = fault.ms;
  } else if (fault.line == 0) {
    ++stats_.faults_fired;
    switch (fault.kind) {
      case Fault::Kind::Garbage: emit(fault.bytes.empty() ? default_garbage() : fault.bytes); break;
      case Fault::Kind::StrayOk: emit("ok\r\n"); break;
      case Fault::Kind::DropLink: link_drop_ = true; break;
      case Fault::Kind::Reset: soft_reset(true); break;
      case Fault::Kind::Silent: silent_ = true; break;
      case Fault::Kind::Alarm: alarm_in_motion(fault.code); break;
      default: --stats_.faults_fired; break;
    }
  } else {
    faults_.push_back(fault);
  }
  flush_output(lock);
}

// Output already queued keeps its release time, and later text still waits behind it. A link drop
// that has been raised but not yet taken also stays.
void Controller::clear_faults() {
  std::unique_lock lock(mutex_);
  faults_.clear();
  silent_ = false;
  slow_ms_ = 0;
  flush_output(lock);
}

bool Controller::take_link_drop() {
  std::lock_guard lock(mutex_);
  return std::exchange(link_drop_, false);
}

void Controller::violation(std::string what) {
  ++stats_.protocol_violations;
  if (stats_.violations.size() < kViolationsKept) stats_.violations.push_back(std::move(what));
}

// Moves the due text out and hands it to the callback with mutex_ released, so the callback may
// call getters such as state() without deadlock. The lock may come back unlocked, so callers must
// not touch shared state afterwards.
void Controller::flush_output(std::unique_lock<std::mutex>& lock) {
  // Looking at the front is enough, because emit() and answer() never queue a release time earlier
  // than the last one.
  while (!out_.empty() && out_.front().release_ns <= now_ns_) {
    ready_ += out_.front().text;
    out_.pop_front();
  }
  if (ready_.empty()) return;
  std::string text = std::move(ready_);
  ready_.clear();
  // Taken before mutex_ is let go. In the other order a second thread could collect newer text and
  // deliver it first.
  std::lock_guard delivery(delivery_mutex_);
  lock.unlock();
  if (output_) output_(text);
}

// The oldest entry makes room, so a host that never collects them finds the latest ones;
// violations, by contrast, keep the first.
void Controller::record_received(std::string entry) {
  if (received_.size() >= kReceivedKept) received_.pop_front();
  received_.push_back(std::move(entry));
}

std::vector<std::string> Controller::take_received() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(std::make_move_iterator(received_.begin()), std::make_move_iterator(received_.end()));
  received_.clear();
  return out;
}

std::string Controller::take_received_json() {
  const auto entries = take_received();
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + json_string(entries[i]);
  return out + "]";
}

long Controller::lines_received() const {
  std::lock_guard lock(mutex_);
  return stats_.lines_received;
}

Summary Controller::summary() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::string Controller::summary_json() const {
  const Summary s = summary();
  std::string out = "{";
  auto field = [&](const char* name, long v) { out += std::string("\"") + name + "\":" + std::to_string(v) + ","; };
  field("lines_received", s.lines_received);
  field("bytes_received", s.bytes_received);
  field("realtime_bytes", s.realtime_bytes);
  field("oks", s.oks);
  field("errors", s.errors);
  field("alarms", s.alarms);
  field("overflows", s.overflows);
  field("overflow_events", s.overflow_events);
  field("bytes_lost_in_reset", s.bytes_lost_in_reset);
  field("max_bytes_in_flight", s.max_bytes_in_flight);
  field("resets", s.resets);
  field("faults_fired", s.faults_fired);
  field("protocol_violations", s.protocol_violations);
  // Each field() leaves a trailing comma, which is valid only because this array always follows.
  out += "\"violations\":[";
  for (std::size_t i = 0; i < s.violations.size(); ++i) out += (i ? "," : "") + json_string(s.violations[i]);
  return out + "]}";
}

MachineState Controller::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Vec3 Controller::machine_position() const {
  std::lock_guard lock(mutex_);
  return motion_.position();
}

std::size_t Controller::rx_free() const {
  std::lock_guard lock(mutex_);
  return rx_capacity() - rx_.size();
}

// inflight_ falls when a line is answered, not when it leaves rx_. The floor at zero in answer()
// keeps this cast from wrapping to a huge value.
std::size_t Controller::bytes_unanswered() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(inflight_);
}

std::size_t Controller::planner_free() const {
  std::lock_guard lock(mutex_);
  return planner_blocks() - motion_.queued();
}

}  // namespace emberlink::emulator
