// Runs the local server alone for benchmarks: files of a directory as the web bundle, API
// paths forwarded to the given origin, on the two-thread runtime the application uses.
//   orvo_server_bench_host <port> <frontend-dir> <service-origin>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "framework/runtime.h"
#include "manifest/map_asset_source.h"
#include "server/local_server.h"

namespace {

using namespace orvo_desktop;

// Every regular file under the root is read into memory once, at construction. Later lookups are
// answered from the map, so disk reads don't enter the measured time, and a changed file is seen
// only after a restart.
class DirectoryBundle final : public manifest::MapAssetSource {
 public:
  explicit DirectoryBundle(const std::filesystem::path& root) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      files_["/" + std::filesystem::relative(e.path(), root).generic_string()] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <frontend-dir> <service-origin>\n", argv[0]);
    return 2;
  }
  DirectoryBundle bundle(argv[2]);
  framework::Runtime runtime;
  auto listener = server::bind_local_listener(static_cast<std::uint16_t>(std::stoi(argv[1])));
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  auto client = server::make_local_server_client(runtime.executor());
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  auto state = std::make_shared<const server::ServerState>(
      server::ServerState{bundle, client.value(), argv[3]});
  boost::asio::co_spawn(runtime.executor(),
                        server::run_local_server(std::move(state), std::move(listener).value()),
                        boost::asio::detached);
  boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  std::promise<void> stop;
  // The handler runs on a runtime thread and releases main, which blocks on the future below.
  // async_wait fires once, so set_value can't be called a second time, which would throw.
  signals.async_wait([&](auto, int) { stop.set_value(); });
  runtime.start();
  std::printf("READY\n");
  // Piped output is fully buffered; without the flush, a script waiting for READY would hang.
  std::fflush(stdout);
  stop.get_future().wait();
  // Stopped before main returns, because the signal handler refers to the local promise.
  runtime.stop();
  return 0;
}
