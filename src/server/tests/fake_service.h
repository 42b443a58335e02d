/*
 * The constructor returns only once the child process has reported its port, so a test can connect
 * as soon as it holds the object. The CA files and the request log live in a temporary directory,
 * which the destructor deletes after stopping the child. The environment changes apply to the
 * whole process and outlast the object, so a later instance overwrites them.
 */
#pragma once
// Runs tests/fakes/fake_service.py on a free loopback port with a fresh test CA, and points
// this process's HTTPS client settings at it (trust file and proxy variables).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace orvo_desktop::server::testing {

class FakeService {
 public:
  // `extra_args` go to the script after its own (for instance "--updates", a directory).
  explicit FakeService(std::vector<std::string> extra_args = {}) {
    char tmpl[] = "/tmp/orvo-fake-service-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    log_ = dir_ + "/requests.jsonl";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = ORVO_FAKE_SERVICE;
    std::string python = ORVO_TEST_PYTHON;
    std::vector<std::string> args{
        python, script, "--dir", dir_ + "/ca", "--log", log_, "--die-with-parent"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start the fake service");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[128] = {};
    // Blocks until the script prints a line such as "PORT 40123". If the child exits first, fgets
    // returns null, because the parent has already closed its own write end.
    if (!std::fgets(line, sizeof line, f) || std::sscanf(line, "PORT %hu", &port_) != 1)
      throw std::runtime_error("the fake service did not start");
    std::fclose(f);
    ca_file_ = dir_ + "/ca/ca.pem";
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    // Inherited values could exempt hosts from the proxy or name a different one.
    for (const char* v : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"})
      ::unsetenv(v);
    use_proxy(port_);
  }
  ~FakeService() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ec;
    // The child has been waited for, so it no longer writes here; a failed removal is ignored.
    std::filesystem::remove_all(dir_, ec);
  }

  // Sends this process's HTTPS traffic through the proxy at `port`.
  static void use_proxy(std::uint16_t port) {
    auto proxy = "http://127.0.0.1:" + std::to_string(port);
    ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    ::setenv("https_proxy", proxy.c_str(), 1);
  }
  static void no_proxy() {
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
  }

  std::uint16_t port() const { return port_; }

  // Rereads the file on each call, one JSON value per line; no file gives an empty list.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string dir_, log_, ca_file_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orvo_desktop::server::testing
