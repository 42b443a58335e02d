/*
 * Checks an https endpoint for a newer version and installs the package it offers over the running
 * executable. A check fetches and parses a size-limited manifest, and a found offer carries what
 * the later install needs. Both go through one streaming GET coroutine, which follows redirects
 * and hands headers and body pieces to callbacks. The install streams into a temporary file beside
 * the executable, verifies signature, version, platform and file kind, and only then renames it
 * into place. Paths of unfinished temporary files sit in a process-wide, mutex-guarded set, so
 * that an exit can remove them.
 */
#include "updates/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "framework/paths.h"
#include "updates/minisign.h"
#include "updates/release.h"

namespace orvo_desktop::updates {
namespace asio = boost::asio;
using framework::fail;
using framework::Result;
using server::HttpClient;
using server::UpstreamEvent;
using server::UpstreamTransfer;

namespace {

using HeadFn = std::function<Result<void>(const server::HeaderList& headers)>;
using DataFn = std::function<Result<void>(std::string_view piece)>;

// Compares names byte for byte, so callers pass them in lower case and a differently cased name
// does not match. The first match wins, and the pointer is valid only as long as the header list.
const std::string* find_header(const server::HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

// No value means "size unknown", not an error, so callers must still count the bytes that arrive.
// The whole text has to be a number: "120" gives 120, while "120, 120", "-1" or a value above 64
// bits gives nothing.
std::optional<std::uint64_t> content_length(const server::HeaderList& headers) {
  const std::string* v = find_header(headers, "content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

// Other 3xx answers, such as 304, are not followed and fail later as a status other than 200.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An absolute https location, or a path on the same origin.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  if (is_https_url(location)) return location;
  if (!location.starts_with("/") || location.starts_with("//")) return std::nullopt;
  // The search starts at index 8, past the scheme's own slashes, so it stops at the slash that
  // ends the host. A base without a path gives npos, and substr then keeps all of it.
  auto host_end = base.find('/', std::string_view("https://").size());
  return base.substr(0, host_end) + location;
}

// Lets the time-out stop whichever request of a check is running.
struct Deadline {
  // Guards both fields below, which the timer's handler and the request loop each touch.
  std::mutex mutex;
  // Weak, so the deadline does not prolong a transfer that the request loop has already let go.
  std::weak_ptr<UpstreamTransfer> current;
  // Once set it stays set, which stops a redirect from starting a fresh request after the time is
  // up.
  bool expired = false;
};

// GCC 12 inlines the runtime's coroutine-frame allocator (aligned_alloc, then its own
// matching delete) into this large coroutine and mistakes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// GET with redirects that stay on https. `on_head` sees the final answer's headers,
// `on_data` each piece of its body; either may stop the transfer with a failure. A transfer
// slower than a byte a second for `stall` fails as cut short.
asio::awaitable<Result<void>> http_get(std::shared_ptr<HttpClient> client, std::string url,
                                       int max_redirects,
                                       std::optional<std::chrono::milliseconds> timeout,
                                       std::optional<std::chrono::seconds> stall, HeadFn on_head,
                                       DataFn on_data) {
  auto deadline = std::make_shared<Deadline>();
  std::optional<asio::steady_timer> timer;
  if (timeout) {
    timer.emplace(co_await asio::this_coro::executor, *timeout);
    // The handler shares ownership of the deadline because it may run after this coroutine has
    // ended. A cancelled timer arrives with an error code and leaves the deadline untouched.
    timer->async_wait([deadline](boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard lock(deadline->mutex);
      deadline->expired = true;
      if (auto t = deadline->current.lock()) t->cancel();
    });
  }
  // Runs on every co_return, so a finished request does not leave its timer pending for the rest
  // of the time-out.
  struct StopTimer {
    std::optional<asio::steady_timer>& t;
    ~StopTimer() {
      if (t) t->cancel();
    }
  } stop_timer{timer};

  for (int hop = 0;; ++hop) {
    if (!is_https_url(url)) co_return fail("the URL is not https");
    server::UpstreamRequest request;
    request.url = url;
    request.method = "GET";
    request.headers = {{"accept", "*/*"}};
    if (stall) {
      request.low_speed_limit = 1;
      // Whole seconds with a floor of one: a stall of 0 is sent as 1.
      request.low_speed_seconds = static_cast<long>(std::max<std::int64_t>(1, stall->count()));
    }
    auto transfer = client->start(std::move(request));
    {
      std::lock_guard lock(deadline->mutex);
      // The timer can fire between two hops, when there is no live transfer for it to cancel.
      // Checking the flag and publishing the transfer under one lock closes that gap: either the
      // handler sees this transfer, or this code sees the flag.
      if (deadline->expired) {
        transfer->cancel();
        co_return fail("timed out");
      }
      deadline->current = transfer;
    }
    // Destroyed at the end of each loop pass as well as on return, so the unread body of a
    // redirect is dropped before the next hop starts.
    struct Cancel {
      std::shared_ptr<UpstreamTransfer> t;
      ~Cancel() { t->cancel(); }
    } cancel_on_exit{transfer};

    UpstreamEvent head = co_await transfer->next();
    if (head.kind != UpstreamEvent::Kind::head) co_return fail("no answer");
    if (is_redirect(head.status)) {
      const std::string* location = find_header(head.headers, "location");
      // With max_redirects at 5, hops 0 to 4 may redirect and a redirect on hop 5 fails, so at
      // most six requests are sent.
      if (!location || hop >= max_redirects) co_return fail("too many or broken redirects");
      auto next = resolve_location(url, *location);
      if (!next) co_return fail("a redirect leaves https");
      url = std::move(*next);
      continue;
    }
    if (head.status != 200) co_return fail("status " + std::to_string(head.status));
    if (auto r = on_head(head.headers); !r) co_return r;
    while (true) {
      UpstreamEvent ev = co_await transfer->next();
      if (ev.kind == UpstreamEvent::Kind::data) {
        if (auto r = on_data(ev.data); !r) co_return r;
        continue;
      }
      // Any event other than data ends the body, and its ok flag tells a complete answer from a
      // broken one. Pieces already handed to on_data may therefore belong to a failed transfer.
      if (!ev.ok) co_return fail("the answer was cut short");
      co_return Result<void>{};
    }
  }
}

#pragma GCC diagnostic pop

// The packages being downloaded. An exit does not wait for a download to end, so the exit
// removes them. Never destroyed: the exit handler may run after static destructors.
struct DownloadsInProgress {
  std::mutex mutex;
  std::set<std::string> paths;
};

DownloadsInProgress& downloads_in_progress() {
  static auto* downloads = new DownloadsInProgress;
  return *downloads;
}

void note_download(const std::string& path) {
  static std::once_flag once;
  // Registered before the first path is listed, so no listed path lacks the exit handler.
  std::call_once(once, [] { std::atexit(remove_downloads_in_progress); });
  auto& d = downloads_in_progress();
  std::lock_guard lock(d.mutex);
  d.paths.insert(path);
}

void forget_download(const std::string& path) {
  auto& d = downloads_in_progress();
  std::lock_guard lock(d.mutex);
  d.paths.erase(path);
}

// The temporary package: removed on every way out unless it was renamed into place.
class TempFile {
 public:
  // Takes ownership of an open descriptor and of the file at the path.
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) { note_download(path_); }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    // An empty path marks a file that was kept. Otherwise the unlink comes before the forget, so
    // an exit between the two still finds the path listed.
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      forget_download(path_);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives the result back because close can report a late write error. The descriptor is marked
  // closed even on failure, since a second close could hit a number that has been reused.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  // Call only after the rename succeeded: from then on neither the destructor nor the exit handler
  // removes anything.
  void keep() {
    forget_download(path_);
    path_.clear();
  }

 private:
  int fd_;
  std::string path_;
};

// A write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the package: " + framework::os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Only a program for this machine may take the executable's place: a signed file of another
// kind would leave nothing that starts.
Result<void> check_package_is_executable(int fd) {
  std::array<unsigned char, kExecutableHeaderBytes> head{};
  ssize_t n;
  do {
    // Reads at offset 0 whatever the file position, which the download left at the end. A file
    // shorter than the header gives a smaller count, and only the bytes read are passed on.
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("cannot read the package back");
  return check_executable_header({head.data(), static_cast<std::size_t>(n)});
}

// The legacy form signs the bytes themselves: read the file back whole.
Result<void> verify_whole_file(PackageVerifier& verifier, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("cannot read the package back");
  // mmap refuses a length of zero, so an empty file is verified as empty data.
  if (st.st_size == 0) return verifier.verify({});
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return fail("cannot read the package back");
  auto r = verifier.verify(
      {static_cast<const unsigned char*>(map), static_cast<std::size_t>(st.st_size)});
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  return r;
}

class HttpFoundUpdate final : public FoundUpdate {
 public:
  HttpFoundUpdate(std::shared_ptr<HttpClient> client, UpdaterSettings settings, Offer offer)
      : client_(std::move(client)), settings_(std::move(settings)), offer_(std::move(offer)) {}
  const std::string& version() const override { return offer_.version; }
  // Hands the notes out once: the exchange leaves an empty value behind.
  std::optional<std::string> take_body() override { return std::exchange(offer_.notes, {}); }
  asio::awaitable<Result<void>> download_and_install(ChunkFn on_chunk,
                                                     FinishFn on_finish) override {
    // Passes copies of the offer's fields, so the same offer can be tried again after a failed
    // install.
    co_return co_await download_verify_install(client_, settings_, offer_.url, offer_.signature,
                                               offer_.version, std::move(on_chunk),
                                               std::move(on_finish));
  }

 private:
  std::shared_ptr<HttpClient> client_;
  UpdaterSettings settings_;
  Offer offer_;
};

class HttpUpdater final : public Updater {
 public:
  HttpUpdater(std::shared_ptr<HttpClient> client, UpdaterSettings settings)
      : client_(std::move(client)), settings_(std::move(settings)) {}

  asio::awaitable<CheckOutcome> check() override {
    std::string body;
    // Bounded as a whole by check_timeout, redirects included, so no stall limit is given.
    auto fetched = co_await http_get(
        client_, settings_.endpoint, settings_.max_redirects, settings_.check_timeout, std::nullopt,
        [](const server::HeaderList& headers) -> Result<void> {
          if (auto n = content_length(headers); n && *n > kMaxManifestBytes)
            return fail("the update manifest is too large");
          return {};
        },
        [&body](std::string_view piece) -> Result<void> {
          // The body never exceeds the limit, so the subtraction cannot wrap. This check also
          // holds when the server sent no length or a wrong one.
          if (piece.size() > kMaxManifestBytes - body.size())
            return fail("the update manifest is too large");
          body.append(piece);
          return {};
        });
    // A default outcome has the kind failed, so network errors and an unreadable manifest look the
    // same to the caller. Only a manifest that parsed without an offer counts as none.
    if (!fetched) co_return CheckOutcome{};
    auto parsed = parse_update_manifest(body, settings_.current_version, settings_.platform);
    if (!parsed) co_return CheckOutcome{};
    if (!parsed.value()) co_return CheckOutcome{CheckOutcome::Kind::none, nullptr};
    co_return CheckOutcome{
        CheckOutcome::Kind::found,
        std::make_unique<HttpFoundUpdate>(client_, settings_, std::move(*parsed.value()))};
  }

 private:
  std::shared_ptr<HttpClient> client_;
  UpdaterSettings settings_;
};

}  // namespace

// For an executable named "app" this gives ".app.update-". The install and the clean-up both build
// names from it, so they must keep sharing it.
std::string temp_prefix(const std::filesystem::path& executable) {
  return "." + executable.filename().string() + ".update-";
}

// May run twice, once called by the application and once at exit: the set is emptied under the
// lock, so the second run finds nothing to do.
void remove_downloads_in_progress() {
  auto& d = downloads_in_progress();
  std::lock_guard lock(d.mutex);
  for (const auto& path : d.paths) ::unlink(path.c_str());
  d.paths.clear();
}

// A name match cannot tell a leftover from a file still being written, so run this before a
// download starts. For "app" the prefix has 12 characters and a match has exactly 18. A directory
// that cannot be read ends the loop quietly.
void remove_update_leftovers(const std::filesystem::path& executable) {
  const std::string prefix = temp_prefix(executable);
  std::error_code ec;
  std::filesystem::directory_iterator it(executable.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkstemp's six characters after the prefix, nothing else.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    std::error_code kind_ec;
    // is_regular_file follows links, so a link to a regular file needs the second test to be
    // skipped.
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    ::unlink(it->path().c_str());
  }
}

// GCC 12 inlines the runtime's coroutine-frame allocator (aligned_alloc, then its own
// matching delete) into this large coroutine and mistakes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> download_verify_install(std::shared_ptr<HttpClient> client,
                                                      UpdaterSettings settings, std::string url,
                                                      std::string signature, std::string version,
                                                      ChunkFn on_chunk, FinishFn on_finish) {
  // Key and signature are parsed first, so a malformed one fails before a file is created or a
  // byte fetched.
  auto key = parse_public_key_setting(settings.pubkey);
  if (!key) co_return fail(key.error());
  auto sig = parse_signature(signature);
  if (!sig) co_return fail(sig.error());

  const std::filesystem::path& exe = settings.executable;
  // Kept for later, as the new file takes over these permission bits.
  struct stat exe_stat {};
  if (::stat(exe.c_str(), &exe_stat) != 0 || !S_ISREG(exe_stat.st_mode))
    co_return fail("the running executable cannot be found");
  // The same directory keeps the final rename within one file system, where it replaces the target
  // in one step.
  const std::filesystem::path dir = exe.parent_path();
  std::string temp_path = (dir / (temp_prefix(exe) + "XXXXXX")).string();
  // Fills in the six X characters in place, so temp_path holds the real name afterwards.
  int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0)
    co_return fail("cannot write beside the executable: " + framework::os_error_text(errno));
  TempFile temp(fd, temp_path);
  // Nobody may run or read the package before it is verified.
  if (::fchmod(fd, 0600) != 0) co_return fail("cannot protect the package");

  PackageVerifier verifier(key.value(), std::move(sig.value()));
  const std::uint64_t cap = settings.max_package_bytes;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  // No overall time-out here, only the stall limit. The callbacks may hold references to locals
  // because this coroutine stays suspended until the transfer ends.
  auto fetched = co_await http_get(
      client, std::move(url), settings.max_redirects, std::nullopt, settings.stall_time,
      [&total, cap](const server::HeaderList& headers) -> Result<void> {
        total = content_length(headers);
        if (total && *total > cap) return fail("the package is larger than any release");
        return {};
      },
      [&](std::string_view piece) -> Result<void> {
        // received never passes cap, so the difference cannot wrap. With a cap of 100 and 90
        // received, a piece of 10 fits and one of 11 fails.
        if (piece.size() > cap - received) return fail("the package is larger than any release");
        received += piece.size();
        if (auto w = write_all(fd, piece); !w) return w;
        verifier.update({reinterpret_cast<const unsigned char*>(piece.data()), piece.size()});
        // Reports the size of this piece, not the running sum. The total is empty when the server
        // gave no usable length.
        on_chunk(piece.size(), total);
        return {};
      });
  if (!fetched) co_return fetched;
  // Means that all bytes have arrived, not that the package was accepted: every check below can
  // still fail.
  on_finish();

  if (::fsync(fd) != 0) co_return fail("cannot flush the package");
  auto verified = verifier.prehashed() ? verifier.verify({}) : verify_whole_file(verifier, fd);
  if (!verified) co_return verified;
  // Without these a signed old release could be offered as a newer one, or a signed file
  // of another kind as the program.
  if (auto r = check_trusted_comment(verifier.trusted_comment(), version, settings.platform); !r)
    co_return r;
  if (auto r = check_package_is_executable(fd); !r) co_return r;
  // The old mode, execute bits included, is applied only after all checks. The mask drops the file
  // type bits, so 0100755 becomes 0755. Flushing before the rename keeps the executable's name
  // from pointing at data that is not yet on disk.
  if (::fchmod(fd, exe_stat.st_mode & 07777) != 0 || ::fsync(fd) != 0 || temp.close() != 0)
    co_return fail("cannot prepare the package");
  // Replaces the directory entry in one step: the path names either the old program or the new
  // one, and the running process keeps its old file.
  if (::rename(temp.path().c_str(), exe.c_str()) != 0)
    co_return fail("cannot replace the executable: " + framework::os_error_text(errno));
  temp.keep();
  // The rename reaches the disk with the directory.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new executable is already in place, so a failure here is not reported as a
  // failed install.
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  co_return Result<void>{};
}

#pragma GCC diagnostic pop

framework::Result<std::shared_ptr<Updater>> make_http_updater(asio::any_io_executor ex,
                                                              UpdaterSettings settings) {
  // Bad settings are refused here, before any request. The key is parsed only to check it, and
  // each install parses it again from the settings.
  if (!is_https_url(settings.endpoint)) return fail("the update endpoint is not https");
  if (auto key = parse_public_key_setting(settings.pubkey); !key) return fail(key.error());
  if (settings.executable.empty()) return fail("the running executable is unknown");
  auto client = HttpClient::create(std::move(ex));
  if (!client) return fail(client.error());
  return std::shared_ptr<Updater>(
      std::make_shared<HttpUpdater>(std::move(client.value()), std::move(settings)));
}

}  // namespace orvo_desktop::updates
