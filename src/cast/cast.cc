/*
 * Runs the page's Cast commands against one shared Cast state. Discovery starts with the first
 * subscriber and stops when the last one leaves; connecting looks a device up in its registry and
 * spawns a session task. The session slot holds the sending end of that task's queue together with
 * an id, and sending, disconnecting and replacing all go through this slot. Where both locks are
 * needed, discovery_mutex is taken before the registry mutex.
 */
#include "cast/cast.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace orvo_desktop::cast {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using framework::CommandResult;
using framework::fail;

Cast::Cast(asio::any_io_executor executor, MdnsDaemonFactory mdns, CastTimings timings)
    : session(std::make_shared<SessionSlot>()),
      executor_(std::move(executor)),
      mdns_(std::move(mdns)),
      timings_(timings) {}

Cast::~Cast() = default;

framework::Result<void> subscribe_cast_discovery(Cast& cast, std::string label,
                                                 framework::Channel channel) {
  // Held for the whole call, so two first subscribers cannot start two daemons and discovery
  // cannot be torn down midway.
  std::lock_guard slot(cast.discovery_mutex);
  if (!cast.discovery) {
    if (!cast.mdns()) return fail("Cast discovery is not available");
    auto daemon = cast.mdns()();
    if (!daemon) return fail(daemon.error());
    auto receiver = daemon.value()->browse(std::string(kCastServiceType));
    if (!receiver) {
      // No CastDiscovery owns the daemon yet, so it has to be shut down by hand here.
      daemon.value()->shutdown();
      return fail(receiver.error());
    }
    cast.discovery =
        std::make_unique<CastDiscovery>(cast.executor(), daemon.value(), receiver.value());
  }
  auto& registry = *cast.discovery->registry();
  bool now_empty;
  {
    std::lock_guard reg(registry.mutex);
    // The first list is sent and the channel registered under one registry lock. The discovery
    // task needs the same lock to change devices, so no change can slip in between and go unseen
    // by the new subscriber.
    const std::string list = cast_device_list_json(list_cast_devices(registry.devices)).dump();
    if (channel.send_json_text(list)) {
      // A page that subscribes again under the same label replaces its earlier channel.
      registry.subscribers.insert_or_assign(std::move(label), std::move(channel));
      return {};
    }
    now_empty = registry.subscribers.empty();
  }
  // Stops a discovery that was started for this failed call alone; with other subscribers it keeps
  // running. The registry lock is released first, because the reset may free the registry that
  // contains the mutex.
  if (now_empty) cast.discovery.reset();
  return fail(std::string(kChannelGoneText));
}

void unsubscribe_cast_discovery(Cast& cast, std::string_view label) {
  std::unique_ptr<CastDiscovery> stopped;
  {
    std::lock_guard slot(cast.discovery_mutex);
    if (!cast.discovery) return;
    bool none_left;
    {
      auto& registry = *cast.discovery->registry();
      std::lock_guard reg(registry.mutex);
      // An unknown label erases nothing, so repeated calls are harmless.
      registry.subscribers.erase(std::string(label));
      none_left = registry.subscribers.empty();
    }
    if (none_left) cast.discovery.reset();
  }
}

framework::Result<CastDevice> find_cast_device(Cast& cast, std::string_view id) {
  std::lock_guard slot(cast.discovery_mutex);
  if (cast.discovery) {
    auto& registry = *cast.discovery->registry();
    std::lock_guard reg(registry.mutex);
    // The map is keyed by full service name, so an id needs a scan. The device is returned as a
    // copy and stays usable after discovery stops.
    for (const auto& [name, d] : registry.devices)
      if (d.id == id) return d;
  }
  return fail("That Cast device is no longer available");
}

namespace {
// Takes the slot's entry out when `only` is unset or names it; the sending end is dropped
// after the lock is released.
void take_session_entry(Cast& cast, std::optional<std::uint64_t> only) {
  std::optional<std::pair<CommandSender, std::uint64_t>> entry;
  {
    std::lock_guard lock(cast.session->mutex);
    if (cast.session->entry && (!only || cast.session->entry->second == *only))
      entry.swap(cast.session->entry);
  }
}
}  // namespace

// Without an id, whatever session is current is ended; an empty slot is left as it is.
void end_cast_session(Cast& cast) { take_session_entry(cast, std::nullopt); }

CommandResult cast_devices(Cast& cast, std::string label, framework::Channel onDevices) {
  if (auto r = subscribe_cast_discovery(cast, std::move(label), std::move(onDevices)); !r)
    return fail(r.error());
  return framework::Json(nullptr);
}

CommandResult cast_stop_discovery(Cast& cast, std::string_view label) {
  unsubscribe_cast_discovery(cast, label);
  return framework::Json(nullptr);
}

asio::awaitable<framework::Result<nlohmann::ordered_json>> cast_connect(
    Cast& cast, std::string deviceId, framework::Channel onEvent) {
  // Looked up before the old session is ended, so an unknown id leaves a running session alone.
  auto device = find_cast_device(cast, deviceId);
  if (!device) co_return fail(device.error());
  end_cast_session(cast);
  // fetch_add returns the old value, so the first session gets id 1.
  const std::uint64_t id = cast.next_session_id.fetch_add(1) + 1;

  auto queue = std::make_shared<CommandQueue>(kCommandQueueCapacity);
  CommandSender sender(queue);
  auto reply = std::make_shared<StartChannel>(cast.executor(), 1);
  {
    // Another cast_connect may have filled the slot since end_cast_session. Its entry is swapped
    // out here and destroyed only after the inner scope has released the lock.
    std::optional<std::pair<CommandSender, std::uint64_t>> replaced;
    {
      std::lock_guard lock(cast.session->mutex);
      replaced.swap(cast.session->entry);
      cast.session->entry.emplace(std::move(sender), id);
    }
  }
  asio::co_spawn(
      cast.executor(),
      run_cast_session(CastSessionStart{device.value().address, queue, PendingStart(reply),
                                        std::move(onEvent), cast.session, id, cast.timings()}),
      asio::detached);

  asio::steady_timer timer(co_await asio::this_coro::executor, cast.timings().start_wait);
  // Whichever finishes first wins and the other is cancelled: index 0 is the answer, index 1 the
  // timer. as_tuple returns errors as values, so a closed channel is handled below instead of
  // throwing.
  auto outcome = co_await (reply->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    // Only the session this call started is ended; a later cast_connect's stays.
    take_session_entry(cast, id);
    co_return fail("The Cast device did not respond in time");
  }
  auto [ec, answer] = std::get<0>(outcome);
  if (ec || answer.kind == StartAnswer::Kind::Dropped)
    co_return fail("The Cast session ended before it started");
  if (answer.kind == StartAnswer::Kind::Failed) co_return fail(answer.text);
  nlohmann::ordered_json info;
  info["sessionId"] = answer.text;
  info["deviceId"] = device.value().id;
  info["deviceName"] = device.value().name;
  co_return info;
}

asio::awaitable<CommandResult> cast_send(Cast& cast, std::string message) {
  // The limit counts bytes and is inclusive: 1048576 passes, 1048577 fails. It is tested first so
  // that oversized text is never parsed.
  if (message.size() > kMaxCastMessage) co_return fail("Cast message too large");
  if (!nlohmann::json::accept(message)) co_return fail("Cast messages must be JSON");
  CommandSender sender;
  {
    std::lock_guard lock(cast.session->mutex);
    if (!cast.session->entry) co_return fail("Not casting");
    // Copied out so that the mutex is not held across the co_await below. The session may end in
    // between, in which case send reports false.
    sender = cast.session->entry->first;
  }
  if (!co_await sender.send(std::move(message))) co_return fail("The Cast session has ended");
  co_return framework::Json(nullptr);
}

// Succeeds even when nothing is being cast.
CommandResult cast_disconnect(Cast& cast) {
  end_cast_session(cast);
  return framework::Json(nullptr);
}

}  // namespace orvo_desktop::cast
