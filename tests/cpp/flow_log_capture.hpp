// Records the log lines of one target, for the flow and framing tests. Only one sink can be
// installed per process, so every test of a binary shares this one and clears it first.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace flow_test {

struct Record {
  emberlink::log::Level level;
  std::string message;
  bool operator==(const Record&) const = default;
};

class CaptureSink final : public emberlink::log::Sink {
 public:
  static CaptureSink& instance() {
    static CaptureSink* sink = [] {
      auto* s = new CaptureSink();  // lives for the process, as the installed sink must
      emberlink::log::install_sink(s);
      emberlink::log::set_max_level(static_cast<std::uint8_t>(emberlink::log::Level::Trace));
      return s;
    }();
    return *sink;
  }

  void capture(std::string_view target) {
    std::lock_guard lock(mutex_);
    target_ = target;
    records_.clear();
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages(emberlink::log::Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Record& r : records_) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  bool enabled(emberlink::log::Level, std::string_view target) const override {
    std::lock_guard lock(mutex_);
    return target == target_;
  }
  void log(emberlink::log::Level level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(message)});
  }
  void flush() override {}

 private:
  mutable std::mutex mutex_;
  std::string target_;
  std::vector<Record> records_;
};

}  // namespace flow_test
