// The feed task against a page stand-in: what reaches the page, in which order, and that a
// page that takes nothing gets no unbounded backlog.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tray/tray.h"

namespace orvo_desktop::tray {
namespace {

using namespace std::chrono_literals;

// What a page would receive. Until take() is called, everything sent stays in its backlog,
// like a page that has not polled.
struct Page : framework::ChannelSink {
  std::mutex m;
  std::vector<std::string> messages;
  std::size_t waiting = 0;
  bool open = true;
  bool deliver(std::uint32_t, std::uint64_t, std::string json) override {
    std::lock_guard lock(m);
    messages.push_back(std::move(json));
    ++waiting;
    return true;
  }
  void end(std::uint32_t, std::uint64_t) override {}
  bool alive() const override { return open; }
  std::size_t backlog(std::uint32_t) const override { return waiting; }
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    waiting = 0;
    return std::exchange(messages, {});
  }
};

std::shared_ptr<const NowPlaying> track(std::string title, double duration, bool playing) {
  auto np = std::make_shared<NowPlaying>();
  np->roomId = "r";
  np->title = std::move(title);
  np->durationMs = duration;
  np->positionMs = 30000;
  np->positionAt = 0;
  np->isPlaying = playing;
  return np;
}

struct Feed {
  boost::asio::io_context ctx;
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::optional<framework::LatestSender<TrayFeed>> sender;
  std::future<void> done;

  explicit Feed(TrayFeed initial) {
    auto [tx, rx] = framework::latest_channel(ctx.get_executor(), std::move(initial));
    sender.emplace(std::move(tx));
    done = boost::asio::co_spawn(ctx, run_tray_feed(std::move(rx), framework::Channel(page, 1)),
                                 boost::asio::use_future);
  }
  void settle(std::chrono::milliseconds d = 30ms) {
    ctx.run_for(d);
    ctx.restart();
  }
  bool ended() { return done.wait_for(0s) == std::future_status::ready; }
};

const std::string kPausedTrack =
    R"({"kind":"track","data":{"roomId":"r","roomName":null,"title":"Song","publisher":null,)"
    R"("thumbnailUrl":null,"durationMs":120000,"positionMs":30000,"positionAt":0,"volume":0,)"
    R"("isPlaying":false,"canPlay":false,"canSkip":false}})";
const std::string kPausedProgress =
    R"({"kind":"progress","data":{"elapsed":"0:30","duration":"2:00","seconds":30,"total":120,)"
    R"("fraction":0.25}})";

TEST(TrayFeed, WhatEachValueSendsToThePage) {
  struct Case {
    const char* name;
    TrayFeed value;
    std::vector<std::string> sent;
  };
  const std::string none = R"({"kind":"track","data":null})";
  const Case cases[] = {
      {"hidden", TrayFeed{}, {}},
      {"shown, nothing plays", TrayFeed{true, nullptr}, {none}},
      {"shown, untitled", TrayFeed{true, track("", 120000, true)}, {none}},
      {"shown, paused",
       TrayFeed{true, track("Song", 120000, false)},
       {kPausedTrack, kPausedProgress}},
  };
  for (const auto& c : cases) {
    Feed f(c.value);
    f.settle();
    EXPECT_EQ(f.page->take(), c.sent) << c.name;
    f.sender.reset();
    f.settle();
    EXPECT_TRUE(f.ended()) << c.name << ": the task ends with its sender";
  }
  // No duration: the track alone, no progress at all.
  Feed f(TrayFeed{true, track("Song", 0, true)});
  f.settle(1500ms);
  const auto sent = f.page->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind(R"({"kind":"track","data":{)", 0), 0u);
}

TEST(TrayFeed, HidingSilencesAndShowingSendsTheTrackAgain) {
  Feed f(TrayFeed{true, track("Song", 120000, false)});
  f.settle();
  EXPECT_EQ(f.page->take().size(), 2u);
  f.sender->send(TrayFeed{});
  f.settle();
  EXPECT_TRUE(f.page->take().empty());
  f.sender->send(TrayFeed{true, track("Song", 120000, false)});
  f.settle();
  EXPECT_EQ(f.page->take(), (std::vector<std::string>{kPausedTrack, kPausedProgress}));
}

TEST(TrayFeed, PlayingTrackTicksEverySecondUntilItsEnd) {
  auto np = std::make_shared<NowPlaying>(*track("Song", 1e15, true));
  Feed f(TrayFeed{true, np});
  f.settle(2500ms);
  auto sent = f.page->take();
  // The track, its progress at once, then one more each second.
  ASSERT_GE(sent.size(), 4u);
  ASSERT_LE(sent.size(), 5u);
  for (std::size_t i = 1; i < sent.size(); ++i)
    EXPECT_EQ(sent[i].rfind(R"({"kind":"progress")", 0), 0u) << sent[i];

  // A track past its end sends its last progress and stops.
  f.sender->send(TrayFeed{true, track("Song", 1000, true)});
  f.settle(1500ms);
  sent = f.page->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find(R"("elapsed":"0:01","duration":"0:01")"), std::string::npos);
  EXPECT_NE(sent[1].find(R"("fraction":1.0)"), std::string::npos);
}

TEST(TrayFeed, APageThatTakesNothingGetsABoundedBacklog) {
  Feed f(TrayFeed{true, track("Song", 120000, false)});
  f.settle();
  for (int i = 0; i < 200; ++i) {
    f.sender->send(TrayFeed{true, track("Song " + std::to_string(i), 120000, false)});
    f.settle(2ms);
  }
  f.settle();
  const auto held = f.page->take();
  EXPECT_LE(held.size(), kFeedBacklog);
  // Once the page has caught up it gets the newest track, and its progress.
  f.settle(1200ms);
  const auto caught_up = f.page->take();
  ASSERT_EQ(caught_up.size(), 2u);
  EXPECT_NE(caught_up[0].find(R"("title":"Song 199")"), std::string::npos);
  EXPECT_EQ(caught_up[1].rfind(R"({"kind":"progress")", 0), 0u);
}

TEST(TrayFeed, EndsWhenThePageIsGone) {
  Feed f(TrayFeed{});
  f.settle();
  f.page->open = false;
  f.sender->send(TrayFeed{true, nullptr});
  f.settle();
  EXPECT_TRUE(f.ended());
  EXPECT_TRUE(f.page->take().empty());
}

}  // namespace
}  // namespace orvo_desktop::tray
