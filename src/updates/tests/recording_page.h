/*
 * Keeps the messages sent over a channel in memory, so a test can read them back in order of
 * arrival. Delivery, reading and the switch to a gone page share one mutex, so sends may come from
 * another thread.
 */
#pragma once
// A page channel that records what the page would receive.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/channel.h"

namespace orvo_desktop::updates::testing {

class RecordingPage : public framework::ChannelSink {
 public:
  bool deliver(std::uint32_t, std::uint64_t, std::string message_json) override {
    std::lock_guard lock(mutex_);
    if (!alive_) return false;
    messages_.push_back(std::move(message_json));
    return true;
  }
  void end(std::uint32_t, std::uint64_t) override {}
  bool alive() const override {
    std::lock_guard lock(mutex_);
    return alive_;
  }
  // Nothing sets the page alive again: later deliveries return false and are not recorded.
  void gone() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  bool alive_ = true;
  std::vector<std::string> messages_;
};

inline std::pair<std::shared_ptr<RecordingPage>, framework::Channel> recording_channel() {
  auto page = std::make_shared<RecordingPage>();
  return {page, framework::Channel(page, 1)};
}

}  // namespace orvo_desktop::updates::testing
