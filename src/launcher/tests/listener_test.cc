/*
 * Drives the listener over real Unix sockets, with a fake host and fake pages standing in for the
 * application. A test starts the listener, registers a page through launcher_connect, sends a
 * request line as a client, and compares both the answer and what the page received. The listener
 * and the pages' deliver run on runtime threads while the test thread sets up and inspects them,
 * so the fakes guard their state with mutexes. A request blocks its caller until the listener
 * closes, so tests that act during the wait send it from a std::async thread. The second fixture
 * mostly checks the setup of directory and socket, without running the accept loop.
 */
#include "launcher/listener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "framework/runtime.h"
#include "framework/tests/descriptors_used_up.h"
#include "launcher/tests/support.h"

namespace orvo_desktop::launcher {
namespace {

using framework::Channel;
using framework::Json;
using namespace std::chrono_literals;

// Plays the application around the listener: which window is the player, its origin and room.
class FakeHost : public LauncherHost {
 public:
  std::optional<std::string> player_window() override {
    std::lock_guard lock(mutex_);
    return player_;
  }
  bool trusted_origin(const std::string& label) override {
    std::lock_guard lock(mutex_);
    // An empty `player_` equals no label, so without a player window this is false even while
    // `trusted_` is true.
    return trusted_ && player_ == label;
  }
  std::optional<std::string> room_id(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return player_ == label ? room_ : std::nullopt;
  }
  // Replaces the whole picture under one lock, because the listener may be asking from a runtime
  // thread at that moment.
  void set(std::optional<std::string> player, bool trusted, std::optional<std::string> room) {
    std::lock_guard lock(mutex_);
    player_ = std::move(player);
    trusted_ = trusted;
    room_ = std::move(room);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> player_ = "main";
  bool trusted_ = true;
  std::optional<std::string> room_ = "room-1";
};

// Plays a player page: records what arrives on its channel and may answer at once.
class FakePage : public framework::ChannelSink {
 public:
  using Responder = std::function<void(const Json& message)>;

  // Returning false is how the fake makes a send fail. The responder is copied out and called
  // after the lock is released, since it runs right here on the delivering thread and may call
  // back into this page, whose mutex is not recursive.
  bool deliver(std::uint32_t, std::uint64_t, std::string message_json) override {
    Json message = Json::parse(message_json);
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      // Checked before recording, so a page that is gone shows no messages at all.
      if (!accepts_) return false;
      raw_.push_back(message_json);
      messages_.push_back(message);
      responder = responder_;
    }
    changed_.notify_all();
    if (responder) responder(message);
    return true;
  }
  void end(std::uint32_t, std::uint64_t) override {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  bool alive() const override {
    std::lock_guard lock(mutex_);
    return accepts_;
  }

  void respond_with(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  void set_gone() {
    std::lock_guard lock(mutex_);
    accepts_ = false;
  }
  // Waits until `count` messages have arrived; false after a generous safety limit.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate looks at the stored messages, so ones that arrived before the wait began count
    // too.
    return changed_.wait_for(lock, 10s, [&] { return messages_.size() >= count; });
  }
  // Hands out a copy, because a runtime thread may append to the vector while the test reads it.
  std::vector<Json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The texts as delivered; parsing into Json sorts the members, so their order can only be
  // checked here.
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> messages_;
  std::vector<std::string> raw_;
  Responder responder_;
  bool accepts_ = true;
  bool ended_ = false;
};

// Uses the system clock, the one "expiresAt" is counted in, so that the two can be compared.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string error_line(std::string_view text) {
  return R"({"error":")" + std::string(text) + "\"}\n";
}

class LauncherListener : public testing::DataHomeTest {
 protected:
  // The runtime stops first, so the listener is no longer at work when the base fixture takes down
  // its own part.
  void TearDown() override {
    runtime_.stop();
    testing::DataHomeTest::TearDown();
  }

  // Starts the listener and the runtime; the limits are shortened where a test waits them out.
  void start(LauncherLimits limits = {}) {
    // The socket is already listening when this returns, so a test may connect right away; the
    // kernel queues the client until the accept loop runs.
    auto started = start_launcher_listener(runtime_.executor(), launcher_, host_, limits);
    ASSERT_TRUE(started.ok()) << started.error();
    runtime_.start();
  }

  std::shared_ptr<FakePage> register_page(const std::string& label) {
    auto page = std::make_shared<FakePage>();
    // Goes through the real command body, so a second page under the same label replaces the
    // first. Each channel gets a new id.
    auto result = launcher_connect(label, *launcher_, Channel(page, next_channel_id_++));
    EXPECT_TRUE(result.ok() && result.value().is_null());
    return page;
  }

  // A page that answers every request at once with `answer`, as the window `label`.
  std::shared_ptr<FakePage> answering_page(const std::string& label, Json answer) {
    auto page = register_page(label);
    // The reply is made from inside deliver, before the listener's send has returned. It finds its
    // request only because the listener enters it in `pending` before sending.
    page->respond_with([this, label, answer](const Json& message) {
      (void)launcher_reply(label, *launcher_, message["id"].get<std::uint32_t>(), answer);
    });
    return page;
  }

  // Sends raw bytes as the request, then reads everything until the listener closes.
  std::string exchange(const std::string& bytes, bool close_sending_side = false) {
    int fd = testing::connect_to(socket_path());
    EXPECT_GE(fd, 0);
    testing::send_all(fd, bytes);
    // Ends only the sending direction: the listener sees the end of input, and the answer can
    // still be read.
    if (close_sending_side) ::shutdown(fd, SHUT_WR);
    // Reads up to the close, so a second answer line would show up in the result. No value means
    // that reading failed, and the text put in its place matches no expected answer.
    auto answer = testing::read_to_end(fd);
    ::close(fd);
    EXPECT_TRUE(answer.has_value()) << "the listener neither answered nor closed";
    return answer.value_or("<no answer>");
  }
  std::string ask(const std::vector<std::string>& words) {
    // dump() escapes line breaks inside words, so the added newline is the only one and ends the
    // request.
    return exchange(Json(words).dump() + "\n");
  }

  // Takes the lock because runtime threads add and remove entries. Zero after an exchange shows
  // that the request left nothing behind.
  std::size_t pending_count() {
    std::lock_guard lock(launcher_->pending_mutex);
    return launcher_->pending.size();
  }

  framework::Runtime runtime_;
  std::shared_ptr<Launcher> launcher_ = std::make_shared<Launcher>();
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::uint32_t next_channel_id_ = 1;
};

TEST_F(LauncherListener, RefusesMalformedRequestLines) {
  start();
  // The page would answer anything it gets, so a malformed line that slipped through would come
  // back as "answered".
  auto page = answering_page("main", "answered");
  // 10 bytes of JSON, 8182 spaces and the newline make 8193, one more than kMaxRequestLineBytes.
  const std::string too_long = "[\"status\"]" + std::string(8193 - 11, ' ') + "\n";
  ASSERT_EQ(too_long.size(), 8193u);
  struct Case {
    std::string name;
    std::string bytes;
    bool then_close;
    std::string answer;
  };
  // Two answers are told apart: a line that is no JSON array of strings is an invalid request,
  // while a proper array with the wrong words gets the usage text. So "[]" is a valid line with no
  // words and ends in usage.
  const std::vector<Case> cases = {
      {"8193 bytes", too_long, false, error_line(kInvalidRequest)},
      {"numbers", "[1,2]\n", false, error_line(kInvalidRequest)},
      {"empty line", "\n", false, error_line(kInvalidRequest)},
      {"object", "{\"action\":\"status\"}\n", false, error_line(kInvalidRequest)},
      {"bare string", "\"status\"\n", false, error_line(kInvalidRequest)},
      {"nested", "[[\"status\"]]\n", false, error_line(kInvalidRequest)},
      {"deep nesting", std::string(4000, '[') + "\n", false, error_line(kInvalidRequest)},
      {"mixed", "[\"add\",1]\n", false, error_line(kInvalidRequest)},
      {"trailing text", "[\"status\"] x\n", false, error_line(kInvalidRequest)},
      {"not UTF-8", "[\"add\",\"\xff\"]\n", false, error_line(kInvalidRequest)},
      {"no newline before the client stops", "[\"status\"]", true, error_line(kInvalidRequest)},
      {"nothing before the client stops", "", true, error_line(kInvalidRequest)},
      {"outside the grammar", "[\"SKIP\"]\n", false, error_line(kLauncherUsage)},
      {"unquoted query", "[\"search\",\"lofi\",\"beats\"]\n", false, error_line(kLauncherUsage)},
      {"no words", "[]\n", false, error_line(kLauncherUsage)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.bytes, c.then_close), c.answer) << c.name;
  }
  EXPECT_TRUE(page->messages().empty());
}

TEST_F(LauncherListener, TheRequestIsTheLineUpToItsNewline) {
  start();
  auto page = answering_page("main", "answered");
  struct Case {
    std::string name;
    std::string bytes;
    Json command;
  };
  // 10 + 8181 + 1 = 8192 bytes, so the newline is the last byte allowed; the bytes sent after it
  // must not count towards the limit.
  const std::string long_line = "[\"status\"]" + std::string(8192 - 11, ' ') + "\n";
  const std::vector<Case> cases = {
      {"a second line", "[\"status\"]\n[\"skip\"]\n", {{"action", "status"}}},
      {"text that is not JSON", "[\"skip\"]\nnot json at all", {{"action", "skip"}}},
      {"an empty second line", "[\"add\",\"x\"]\n\n", {{"action", "add"}, {"value", "x"}}},
      {"a line of 8192 bytes and more", long_line + "[\"skip\"]\n", {{"action", "status"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.bytes), "\"answered\"\n") << c.name;
    ASSERT_FALSE(page->messages().empty()) << c.name;
    EXPECT_EQ(page->messages().back()["command"], c.command) << c.name;
  }
  // One message for each case: what follows the first newline is never run as a second request.
  EXPECT_EQ(page->messages().size(), cases.size());
}

TEST_F(LauncherListener, ReadsALineOfExactly8192Bytes) {
  start();
  auto page = answering_page("main", "answered");
  // The largest `add` value inside the longest line, both limits met at once. The JSON takes 8 +
  // 4096 + 2 = 4106 bytes, then 4085 spaces and the newline bring it to 8192.
  std::string line = "[\"add\",\"" + std::string(4096, 'v') + "\"]";
  line += std::string(8191 - line.size(), ' ') + "\n";
  ASSERT_EQ(line.size(), 8192u);
  EXPECT_EQ(exchange(line), "\"answered\"\n");
  ASSERT_EQ(page->messages().size(), 1u);
  EXPECT_EQ(page->messages()[0]["command"]["value"], std::string(4096, 'v'));
}

TEST_F(LauncherListener, RelaysToThePlayerPageAndReturnsItsAnswer) {
  start();
  host_->set("floating", true, "room-42");
  auto main_page = answering_page("main", "from main");
  // Json sorts its members, so this value already has "provider" before "results" when it is
  // handed over, and the expected line shows that order.
  auto floating_page = answering_page("floating", Json{{"results", {1, 2}}, {"provider", "x"}});

  // The clock is read before and after the exchange. "expiresAt" must lie between the two readings
  // plus 15000, the default answer_wait in milliseconds.
  const std::uint64_t before = now_ms();
  EXPECT_EQ(ask({"search", "lofi beats", "youtube"}), R"({"provider":"x","results":[1,2]})"
                                                      "\n");
  const std::uint64_t after = now_ms();
  EXPECT_EQ(ask({"status"}), R"({"provider":"x","results":[1,2]})"
                             "\n");

  EXPECT_TRUE(main_page->messages().empty());
  auto raw = floating_page->raw();
  ASSERT_EQ(raw.size(), 2u);
  // Members in their fixed order; ids count from 0.
  const Json first = Json::parse(raw[0]);
  const std::uint64_t expires = first["expiresAt"].get<std::uint64_t>();
  EXPECT_GE(expires, before + 15000);
  EXPECT_LE(expires, after + 15000);
  // Compares the text rather than parsed values, since only the text shows the order of the
  // members.
  EXPECT_EQ(raw[0],
            R"({"id":0,"roomId":"room-42","expiresAt":)" + std::to_string(expires) +
                R"(,"command":{"action":"search","query":"lofi beats","provider":"youtube"}})");
  EXPECT_EQ(Json::parse(raw[1])["id"], 1);
  EXPECT_EQ(Json::parse(raw[1])["command"], Json::parse(R"({"action":"status"})"));
  // Answered requests have left the map, not just been marked as done.
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(LauncherListener, AnswersJoinARoomFirstWhenNoPageCanTakeTheRequest) {
  LauncherLimits limits;
  limits.answer_wait = 60s;  // none of these may wait for an answer
  start(limits);
  struct Case {
    std::string name;
    std::optional<std::string> player;
    bool trusted;
    std::optional<std::string> room;
    bool page_gone;
  };
  // Each case breaks one condition and keeps the others. For "floating" the window and room are
  // there, but only "main" has registered a channel.
  const std::vector<Case> cases = {
      {"no player window", std::nullopt, true, "room-1", false},
      {"page not at the trusted origin", "main", false, "room-1", false},
      {"not in a room", "main", true, std::nullopt, false},
      {"no channel for the player window", "floating", true, "room-1", false},
      {"sending to the page fails", "main", true, "room-1", true},
  };
  for (const auto& c : cases) {
    // A fresh page for each case replaces the last one, so neither old messages nor a page set as
    // gone carry over.
    auto page = register_page("main");
    if (c.page_gone) page->set_gone();
    host_->set(c.player, c.trusted, c.room);
    EXPECT_EQ(ask({"status"}), error_line(kJoinRoomFirst)) << c.name;
    EXPECT_TRUE(page->messages().empty()) << c.name;
    // Matters most for the failed send, where the request was already entered in `pending` and has
    // to be taken out again.
    EXPECT_EQ(pending_count(), 0u) << c.name;
  }
}

TEST_F(LauncherListener, AnswersWithinTheLimitOrTimesOut) {
  LauncherLimits limits;
  limits.answer_wait = 100ms;
  start(limits);
  auto page = register_page("main");  // never answers
  // The first request of a new Launcher has id 0, which is the id the late reply below uses.
  EXPECT_EQ(ask({"skip"}), error_line(kNoResponse));
  // The timeout itself removes the entry; nothing else would, as the page never replies.
  EXPECT_EQ(pending_count(), 0u);
  // The late answer is not an error and changes nothing.
  auto late = launcher_reply("main", *launcher_, 0, "late");
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late.value().is_null());
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(LauncherListener, OnlyTheWindowThatWasAskedMayAnswer) {
  start();
  host_->set("floating", true, "room-1");
  auto floating_page = register_page("floating");
  // ask blocks until the answer comes, so it runs on its own thread while this one sends the stray
  // replies.
  std::future<std::string> answer =
      std::async(std::launch::async, [this] { return ask({"status"}); });
  // Once the message has arrived, its id is known and the request is waiting, so the replies below
  // cannot come too early.
  ASSERT_TRUE(floating_page->wait_for(1));
  const auto id = floating_page->messages()[0]["id"].get<std::uint32_t>();

  auto stray = launcher_reply("main", *launcher_, id, "from main");
  ASSERT_TRUE(stray.ok());
  EXPECT_TRUE(stray.value().is_null());
  // The right window with an id nobody waits for; it must not end the request that does wait.
  EXPECT_EQ(launcher_reply("floating", *launcher_, id + 1, "wrong id").value(), nullptr);
  // Still waiting after 50 ms shows that neither stray reply ended the request, and the count
  // below that neither removed its entry.
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout) << "a stray answer counted";
  EXPECT_EQ(pending_count(), 1u);

  // An "error" member holding null is an ordinary answer to the listener and goes to the client
  // unchanged.
  EXPECT_EQ(launcher_reply("floating", *launcher_, id, Json{{"error", nullptr}}).value(), nullptr);
  EXPECT_EQ(answer.get(), R"({"error":null})"
                          "\n");
}

TEST_F(LauncherListener, ADestroyedWindowEndsItsWaitingRequestsAtOnce) {
  LauncherLimits limits;
  limits.answer_wait = 60s;
  start(limits);
  host_->set("floating", true, "room-1");
  auto floating_page = register_page("floating");
  auto main_page = register_page("main");
  std::future<std::string> a = std::async(std::launch::async, [this] { return ask({"status"}); });
  std::future<std::string> b = std::async(std::launch::async, [this] { return ask({"skip"}); });
  // Both requests must have reached the page before the windows are dropped; one arriving later
  // would find no channel and get the same answer for another reason.
  ASSERT_TRUE(floating_page->wait_for(2));

  drop_launcher_window(*launcher_, "main");  // not the asked window: nothing changes
  EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout);
  // The channel ends even though no request was waiting on that window.
  EXPECT_TRUE(main_page->ended());

  drop_launcher_window(*launcher_, "floating");
  // With answer_wait at 60 s, only the dropped window can end these waits. Dropping the senders
  // gives the join-a-room text, where a timeout would give kNoResponse.
  EXPECT_EQ(a.get(), error_line(kJoinRoomFirst));
  EXPECT_EQ(b.get(), error_line(kJoinRoomFirst));
  EXPECT_TRUE(floating_page->ended());
  // Its channel went with it.
  EXPECT_EQ(ask({"status"}), error_line(kJoinRoomFirst));
}

TEST_F(LauncherListener, ANewRegistrationReplacesTheOldChannel) {
  start();
  auto old_page = answering_page("main", "old");
  auto new_page = answering_page("main", "new");
  // Ended by the second registration itself, before a request is made.
  EXPECT_TRUE(old_page->ended());
  EXPECT_EQ(ask({"status"}), "\"new\"\n");
  EXPECT_TRUE(old_page->messages().empty());
}

TEST_F(LauncherListener, CapsTheAnswerText) {
  start();
  struct Case {
    std::size_t json_bytes;
    bool passes;
  };
  // One size on each side of the limit: 131071 bytes pass, 131072 do not. The limit leaves out the
  // newline, so the longest line is 131072 bytes.
  for (const Case c : {Case{kMaxAnswerTextBytes, true}, Case{kMaxAnswerTextBytes + 1, false}}) {
    const Json answer = std::string(c.json_bytes - 2, 'r');  // the quotes make up the rest
    auto page = answering_page("main", answer);
    const std::string line = ask({"search", "lofi"});
    if (c.passes) {
      EXPECT_EQ(line.size(), c.json_bytes + 1);
      EXPECT_EQ(line, answer.dump() + "\n");
    } else {
      EXPECT_EQ(line, error_line(kTooManyResults));
    }
  }
}

TEST_F(LauncherListener, RefusesAnAnswerNestedTooDeeplyToWrite) {
  start();
  auto page = register_page("main");
  // 60000 levels take only 120000 bytes, which is within kMaxAnswerTextBytes, so the depth limit
  // of 512 has to refuse this answer and not the size.
  page->respond_with([this](const Json& message) {
    // Parsed in place and moved on: copying a value this deep would itself recurse.
    AnswerJson deep = AnswerJson::parse(std::string(60000, '[') + std::string(60000, ']'));
    (void)launcher_reply("main", *launcher_, message["id"].get<std::uint32_t>(), std::move(deep));
  });
  // A reply still reaches the client: too deep gets the same text as too long.
  EXPECT_EQ(ask({"status"}), error_line(kTooManyResults));
}

TEST_F(LauncherListener, IdsWrapAround) {
  start();
  // The largest 32-bit value. The first request takes it, and the counter wraps to 0 for the
  // second.
  launcher_->next_id = 4294967295u;
  auto page = answering_page("main", "ok");
  ask({"status"});
  ask({"status"});
  auto messages = page->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["id"], 4294967295u);
  EXPECT_EQ(messages[1]["id"], 0u);
}

TEST_F(LauncherListener, ClosesAClientThatDoesNotFinishItsLineInTime) {
  LauncherLimits limits;
  limits.request_time = 100ms;
  start(limits);
  auto page = answering_page("main", "ok");
  // Silent, and trickling: the limit runs from the connection, not from the last byte.
  int silent = testing::connect_to(socket_path());
  // Four bytes 40 ms apart take about 160 ms, past the 100 ms limit, while no single gap reaches
  // it. A timer restarted by each byte would still be running.
  int trickle = testing::connect_to(socket_path());
  for (int i = 0; i < 4; ++i) {
    testing::send_all(trickle, "[");
    std::this_thread::sleep_for(40ms);
  }
  // An empty text means the connection was closed without a line: a client that runs out of time
  // gets no error object.
  EXPECT_EQ(testing::read_to_end(silent), std::optional<std::string>(""));
  EXPECT_EQ(testing::read_to_end(trickle), std::optional<std::string>(""));
  ::close(silent);
  ::close(trickle);
  EXPECT_TRUE(page->messages().empty());
}

TEST_F(LauncherListener, ASlowClientDoesNotHoldUpTheOthers) {
  start();  // the full 2 s for the request line
  auto page = answering_page("main", "ok");
  int silent = testing::connect_to(socket_path());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask({"status"}), "\"ok\"\n");
  // Well under the 2 s the silent client may hold its connection, so the answer did not wait for
  // it to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ::close(silent);
}

TEST_F(LauncherListener, HostileClientsGetAtMostOneLineAndHoldUpNoOne) {
  LauncherLimits limits;
  limits.request_time = 30s;  // the hostile clients end their lines themselves
  start(limits);
  auto page = answering_page("main", "ok");

  std::string noise(5000, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition, and the top eight bits of each step are taken.
  std::uint32_t seed = 12345;
  for (char& c : noise) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  // Seven clients, one fewer than kMaxLauncherConnections, which leaves a place for the
  // well-behaved request below. With more entries that request could be left waiting in the
  // backlog.
  const std::vector<std::string> hostile = {
      std::string(1 << 20, 'x'),
      std::string(1 << 20, '['),
      "[\"add\",\"" + std::string(20000, 'v') + "\"]\n",
      "\n\n\n",
      noise + "\n",
      "[\"status\"",
      std::string(8192, '\n'),
  };
  std::promise<void> release;
  // Shared, so that a single set_value lets all the clients go on.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> connected{0};
  std::vector<std::future<std::string>> outputs;
  for (const auto& bytes : hostile) {
    // `bytes` is copied because the loop variable changes while the thread runs; the rest is
    // captured by reference and outlives the futures.
    outputs.push_back(std::async(std::launch::async, [&, bytes] {
      int fd = testing::connect_to(socket_path());
      // The test waits for this count, so the request below is made only once all of them are
      // connected.
      ++connected;
      testing::send_all(fd, bytes);  // may fail once the listener has stopped reading
      released.wait();
      ::shutdown(fd, SHUT_WR);
      auto out = testing::read_to_end(fd);
      ::close(fd);
      return out.value_or("<read failed>");
    }));
  }
  while (connected < static_cast<int>(hostile.size())) std::this_thread::yield();
  // Answered while every hostile client still holds its connection.
  EXPECT_EQ(ask({"status"}), "\"ok\"\n");
  // Has to be reached on every path: the futures' destructors wait for their threads, which wait
  // for this. That is why the check before it must not leave the test early.
  release.set_value();

  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // The exact text shows one line per client, even for the input of three newlines or of 8192.
    EXPECT_EQ(outputs[i].get(), error_line(kInvalidRequest)) << "client " << i;
  }
  // The one message is the well-behaved request; nothing of the other input got to the page.
  EXPECT_EQ(page->messages().size(), 1u);
}

TEST_F(LauncherListener, HandlesEightConnectionsAtOnceAndQueuesTheNinth) {
  LauncherLimits limits;
  limits.answer_wait = 60s;
  start(limits);
  auto page = register_page("main");  // keeps every request waiting
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async, [this] { return ask({"status"}); }));
  }
  // Eight messages mean that eight connections are accepted and waiting for an answer, so the
  // limit is reached before the ninth client starts.
  ASSERT_TRUE(page->wait_for(8));
  auto ninth = std::async(std::launch::async, [this] { return ask({"skip"}); });
  // Connected and sent, but not accepted: the page hears nothing of it.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(page->messages().size(), 8u);

  const auto first_id = page->messages()[0]["id"].get<std::uint32_t>();
  (void)launcher_reply("main", *launcher_, first_id, "one");
  // One answer ends one connection, and its place goes to the ninth client.
  ASSERT_TRUE(page->wait_for(9));
  EXPECT_EQ(page->messages()[8]["command"]["action"], "skip");

  // This list includes the request already answered with "one". That second reply finds nothing
  // waiting and is ignored.
  for (const Json& message : page->messages()) {
    (void)launcher_reply("main", *launcher_, message["id"].get<std::uint32_t>(), "done");
  }
  int ones = 0;
  for (auto& answer : answers) ones += answer.get() == "\"one\"\n";
  // The eight clients race, so which of them got the first id is unknown; only the number of "one"
  // answers can be checked.
  EXPECT_EQ(ones, 1);
  EXPECT_EQ(ninth.get(), "\"done\"\n");
}

TEST_F(LauncherListener, GoesOnAcceptingAfterTheProcessRanOutOfDescriptors) {
  if (auto why = framework::testing::DescriptorsUsedUp::unusable()) GTEST_SKIP() << why;
  start();
  auto page = answering_page("main", "ok");
  EXPECT_EQ(ask({"status"}), "\"ok\"\n");  // the loop runs and waits for the next client
  // Made before the descriptors run out; connecting needs none.
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const sockaddr_un address = testing::unix_address(socket_path());
  {
    // The shortage lasts only for this block. The descriptors have to be free again before the
    // client can be accepted.
    framework::testing::DescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.none_left());
    // Succeeds without the listener's help: the kernel completes a Unix connection as soon as it
    // is in the backlog.
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The listener is woken for the connection and cannot take it for want of a descriptor.
    std::this_thread::sleep_for(300ms);
  }
  // Sent on the connection made during the shortage, so an answer shows that it stayed queued and
  // the loop came back for it.
  ASSERT_TRUE(testing::send_all(client, Json(std::vector<std::string>{"status"}).dump() + "\n"));
  EXPECT_EQ(testing::read_to_end(client), std::optional<std::string>("\"ok\"\n"));
  ::close(client);
  EXPECT_EQ(ask({"status"}), "\"ok\"\n");  // and the ones after it
}

TEST_F(LauncherListener, TheClientHearsEveryAnswerOfTheListener) {
  start();
  auto page = answering_page("main", Json{{"title", "t"}});
  // Uses the real client instead of raw bytes, so its output and exit status are checked against
  // this listener.
  testing::CliRun ok = testing::run_cli({"status"});
  EXPECT_EQ(ok.output, R"({"title":"t"})"
                       "\n");
  EXPECT_EQ(ok.status, 0);

  // Within the grammar's 4096 bytes, but escaped in JSON the line grows past 8192 bytes: the
  // listener stops reading, and its answer must still reach the client.
  testing::CliRun refused = testing::run_cli({"add", std::string(4096, '\x01')});
  EXPECT_EQ(refused.output, error_line(kInvalidRequest));
  EXPECT_EQ(refused.status, 1);

  host_->set(std::nullopt, true, std::nullopt);
  testing::CliRun no_window = testing::run_cli({"skip"});
  EXPECT_EQ(no_window.output, error_line(kJoinRoomFirst));
  EXPECT_EQ(no_window.status, 1);
}

// Setup is finished when start_launcher_listener returns, so most tests here never start the
// runtime, and the accept loop stays idle.
class LauncherListenerStart : public testing::DataHomeTest {
 protected:
  // Each call makes its own Launcher and host. Tests that need the Launcher afterwards call
  // start_launcher_listener themselves.
  framework::Result<void> start() {
    return start_launcher_listener(runtime_.executor(), std::make_shared<Launcher>(),
                                   std::make_shared<FakeHost>());
  }
  framework::Runtime runtime_;
};

TEST_F(LauncherListenerStart, CreatesAPrivateDirectoryAndASocket) {
  ::umask(022);
  // With the umask set above, a directory made with default permissions would come out as 0755, so
  // 0700 has to come from the listener.
  ASSERT_TRUE(start().ok());
  struct stat st {};
  // lstat looks at the entry itself and not at what a link points to, so a link here would not
  // pass for a directory.
  ASSERT_EQ(::lstat(cli_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((root_ / "app.orvo.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(LauncherListenerStart, TheEndOfTheRunRemovesItsOwnSocketOnly) {
  auto launcher = std::make_shared<Launcher>();
  ASSERT_TRUE(
      start_launcher_listener(runtime_.executor(), launcher, std::make_shared<FakeHost>()).ok());
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  remove_launcher_socket(*launcher);
  EXPECT_FALSE(std::filesystem::exists(socket_path()));

  // A socket bound at the path by someone else after this run started is not this run's.
  auto second = std::make_shared<Launcher>();
  ASSERT_TRUE(
      start_launcher_listener(runtime_.executor(), second, std::make_shared<FakeHost>()).ok());
  // Takes away the second run's file and binds another socket at the same path. The path still
  // matches, so only the recorded device and inode can tell the two apart.
  ASSERT_EQ(::unlink(socket_path().c_str()), 0);
  int other = testing::listen_at(socket_path());
  ASSERT_GE(other, 0);
  remove_launcher_socket(*second);
  struct stat st {};
  // The other socket's file is still in place after the removal was asked for.
  EXPECT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ::close(other);
}

TEST_F(LauncherListenerStart, ReplacesASocketLeftByAnEarlierRun) {
  std::filesystem::create_directories(cli_dir());
  // Set by hand because create_directories follows the umask, and a directory open to others would
  // be refused before the old socket is looked at.
  std::filesystem::permissions(root_ / "app.orvo.desktop", std::filesystem::perms::owner_all);
  std::filesystem::permissions(cli_dir(), std::filesystem::perms::owner_all);
  // Closing a Unix socket leaves its file behind, and a bind at that path fails until the file is
  // removed.
  int stale = testing::listen_at(socket_path());
  ::close(stale);
  ASSERT_TRUE(start().ok());
  // The one test of this fixture that needs the accept loop, because it asks for an answer.
  runtime_.start();
  // The new listener answers (no page has registered yet).
  int fd = testing::connect_to(socket_path());
  ASSERT_GE(fd, 0);
  testing::send_all(fd, "[\"status\"]\n");
  EXPECT_EQ(testing::read_to_end(fd), error_line(kJoinRoomFirst));
  ::close(fd);
}

TEST_F(LauncherListenerStart, RefusesADirectoryOthersCanReach) {
  // Each mode gives the group or others at least one bit. 0701 is the narrowest: others may only
  // pass through, and that is enough to be refused.
  for (auto mode : {0750, 0705, 0701, 0770}) {
    std::filesystem::create_directories(cli_dir());
    // chmod sets the exact mode whatever the umask; from the second round on, the directory
    // already exists.
    ASSERT_EQ(::chmod(cli_dir().c_str(), mode), 0);
    auto started = start();
    ASSERT_FALSE(started.ok()) << std::oct << mode;
    EXPECT_EQ(started.error(), "Launcher directory must be private") << std::oct << mode;
    // Not changed by the attempt.
    struct stat st {};
    ASSERT_EQ(::lstat(cli_dir().c_str(), &st), 0);
    // The listener refuses the directory instead of tightening its mode.
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), mode);
  }
}

TEST_F(LauncherListenerStart, RefusesADirectoryOfAnotherUser) {
  std::filesystem::create_directories(cli_dir());
  // The mode is private, so the owner is all that is left to refuse.
  ASSERT_EQ(::chmod(cli_dir().c_str(), 0700), 0);
  // Giving a directory to another user needs privileges an ordinary account lacks, so the test is
  // skipped there.
  if (::chown(cli_dir().c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs to give files away";
  auto started = start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Launcher directory must be private");
}

TEST_F(LauncherListenerStart, RefusesASymbolicLinkAsTheDirectory) {
  std::filesystem::create_directories(root_ / "elsewhere");
  // The target would pass every check on its own, so the refusal has to come from the link.
  std::filesystem::permissions(root_ / "elsewhere", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(root_ / "app.orvo.desktop");
  std::filesystem::create_directory_symlink(root_ / "elsewhere", cli_dir());
  auto started = start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Launcher directory must be private");
}

TEST_F(LauncherListenerStart, LeavesAnythingButASocketAtThePathAlone) {
  std::filesystem::create_directories(cli_dir());
  std::filesystem::permissions(cli_dir(), std::filesystem::perms::owner_all);
  {
    // An ordinary file where the socket belongs. Clearing away an old socket must not extend to
    // this.
    std::FILE* f = std::fopen(socket_path().c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  auto started = start();
  ASSERT_FALSE(started.ok());
  EXPECT_FALSE(started.error().empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(socket_path()));
  // Four bytes, the length of "keep": the file was neither emptied nor replaced.
  EXPECT_EQ(std::filesystem::file_size(socket_path()), 4u);
}

TEST_F(LauncherListenerStart, IgnoresARelativeDataHomeForHome) {
  const char* home = std::getenv("HOME");
  // Copied before HOME is changed, since setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", root_.c_str(), 1);
  // EXPECT rather than ASSERT, so that a failure still goes on to restore HOME for the tests after
  // this one.
  EXPECT_TRUE(start().ok());
  EXPECT_TRUE(std::filesystem::exists(root_ / ".local/share/app.orvo.desktop/cli/orvo.sock"));
  if (saved) {
    ::setenv("HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace orvo_desktop::launcher
