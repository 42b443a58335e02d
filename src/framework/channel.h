#pragma once
// Page channels: an ordered stream of JSON messages from native code to one page.
//
// The page makes the channel and passes its reference text as a command argument; the
// framework turns it into a Channel bound to that page's document. Each send is delivered
// as {index, message} with indexes 0, 1, 2...; when the last copy of the channel is gone,
// an end marker {index, end} follows. Once the document that made the channel has gone
// (window destroyed, another document loaded), sends fail and nothing reaches a page.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvo_desktop::framework {

// The failure a command gives when a send to the page's channel fails.
inline constexpr std::string_view kChannelGoneText = "The page is no longer there";

// Where a channel's deliveries go. The webview implementation queues them for the page;
// tests implement it to observe what a page would receive. Called from any thread.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Deliver one message (compact JSON text) with its index. False when the page is gone.
  virtual bool deliver(std::uint32_t channel_id, std::uint64_t index, std::string message_json) = 0;
  // The channel ended after `index` messages.
  virtual void end(std::uint32_t channel_id, std::uint64_t index) = 0;
  // True while the document that made the channel is still there.
  virtual bool alive() const = 0;
  // Messages of this channel delivered but not yet taken by the page.
  virtual std::size_t backlog(std::uint32_t /*channel_id*/) const { return 0; }
};

// The text a page passes for a channel: this prefix and the channel's callback id.
inline constexpr std::string_view kChannelReferencePrefix = "__ORVO_CHANNEL__:";
// The callback id of a channel reference text; nullopt when the text is not one.
std::optional<std::uint32_t> channel_reference_id(std::string_view reference);

class Channel {
 public:
  Channel(std::shared_ptr<ChannelSink> sink, std::uint32_t id);
  Channel(const Channel&) = default;
  Channel& operator=(const Channel&) = default;
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;
  ~Channel() = default;

  std::uint32_t id() const { return state_->id; }
  // Sends one JSON value; false once the page is gone.
  bool send(const nlohmann::json& message) const;
  // Sends a text that already is one JSON value.
  bool send_json_text(std::string json_text) const;
  bool alive() const { return state_->sink->alive(); }
  // Messages sent that the page has not taken yet.
  std::size_t backlog() const { return state_->sink->backlog(state_->id); }
  // Two Channel objects are the same channel when they share their stream.
  bool same_as(const Channel& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::shared_ptr<ChannelSink> sink;
    std::uint32_t id;
    std::atomic<std::uint64_t> next{0};
    ~State();
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvo_desktop::framework
