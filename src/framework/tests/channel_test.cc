/*
 * Runs channels against a sink that writes down each delivery as id:index:text, so order and
 * numbering can be compared as plain strings. Copies of a channel share one counter and one end
 * message.
 */
#include "framework/channel.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvo_desktop::framework {
namespace {

struct RecordingSink : ChannelSink {
  std::vector<std::string> seen;
  // Set to false by a test to play a closed page; deliver would still return true, so the failure
  // must come from alive().
  bool page_alive = true;
  bool deliver(std::uint32_t id, std::uint64_t index, std::string json) override {
    seen.push_back(std::to_string(id) + ":" + std::to_string(index) + ":" + json);
    return true;
  }
  void end(std::uint32_t id, std::uint64_t index) override {
    seen.push_back(std::to_string(id) + ":" + std::to_string(index) + ":end");
  }
  bool alive() const override { return page_alive; }
};

TEST(Channel, NumbersMessagesInOrderAndEndsWhenTheLastCopyGoes) {
  auto sink = std::make_shared<RecordingSink>();
  {
    Channel a(sink, 7);
    Channel b = a;
    EXPECT_TRUE(a.send({{"n", 1}}));
    EXPECT_TRUE(b.send_json_text("\"two\""));
    { Channel gone = a; }
    // One copy of three has gone without an end message. The end takes the next index, 2, when a
    // and b go.
    EXPECT_EQ(sink->seen.size(), 2u);
  }
  EXPECT_EQ(sink->seen, (std::vector<std::string>{"7:0:{\"n\":1}", "7:1:\"two\"", "7:2:end"}));
}

TEST(Channel, SendFailsOnceThePageIsGone) {
  auto sink = std::make_shared<RecordingSink>();
  Channel c(sink, 1);
  sink->page_alive = false;
  EXPECT_FALSE(c.send(nullptr));
  EXPECT_TRUE(sink->seen.empty());
}

}  // namespace
}  // namespace orvo_desktop::framework
