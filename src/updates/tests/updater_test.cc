// The application updater against the fake HTTPS service: checks of the update manifest,
// and packages downloaded, verified and put in place of an executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <random>
#include <thread>

#include "server/tests/fake_service.h"
#include "tests/support/temp_dir.h"
#include "updates/release.h"
#include "updates/tests/minisign_cli.h"
#include "updates/tests/program_bytes.h"
#include "updates/updater.h"

namespace orvo_desktop::updates {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace updates::testing;
namespace fs = std::filesystem;

constexpr const char* kOrigin = "https://service.orvo.test";

// Directory order is unspecified, so the names are sorted to make them comparable with a literal
// list. Hidden names are included, which is how a leftover temporary file is noticed.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets one directory that the fake service serves from and another that holds the
// installed program. A test puts a manifest or package into the first, runs a check or an install
// on the pool, then inspects the outcome and, for installs, the second directory.
class Updater : public ::testing::Test {
 protected:
  Updater()
      : files_("orvo-update-files"),
        service_({"--updates", files_.path().string()}),
        install_("orvo-install") {
    exe_ = install_.path() / "orvo-desktop";
    // The contents differ from the package and the mode set next is an uncommon one, so a test can
    // see both that the file was replaced and that its permissions were carried over.
    write_text(exe_, "#!/bin/sh\necho old\n");
    ::chmod(exe_.c_str(), 0750);
    package_ = program_bytes(1 << 20, 11);
    write_text(files_.path() / "orvo-desktop-0.1.29", package_);
    signature_ = sign(test_key(), files_.path() / "orvo-desktop-0.1.29", false);
  }

  // Returned by value, so a test can change one setting without affecting another call. The
  // running version is one step below the package on offer, and the platform is the one the
  // default signature names, whatever machine runs the tests.
  UpdaterSettings settings() {
    UpdaterSettings s;
    s.endpoint = std::string(kOrigin) + "/desktop/latest.json";
    s.pubkey = test_key().setting();
    s.current_version = *manifest::parse_semver("0.1.28");
    s.executable = exe_;
    s.platform = "linux-x86_64";
    s.check_timeout = 5s;
    return s;
  }

  void publish_manifest(const std::string& version, const std::string& url,
                        const std::string& signature) {
    nlohmann::json m = {
        {"version", version},
        {"notes", "### Fixes\n- one"},
        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    write_text(files_.path() / "latest.json", m.dump());
  }

  // The coroutine runs on the pool while the test thread blocks on the future. `updater` has to
  // outlive the coroutine, which holds because get() returns after it has finished.
  CheckOutcome check(UpdaterSettings s) {
    auto updater = make_http_updater(pool_.get_executor(), std::move(s));
    EXPECT_TRUE(updater) << updater.error();
    return asio::co_spawn(pool_, updater.value()->check(), asio::use_future).get();
  }

  struct Install {
    framework::Result<void> result = framework::fail("not run");
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;
    int finishes = 0;
  };
  Install install(const std::string& url, const std::string& signature,
                  std::optional<UpdaterSettings> with = std::nullopt,
                  const std::string& version = "0.1.29") {
    auto client = server::HttpClient::create(pool_.get_executor());
    EXPECT_TRUE(client);
    Install out;
    // The callbacks write into the local `out` from a pool thread, so the future has to be waited
    // for before `out` is read or returned.
    out.result =
        asio::co_spawn(pool_,
                       download_verify_install(
                           client.value(), with.value_or(settings()), url, signature, version,
                           [&](std::size_t n, std::optional<std::uint64_t> total) {
                             out.bytes += n;
                             out.total = total;
                           },
                           [&] { ++out.finishes; }),
                       asio::use_future)
            .get();
    return out;
  }

  std::string package_url(const std::string& query = "") {
    return std::string(kOrigin) + "/desktop/orvo-desktop-0.1.29" + query;
  }

  void expect_old_executable_untouched() {
    EXPECT_EQ(read_text(exe_), "#!/bin/sh\necho old\n");
    EXPECT_EQ(entries(install_.path()), std::vector<fs::path>{"orvo-desktop"});
  }

  // The order of these members matters. The service is given the path of files_, so that directory
  // must exist first. pool_ is last and so is destroyed first, which joins its threads before the
  // service and the directories go away.
  orvo_desktop::testing::TempDir files_;
  server::testing::FakeService service_;
  orvo_desktop::testing::TempDir install_;
  fs::path exe_;
  std::string package_, signature_;
  asio::thread_pool pool_{2};
};

TEST_F(Updater, CheckFindsANewerVersionWithItsNotes) {
  publish_manifest("0.1.29", package_url(), signature_);
  auto outcome = check(settings());
  ASSERT_EQ(outcome.kind, CheckOutcome::Kind::found);
  EXPECT_EQ(outcome.update->version(), "0.1.29");
  EXPECT_EQ(outcome.update->take_body(), "### Fixes\n- one");
}

TEST_F(Updater, ChecksThatFindNothingOrFail) {
  struct Case {
    const char* name;
    std::function<void(UpdaterSettings&)> arrange;
    CheckOutcome::Kind expected;
  } cases[] = {
      {"the running version", [&](auto&) { publish_manifest("0.1.28", package_url(), signature_); },
       CheckOutcome::Kind::none},
      {"no manifest (404)", [&](auto&) { fs::remove(files_.path() / "latest.json"); },
       CheckOutcome::Kind::failed},
      {"not a manifest", [&](auto&) { write_text(files_.path() / "latest.json", "<html>"); },
       CheckOutcome::Kind::failed},
      {"an http package",
       [&](auto&) { publish_manifest("0.1.29", "http://service.orvo.test/p", "s"); },
       CheckOutcome::Kind::failed},
      {"a manifest over 1 MiB",
       [&](auto&) {
         write_text(files_.path() / "latest.json", R"({"version":"0.1.29","notes":")" +
                                                       std::string(kMaxManifestBytes, 'x') + "\"}");
       },
       CheckOutcome::Kind::failed},
      {"five redirects",
       [&](UpdaterSettings& s) {
         // Five redirects are followed and six are not; the pair fixes the limit, with the same
         // good manifest behind both.
         publish_manifest("0.1.29", package_url(), signature_);
         s.endpoint += "?redirects=5";
       },
       CheckOutcome::Kind::found},
      {"six redirects",
       [&](UpdaterSettings& s) {
         publish_manifest("0.1.29", package_url(), signature_);
         s.endpoint += "?redirects=6";
       },
       CheckOutcome::Kind::failed},
      {"a redirect to http",
       [&](UpdaterSettings& s) {
         publish_manifest("0.1.29", package_url(), signature_);
         s.endpoint += "?redirect=http%3A%2F%2Fservice.orvo.test%2Fdesktop%2Flatest.json";
       },
       CheckOutcome::Kind::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, as some append a query to the endpoint and these would pile up.
    auto s = settings();
    c.arrange(s);
    EXPECT_EQ(check(s).kind, c.expected);
  }
}

TEST_F(Updater, AStalledEndpointFailsTheCheckAfterItsTimeOut) {
  publish_manifest("0.1.29", package_url(), signature_);
  write_text(files_.path() / "stall", "");
  auto s = settings();
  s.check_timeout = 700ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(s).kind, CheckOutcome::Kind::failed);
  // The lower bound shows that the check waited out its limit instead of failing at once for some
  // other reason, such as a missing manifest.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  fs::remove(files_.path() / "stall");
}

TEST_F(Updater, ASignedPackageReplacesTheExecutable) {
  const std::string legacy = sign(test_key(), files_.path() / "orvo-desktop-0.1.29", true);
  struct Case {
    const char* name;
    std::string query, signature;
    bool has_total;
  } cases[] = {
      {"prehashed, with a length", "", signature_, true},
      {"prehashed, chunked", "?chunked=1", signature_, false},
      {"legacy, through a redirect", "?redirects=2", legacy, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case installed the package, so the old program is put back; otherwise a case
    // that replaced nothing would still find the expected bytes.
    write_text(exe_, "#!/bin/sh\necho old\n");
    auto r = install(package_url(c.query), c.signature);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(read_text(exe_), package_);
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits. The new
    // file must take over the 0750 of the one it replaces.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(r.bytes, package_.size());
    // A chunked answer announces no length, so the callback has no total to give, though the bytes
    // still add up to the whole package.
    EXPECT_EQ(r.total, c.has_total ? std::optional<std::uint64_t>(package_.size()) : std::nullopt);
    EXPECT_EQ(r.finishes, 1);
    EXPECT_EQ(entries(install_.path()), std::vector<fs::path>{"orvo-desktop"});
  }
}

// `reaches_finish` tells at which stage a package is refused. The finish callback comes once the
// download is complete and before the signature's verdict, so a wrong signature gives 1, whereas
// an empty signature, a broken download or an http address gives 0.
TEST_F(Updater, AnythingUnverifiedLeavesTheOldExecutableAsItWas) {
  const auto other = new_key(files_.path());
  const std::string other_sig = sign(other, files_.path() / "orvo-desktop-0.1.29", false);
  std::string flipped = signature_;
  auto line2 = flipped.find('\n') + 1;
  flipped[line2 + 30] = flipped[line2 + 30] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string url, signature;
    bool reaches_finish;
  } cases[] = {
      {"signed with another key", package_url(), other_sig, true},
      {"a flipped signature byte", package_url(), flipped, true},
      {"an empty signature", package_url(), "", false},
      {"a truncated download", package_url("?cut=500000"), signature_, false},
      {"a missing package", std::string(kOrigin) + "/desktop/nothing-here", signature_, false},
      {"an http package", "http://service.orvo.test/desktop/orvo-desktop-0.1.29", signature_,
       false},
      {"a redirect to http",
       package_url("?redirect=http%3A%2F%2Fservice.orvo.test%2Fdesktop%2Forvo-desktop-0.1.29"),
       signature_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install(c.url, c.signature);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.finishes, c.reaches_finish ? 1 : 0);
    expect_old_executable_untouched();
  }
}

// Every signature here is made with the right key, so the refusals rest on the signed comment or
// on the package not being a program. Each package downloads in full, hence one finish per case.
TEST_F(Updater, OnlyAProgramSignedAsThisVersionForThisPlatformIsInstalled) {
  const fs::path file = files_.path() / "orvo-desktop-0.1.29";
  const fs::path text = files_.path() / "notes-0.1.29";
  write_text(text, "#!/bin/sh\necho 'this is not the program you are after'\n");
  const std::string text_url = std::string(kOrigin) + "/desktop/notes-0.1.29";
  struct Case {
    const char* name;
    std::string url, signature, offered;
  } cases[] = {
      // A rollback: an old release's package and signature, offered as newer.
      {"signed as an older version", package_url(),
       sign(test_key(), file, false, "version:0.1.27 platform:linux-x86_64"), "0.1.29"},
      {"offered as another version than it was signed as", package_url(), signature_, "9.9.9"},
      {"signed for another platform", package_url(),
       sign(test_key(), file, false, "version:0.1.29 platform:linux-aarch64"), "0.1.29"},
      {"signed without a version", package_url(),
       sign(test_key(), file, false, "platform:linux-x86_64"), "0.1.29"},
      {"signed without a platform, legacy form", package_url(),
       sign(test_key(), file, true, "version:0.1.29"), "0.1.29"},
      {"signed with a free comment", package_url(),
       sign(test_key(), file, false, "orvo 0.1.29 for linux-x86_64"), "0.1.29"},
      {"a signed text file", text_url, sign(test_key(), text, false), "0.1.29"},
      {"a signed text file, legacy form", text_url, sign(test_key(), text, true), "0.1.29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install(c.url, c.signature, std::nullopt, c.offered);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.finishes, 1);
    expect_old_executable_untouched();
  }
  // Other tokens beside the two are the signer's business.
  auto r = install(package_url(), sign(test_key(), file, false,
                                       "timestamp:1767052800 file:orvo-desktop-0.1.29 "
                                       "platform:linux-x86_64 version:0.1.29"));
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_text(exe_), package_);
}

TEST_F(Updater, ADownloadPastTheSizeCapFailsAndLeavesNothing) {
  write_text(files_.path() / "endless", package_.substr(0, 64 * 1024));
  auto s = settings();
  // This is 256 KiB against a package of 1 MiB. A known length can be refused from its
  // announcement, while a chunked answer has to be counted as it arrives.
  s.max_package_bytes = 256 * 1024;
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"an announced length over the cap", package_url()},
      {"a chunked answer past the cap", package_url("?chunked=1")},
      {"an endless chunked answer", std::string(kOrigin) + "/desktop/endless?endless=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install(c.url, signature_, s);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.finishes, 0);
    // Data that would cross the cap is not reported as progress, so the sum stays at or below
    // 262144.
    EXPECT_LE(r.bytes, s.max_package_bytes);
    expect_old_executable_untouched();
  }
  // At the cap exactly it is still a release.
  s.max_package_bytes = package_.size();
  // The answer is chunked again, so the limit is tested on counted bytes: 1048576 received against
  // a cap of 1048576 passes, which makes the cap inclusive.
  auto r = install(package_url("?chunked=1"), signature_, s);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_text(exe_), package_);
}

TEST_F(Updater, AStalledDownloadFailsAndLeavesNothing) {
  auto s = settings();
  s.stall_time = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto r = install(package_url("?stall_after=65536"), signature_, s);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the stall limit was waited out, and the upper one that the client
  // gave up by itself.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s);  // the fake service holds a stalled answer for three minutes
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.finishes, 0);
  EXPECT_EQ(r.bytes, 65536u);
  expect_old_executable_untouched();
  // A slow download that keeps coming is no stall: four pieces a second apart.
  const std::string slow = program_bytes(256 * 1024, 5);
  // Each gap is within the 2 s limit but the whole download takes longer, so the limit has to
  // start anew whenever data arrives.
  write_text(files_.path() / "slow-0.1.29", slow);
  r = install(std::string(kOrigin) + "/desktop/slow-0.1.29?pace=1000",
              sign(test_key(), files_.path() / "slow-0.1.29", false), s);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_text(exe_), slow);
}

// settings() leaves the stall limit alone, so this runs with the default and takes over a minute.
TEST_F(Updater, AStalledDownloadFailsAfterTheRealMinute) {
  const auto start = std::chrono::steady_clock::now();
  auto r = install(package_url("?stall_after=65536"), signature_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 60s);
  EXPECT_LT(took, 90s);
  EXPECT_FALSE(r.result);
  expect_old_executable_untouched();
}

TEST_F(Updater, AnExitRemovesTheDownloadInProgress) {
  auto s = settings();
  // This leaves time for the partial file to be seen and removed below before the stall limit ends
  // the download and tidies up by itself.
  s.stall_time = 3s;
  auto client = server::HttpClient::create(pool_.get_executor());
  ASSERT_TRUE(client);
  // Shared and atomic: the callback adds to it on a pool thread while this thread reads it, and
  // the callback may outlive this function if an assertion returns early.
  auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto done = asio::co_spawn(
      pool_,
      download_verify_install(
          client.value(), s, package_url("?stall_after=65536"), signature_, "0.1.29",
          [bytes](std::size_t n, std::optional<std::uint64_t>) { *bytes += n; }, [] {}),
      asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // Once all 65536 bytes are reported, the download is stuck part-way with its partial file on
  // disk. The deadline keeps a broken download from hanging the test.
  while (*bytes < 65536 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(*bytes, 65536u);
  ASSERT_EQ(entries(install_.path()).size(), 2u);  // the executable and the partial package
  remove_downloads_in_progress();
  EXPECT_EQ(entries(install_.path()), std::vector<fs::path>{"orvo-desktop"});
  // Waits for the coroutine to end. It must fail rather than bring the removed file back, so the
  // directory is looked at once more afterwards.
  EXPECT_FALSE(done.get());
  expect_old_executable_untouched();
}

TEST_F(Updater, ADirectoryTheUserCannotWriteIsNeverUpdated) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any directory";
  ::chmod(install_.path().c_str(), 0500);
  // Mode 0500 allows listing but no new files, so the package has nowhere to be written beside the
  // executable. The mode is restored before the checks, so that the directory can be cleaned up
  // even when one of them fails.
  auto r = install(package_url(), signature_);
  ::chmod(install_.path().c_str(), 0700);
  EXPECT_FALSE(r.result);
  expect_old_executable_untouched();
}

TEST_F(Updater, LeftoversOfAnInterruptedInstallAreRemoved) {
  // A temporary name is this prefix and six more characters, so a1B2c3 and zzzzzz match while
  // toolong1, with eight, does not.
  const std::string prefix = temp_prefix(exe_);
  EXPECT_EQ(prefix, ".orvo-desktop.update-");
  for (const char* name : {".orvo-desktop.update-a1B2c3", ".orvo-desktop.update-zzzzzz"})
    write_text(install_.path() / name, "partial");
  // Not ours: another name, another length, a directory and a symlink of the same form.
  write_text(install_.path() / ".orvo-desktop.update-toolong1", "keep");
  write_text(install_.path() / "notes.txt", "keep");
  fs::create_directory(install_.path() / ".orvo-desktop.update-dir123");
  // The directory and the link match in name and length, so their type alone has to save them. The
  // link points at a regular file, so the type that counts is that of the link itself and not of
  // its target.
  fs::create_symlink(exe_, install_.path() / ".orvo-desktop.update-link12");
  remove_update_leftovers(exe_);
  EXPECT_EQ(entries(install_.path()),
            (std::vector<fs::path>{".orvo-desktop.update-dir123", ".orvo-desktop.update-link12",
                                   ".orvo-desktop.update-toolong1", "notes.txt", "orvo-desktop"}));
}

}  // namespace
}  // namespace orvo_desktop::updates
