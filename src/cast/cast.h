#pragma once
// The Cast managed state and the bodies of the five Cast page commands.
//
// The command router extracts the arguments and runs the trusted-origin check; these bodies
// take plain values. Discovery and the session belong to the application, not to a window.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cast/discovery.h"
#include "cast/mdns.h"
#include "cast/session.h"
#include "framework/channel.h"
#include "framework/result.h"

namespace orvo_desktop::cast {

inline constexpr std::size_t kMaxCastMessage = 1048576;
// What cast_devices answers when the page's channel is already gone.
inline constexpr std::string_view kChannelGoneText = framework::kChannelGoneText;

class Cast {
 public:
  // executor: the runtime's; mdns: starts a browser daemon (mdns_browser_factory in
  // production); timings: the Cast client's time limits.
  Cast(boost::asio::any_io_executor executor, MdnsDaemonFactory mdns, CastTimings timings = {});
  ~Cast();

  const std::shared_ptr<SessionSlot> session;
  std::mutex discovery_mutex;
  std::unique_ptr<CastDiscovery> discovery;  // empty while discovery is stopped
  std::atomic<std::uint64_t> next_session_id{0};

  boost::asio::any_io_executor executor() const { return executor_; }
  const CastTimings& timings() const { return timings_; }
  const MdnsDaemonFactory& mdns() const { return mdns_; }

 private:
  boost::asio::any_io_executor executor_;
  MdnsDaemonFactory mdns_;
  CastTimings timings_;
};

framework::Result<void> subscribe_cast_discovery(Cast& cast, std::string label,
                                                 framework::Channel channel);
void unsubscribe_cast_discovery(Cast& cast, std::string_view label);
framework::Result<CastDevice> find_cast_device(Cast& cast, std::string_view id);
void end_cast_session(Cast& cast);

framework::CommandResult cast_devices(Cast& cast, std::string label, framework::Channel onDevices);
framework::CommandResult cast_stop_discovery(Cast& cast, std::string_view label);
// Succeeds with {"sessionId":…,"deviceId":…,"deviceName":…}, members in that order.
boost::asio::awaitable<framework::Result<nlohmann::ordered_json>> cast_connect(
    Cast& cast, std::string deviceId, framework::Channel onEvent);
boost::asio::awaitable<framework::CommandResult> cast_send(Cast& cast, std::string message);
framework::CommandResult cast_disconnect(Cast& cast);

}  // namespace orvo_desktop::cast
