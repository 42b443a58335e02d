/*
 * Turns a page's reference text into a channel id and numbers outgoing messages; copies of a
 * Channel share one State and so draw from one index sequence.
 */
#include "framework/channel.h"

namespace orvo_desktop::framework {

std::optional<std::uint32_t> channel_reference_id(std::string_view ref) {
  if (!ref.starts_with(kChannelReferencePrefix)) return std::nullopt;
  ref.remove_prefix(kChannelReferencePrefix.size());
  // Nine digits at most, so the largest id, 999999999, fits 32 bits without overflow.
  if (ref.empty() || ref.size() > 9) return std::nullopt;
  std::uint32_t id = 0;
  for (char c : ref) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return id;
}

Channel::Channel(std::shared_ptr<ChannelSink> sink, std::uint32_t id)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->id = id;
}

Channel::State::~State() {
  // Runs when the last copy goes; after three numbered sends, next is 3, which the end marker
  // carries.
  if (sink) sink->end(id, next.load());
}

bool Channel::send(const nlohmann::json& message) const {
  // Invalid UTF-8 is replaced here, where the default handler would throw.
  return send_json_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Channel::send_json_text(std::string json_text) const {
  // The index is taken only for a delivery that reaches the page, so indexes stay dense.
  if (!state_->sink->alive()) return false;
  const std::uint64_t index = state_->next.fetch_add(1);
  return state_->sink->deliver(state_->id, index, std::move(json_text));
}

}  // namespace orvo_desktop::framework
