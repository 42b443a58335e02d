#pragma once
// The application updater: asks the update manifest endpoint for a newer version, downloads
// the package beside the running executable, checks its signature and puts it in place.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "framework/result.h"
#include "manifest/app_manifest.h"
#include "server/http_client.h"
#include "updates/state.h"

namespace orvo_desktop::updates {

struct CheckOutcome {
  enum class Kind { failed, none, found } kind = Kind::failed;
  std::unique_ptr<FoundUpdate> update;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual boost::asio::awaitable<CheckOutcome> check() = 0;
};

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;  // base64 of the minisign key text
  manifest::SemVer current_version;
  std::filesystem::path executable;
  std::string platform;
  // Bounds the whole check request. A package download has no such bound, as a large one on
  // a slow line takes long; it is held to the two limits below.
  std::chrono::milliseconds check_timeout{20'000};
  // Redirects followed per request; every hop must stay on https.
  int max_redirects = 5;
  // A package download fails when less than a byte a second arrives for this long (it is
  // otherwise unbounded in time), and when it grows past this size, well above any release.
  std::chrono::seconds stall_time{60};
  std::uint64_t max_package_bytes = std::uint64_t{512} * 1024 * 1024;
};

// Fails when the settings cannot make an updater (endpoint not https, malformed key).
framework::Result<std::shared_ptr<Updater>> make_http_updater(boost::asio::any_io_executor ex,
                                                              UpdaterSettings settings);

// The temporary files of an install are named after the executable, in its directory.
std::string temp_prefix(const std::filesystem::path& executable);
// Removes what an interrupted install left beside the executable.
void remove_update_leftovers(const std::filesystem::path& executable);
// Removes the temporary files of the downloads still running. The application calls it as it
// exits (and an exit() runs it too), so a download cut off by the exit leaves nothing behind.
void remove_downloads_in_progress();

// Download, verification and installation of one package, exposed for tests and the
// benchmark: `signature` is the .minisig text, which must vouch for `version` (the version
// the manifest offers) and the settings' platform.
boost::asio::awaitable<framework::Result<void>> download_verify_install(
    std::shared_ptr<server::HttpClient> client, UpdaterSettings settings, std::string url,
    std::string signature, std::string version, ChunkFn on_chunk, FinishFn on_finish);

}  // namespace orvo_desktop::updates
