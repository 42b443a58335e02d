#pragma once
// Discovery of Cast receivers: resolved multicast DNS services become CastDevices in a
// registry, and every subscribed page channel receives the sorted device list.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "cast/mdns.h"
#include "framework/channel.h"
#include "framework/result.h"

namespace orvo_desktop::cast {

inline constexpr std::string_view kCastServiceType = "_googlecast._tcp.local.";

struct CastDevice {
  std::string id;
  std::string name;
  std::string model;
  boost::asio::ip::tcp::endpoint address;
  bool operator==(const CastDevice& o) const;
};

struct CastDeviceInfo {
  std::string id;
  std::string name;
  std::string model;
  bool operator==(const CastDeviceInfo&) const = default;
};
nlohmann::ordered_json cast_device_info_json(const CastDeviceInfo& d);
nlohmann::ordered_json cast_device_list_json(const std::vector<CastDeviceInfo>& list);

struct DeviceRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, CastDevice> devices;
  std::unordered_map<std::string, framework::Channel> subscribers;
};
using DeviceMap = std::unordered_map<std::string, CastDevice>;

std::optional<CastDevice> cast_device_from_service(const ResolvedService& service);
// Sets (device) or removes (nothing) the entry of a full name; true when that changed it.
bool upsert_cast_device(DeviceMap& devices, const std::string& full_name,
                        std::optional<CastDevice> device);
std::vector<CastDeviceInfo> list_cast_devices(const DeviceMap& devices);

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string unicode_lower(std::string_view text);

// The discovery task: applies browse events to the registry until the receiver closes.
boost::asio::awaitable<void> run_cast_discovery(BrowseReceiver receiver,
                                                std::shared_ptr<DeviceRegistry> registry,
                                                std::shared_ptr<std::atomic<bool>> aborted);

// A running discovery. Destroying it aborts the discovery task, then shuts the browser down.
class CastDiscovery {
 public:
  // Starts run_cast_discovery on the executor.
  CastDiscovery(boost::asio::any_io_executor executor, MdnsDaemonPtr daemon,
                BrowseReceiver receiver);
  ~CastDiscovery();
  CastDiscovery(const CastDiscovery&) = delete;
  CastDiscovery& operator=(const CastDiscovery&) = delete;

  const std::shared_ptr<DeviceRegistry>& registry() const { return registry_; }

 private:
  MdnsDaemonPtr daemon_;
  BrowseReceiver receiver_;
  std::shared_ptr<DeviceRegistry> registry_;
  std::shared_ptr<std::atomic<bool>> aborted_;
};

}  // namespace orvo_desktop::cast
