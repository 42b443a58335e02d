#pragma once
// The `--launcher` command-line client: sends its words to the running application over the
// launcher socket with plain blocking calls and prints the one JSON answer.
//
// It runs before anything of the application exists, so it must stay free of the GUI
// toolkit and of the asynchronous runtime.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/result.h"
#include "launcher/request.h"

namespace orvo_desktop::launcher {

// The answer is printed as it came, so its members keep their order.
using AnswerJson = nlohmann::ordered_json;

struct ClientLimits {
  std::chrono::milliseconds write_timeout{2000};  // per write
  std::chrono::milliseconds read_timeout{18000};  // per read
  std::size_t read_limit = kMaxAnswerLineBytes;   // bytes read at most
};

// Sends `args` unchanged (not the parsed request) when `parsed` holds a request; fails with
// the usage text, kOpenOrvoFirst (no socket file, nobody listening) or kNoResponse (anything
// else, an unreadable answer included).
framework::Result<AnswerJson> send_launcher_request(
    const framework::Result<LauncherRequest>& parsed, const std::vector<std::string>& args,
    const ClientLimits& limits = {});

// The answer unchanged, or {"error": text} for a failure.
AnswerJson launcher_output(const framework::Result<AnswerJson>& result);

// Runs the client on the words after --launcher: writes one compact JSON line to `out` and
// returns the exit status, 1 exactly when that line is an object with an "error" member.
// Nothing goes to standard error.
int run_launcher_cli(std::vector<std::string> args, std::FILE* out, const ClientLimits& limits);
// The same on standard output with the fixed limits; main ends the process with the result.
int run_launcher_cli(std::vector<std::string> args);

}  // namespace orvo_desktop::launcher
