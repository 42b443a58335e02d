#pragma once
// A found update whose download the test scripts: pieces with or without a total, then
// success or failure.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updates/state.h"

namespace orvo_desktop::updates::testing {

class ScriptedUpdate : public FoundUpdate {
 public:
  struct Piece {
    std::size_t length;
    std::optional<std::uint64_t> total;
  };
  ScriptedUpdate(std::string version, std::optional<std::string> body)
      : version_(std::move(version)), body_(std::move(body)) {}

  const std::string& version() const override { return version_; }
  std::optional<std::string> take_body() override { return std::exchange(body_, {}); }
  boost::asio::awaitable<framework::Result<void>> download_and_install(
      ChunkFn on_chunk, FinishFn on_finish) override {
    ++installs;
    if (during) co_await during();
    for (const auto& p : pieces) on_chunk(p.length, p.total);
    if (!download_ok) co_return framework::fail("download failed");
    on_finish();
    if (!install_ok) co_return framework::fail("bad signature");
    co_return framework::Result<void>{};
  }

  std::vector<Piece> pieces;
  bool download_ok = true;
  bool install_ok = true;
  int installs = 0;
  // Runs before the pieces arrive, so a test can act while the download is under way.
  std::function<boost::asio::awaitable<void>()> during;

 private:
  std::string version_;
  std::optional<std::string> body_;
};

}  // namespace orvo_desktop::updates::testing
