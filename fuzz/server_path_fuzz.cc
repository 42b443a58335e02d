// Request targets of any shape through the local server's path handling: routing, the
// path taken for assets, the forwarded URL, and the asset answer itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "manifest/map_asset_source.h"
#include "server/assets.h"
#include "server/forwarding.h"
#include "server/routing.h"

namespace {

using namespace orvo_desktop;

class Bundle final : public manifest::MapAssetSource {
 public:
  Bundle()
      : MapAssetSource({{"/index.html", "<html>"},
                        {"/assets/a.js", "js"},
                        {"/a.b", "x"},
                        {"/config.json", "{}"}}) {}
  // True when the n bytes at p lie inside one stored file, compared by address and not by content,
  // so a copied body would fail. For the six bytes of "<html>", a view from offset 2 passes with n
  // = 4 and fails with n = 5. An empty body passes wherever it points.
  bool holds(const char* p, std::size_t n) const {
    for (const auto& [k, v] : files())
      if (p >= v.data() && p + n <= v.data() + v.size()) return true;
    return n == 0;
  }
};

const char* const kMethods[] = {"GET", "HEAD", "POST", "OPTIONS", "DELETE", "get", "X"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and kept across inputs, so the addresses that holds() compares stay valid.
  static const Bundle bundle;
  if (size == 0) return 0;
  // The first byte picks the method and the rest is the target: with seven methods, byte 9 gives
  // index 2, POST.
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

  auto path = server::request_path(target);
  if (path.empty() || path.find('?') != std::string_view::npos) std::abort();
  auto route = server::route_request(method, path);
  // The forwarding rule restated independently of the router: "/api" and "/api/x" are forwarded,
  // "/apix" is not.
  bool api = path == "/api" || path.starts_with("/api/") || path == "/_halde" ||
             path.starts_with("/_halde/");
  if (api != (route == server::Route::forward)) std::abort();

  if (route == server::Route::forward) {
    boost::beast::http::request_header<> req;
    req.method_string(method);
    req.target(target);
    // The request carries no header fields of its own, so the two headers expected below come from
    // the builder.
    auto up = server::build_upstream_request("https://service.example", req, std::nullopt, false);
    if (!up.url.starts_with("https://service.example/")) std::abort();
    if (up.headers.size() != 2) std::abort();
    return 0;
  }
  auto res = server::serve_asset(bundle, path, route == server::Route::asset_head);
  bool unsafe =
      path.find("..") != std::string_view::npos || path.find('\0') != std::string_view::npos;
  // Status 400 must occur exactly when the path holds ".." anywhere, even inside a name as in
  // "/a..b", or a NUL byte.
  if (unsafe != (res.status == 400)) std::abort();
  if (res.status == 200) {
    if (res.headers.size() != 4 || !bundle.holds(res.body.data(), res.body.size())) std::abort();
  } else if (!res.headers.empty() || !res.body.empty()) {
    std::abort();
  }
  return 0;
}
