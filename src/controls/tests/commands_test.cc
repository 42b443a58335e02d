// A command's main-thread job answers the page whatever it does: its value, its failure, or
// what it threw, as the command's failure text. None leaves the page's promise pending.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "controls/commands.h"

namespace orvo_desktop::controls {
namespace {

using framework::CommandResult;
using framework::Json;

struct Answer {
  bool ok = false;
  std::string text;  // the resolved JSON text, or the rejection's text
};

class RecordingReply final : public framework::Reply,
                             public std::enable_shared_from_this<RecordingReply> {
 public:
  explicit RecordingReply(framework::App& app) : app_(app) {}
  void resolve_json_text(std::string json_text) override {
    record(Answer{true, std::move(json_text)});
  }
  void reject(const Json& error) override {
    record(Answer{false, error.is_string() ? error.get<std::string>() : error.dump()});
  }
  std::optional<Answer> answer;

 private:
  void record(Answer a) {
    app_.post_main([self = shared_from_this(), a = std::move(a)] { self->answer = a; });
  }
  framework::App& app_;
};

class CommandJobTest : public ::testing::Test {
 protected:
  CommandJobTest() : app_(runtime_, {"test"}) { runtime_.start(); }
  ~CommandJobTest() override { runtime_.stop(); }

  std::optional<Answer> run(std::function<CommandResult()> job) {
    auto reply = std::make_shared<RecordingReply>(app_);
    boost::asio::co_spawn(app_.executor(), answer_command(reply, main_job(app_, std::move(job))),
                          boost::asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Never blocks in the loop: a job that is never answered must end in a failure here, not
    // in a test that hangs.
    while (!reply->answer && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return reply->answer;
  }

  framework::Runtime runtime_;
  framework::App app_;
};

TEST_F(CommandJobTest, EveryOutcomeOfTheMainThreadJobAnswersThePage) {
  struct Case {
    const char* what;
    std::function<CommandResult()> job;
    bool ok;
    std::string text;
  } cases[] = {
      {"a value", [] { return CommandResult(Json(true)); }, true, "true"},
      {"a failure", [] { return CommandResult(framework::fail("Window not found")); }, false,
       "Window not found"},
      {"a thrown error", []() -> CommandResult { throw std::runtime_error("the window is gone"); },
       false, "the command failed: the window is gone"},
      {"something thrown that is no error", []() -> CommandResult { throw 7; }, false,
       "the command failed"},
  };
  for (auto& c : cases) {
    bool ran_on_main = false;
    auto answer = run([&, job = c.job] {
      ran_on_main = app_.on_main_thread();
      return job();
    });
    ASSERT_TRUE(answer) << c.what << ": the page was never answered";
    EXPECT_TRUE(ran_on_main) << c.what;
    EXPECT_EQ(answer->ok, c.ok) << c.what;
    EXPECT_EQ(answer->text, c.text) << c.what;
  }
}

}  // namespace
}  // namespace orvo_desktop::controls
