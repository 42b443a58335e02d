#include "launcher/client.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <poll.h>

#include <gtest/gtest.h>

#include "launcher/tests/support.h"

namespace orvo_desktop::launcher {
namespace {

using testing::CliRun;
using testing::DataHomeTest;
using testing::run_cli;

// Serves exactly one connection on the launcher socket: reads the request line, then lets
// the test decide what the application does with it.
class OneShotServer {
 public:
  using Script = std::function<void(int fd)>;
  OneShotServer(const std::string& path, Script script) {
    listen_fd_ = testing::listen_at(path);
    EXPECT_GE(listen_fd_, 0);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      request_line_ = testing::read_line(fd);
      script(fd);
      ::close(fd);
    });
  }
  ~OneShotServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  // Valid once the client has finished.
  const std::string& request_line() const { return request_line_; }

 private:
  int listen_fd_ = -1;
  std::string request_line_;
  std::thread thread_;
};

std::string error_line(std::string_view text) {
  return R"({"error":")" + std::string(text) + "\"}\n";
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class LauncherClient : public DataHomeTest {
 protected:
  void SetUp() override {
    DataHomeTest::SetUp();
    std::filesystem::create_directories(cli_dir());
  }
};

TEST_F(LauncherClient, WordsOutsideTheGrammarNeverTouchTheSocket) {
  // Something listening would give a different answer if the socket were contacted.
  int listener = testing::listen_at(socket_path());
  ASSERT_GE(listener, 0);
  for (const auto& words :
       std::vector<std::vector<std::string>>{{}, {"SKIP"}, {"search", "lofi", "beats"}}) {
    CliRun run = run_cli(words);
    EXPECT_EQ(run.output, error_line(kLauncherUsage));
    EXPECT_EQ(run.status, 1);
  }
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the client connected";
  ::close(listener);
}

TEST_F(LauncherClient, NoApplicationListening) {
  // No socket file at all.
  CliRun absent = run_cli({"status"});
  EXPECT_EQ(absent.output, error_line(kOpenOrvoFirst));
  EXPECT_EQ(absent.status, 1);

  // A socket file left behind with nobody listening: the connection is refused.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = testing::unix_address(socket_path());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(stale);
  CliRun refused = run_cli({"status"});
  EXPECT_EQ(refused.output, error_line(kOpenOrvoFirst));
  EXPECT_EQ(refused.status, 1);
}

TEST_F(LauncherClient, SendsTheWordsUnchangedAsOneJsonLine) {
  OneShotServer server(socket_path(), [](int fd) { testing::send_all(fd, "[]\n"); });
  CliRun run = run_cli({"search", "lofi \"beats\"", "youtube"});
  EXPECT_EQ(run.output, "[]\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(server.request_line(), R"(["search","lofi \"beats\"","youtube"])"
                                   "\n");
}

TEST_F(LauncherClient, PrintsTheAnswerAsOneCompactLineWithItsStatus) {
  const std::string exactly_fits = "\"" + std::string(kMaxAnswerLineBytes - 3, 'a') + "\"\n";
  const std::string past_the_limit = "\"" + std::string(kMaxAnswerLineBytes, 'a') + "\"\n";
  struct Case {
    std::string name;
    std::string answer;  // what the application writes before closing
    std::string printed;
    int status;
  };
  const std::vector<Case> cases = {
      {"bare string", "\"queued\"\n", "\"queued\"\n", 0},
      {"object keeps member order",
       R"({"title":"x","added":true})"
       "\n",
       R"({"title":"x","added":true})"
       "\n",
       0},
      {"pretty answer is compacted", "{\n  \"b\": 1,\n  \"a\": [1, 2]\n}\n",
       R"({"b":1,"a":[1,2]})"
       "\n",
       0},
      {"null", "null\n", "null\n", 0},
      {"failure from the application", error_line(kJoinRoomFirst), error_line(kJoinRoomFirst), 1},
      {"error member set to null",
       R"({"items":[1],"error":null})"
       "\n",
       R"({"items":[1],"error":null})"
       "\n",
       1},
      {"closed without an answer", "", error_line(kNoResponse), 1},
      {"not JSON", "Orvo\n", error_line(kNoResponse), 1},
      {"two values", "1\n2\n", error_line(kNoResponse), 1},
      {"answer of exactly the read limit", exactly_fits, exactly_fits, 0},
      {"answer past the read limit", past_the_limit, error_line(kNoResponse), 1},
      {"deep but sound nesting", nested(kMaxAnswerDepth) + "\n", nested(kMaxAnswerDepth) + "\n", 0},
      // Printing it would recurse past the stack; it counts as unreadable instead.
      {"nesting past what can be printed", nested(60000) + "\n", error_line(kNoResponse), 1},
  };
  for (const auto& c : cases) {
    OneShotServer server(socket_path(), [&](int fd) { testing::send_all(fd, c.answer); });
    CliRun run = run_cli({"status"});
    EXPECT_EQ(run.output, c.printed) << c.name;
    EXPECT_EQ(run.status, c.status) << c.name;
    std::filesystem::remove(socket_path());
  }
}

TEST_F(LauncherClient, AnApplicationThatNeverAnswersTimesOut) {
  OneShotServer server(socket_path(), [](int fd) {
    // Hold the connection open until the client gives up.
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  ClientLimits limits;
  limits.read_timeout = std::chrono::milliseconds(50);
  CliRun run = run_cli({"skip"}, limits);
  EXPECT_EQ(run.output, error_line(kNoResponse));
  EXPECT_EQ(run.status, 1);
}

TEST_F(LauncherClient, AnApplicationThatStopsReadingTimesOutTheWrite) {
  // Accepts but never reads: once the socket buffer is full, the write must give up.
  int listener = testing::listen_at(socket_path());
  ASSERT_GE(listener, 0);
  std::promise<void> client_done;
  std::thread accepter([listener, done = client_done.get_future()] {
    int fd = ::accept(listener, nullptr, nullptr);
    done.wait();
    if (fd >= 0) ::close(fd);
  });
  ClientLimits limits;
  limits.write_timeout = std::chrono::milliseconds(50);
  // Only the parse decides whether to connect; what is sent is the words as given, here far
  // more than any socket buffer holds.
  auto parsed = parse_launcher_args({"status"});
  std::vector<std::string> huge(20000, std::string(64, 'w'));
  auto result = send_launcher_request(parsed, huge, limits);
  client_done.set_value();
  accepter.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kNoResponse);
  ::close(listener);
}

}  // namespace
}  // namespace orvo_desktop::launcher
