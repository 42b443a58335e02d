#pragma once
// Cast v2 channel messages and their frames, encoded by hand.
//
// A frame is a 4-byte big-endian length followed by that many bytes of one CastMessage in
// protocol-buffers wire format. Only the few wire rules the message needs are implemented.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "framework/result.h"

namespace orvo_desktop::cast {

inline constexpr std::string_view kSenderId = "sender-orvo";
inline constexpr std::size_t kMaxFrameLength = 1048576;
inline constexpr std::chrono::milliseconds kFrameWriteLimit{20000};

struct CastMessage {
  std::string source_id;
  std::string destination_id;
  std::string namespace_;
  std::string payload_utf8;
  bool operator==(const CastMessage&) const = default;
};

using Bytes = std::vector<std::uint8_t>;

// Appends key (field * 8 + 2), the varint length of data, then data.
void put_length_delimited(Bytes& buffer, std::uint32_t field, std::string_view data);
void put_varint(Bytes& buffer, std::uint64_t value);
// Reads one varint of at most 10 bytes at position, moving position past it.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> data, std::size_t& position);

Bytes encode_cast_message(std::string_view source, std::string_view destination,
                          std::string_view namespace_, std::string_view payload);
std::optional<CastMessage> decode_cast_message(std::span<const std::uint8_t> data);

// The frame prefix joined with the message: what one write puts on the wire.
Bytes cast_frame(std::span<const std::uint8_t> message);

// Compact JSON with object keys in ascending byte order.
std::string cast_json_text(const nlohmann::json& payload);

// Splits a byte stream into decoded messages. Bytes may arrive in pieces of any size; a
// partly received frame is kept until the rest comes. An oversized length ends the stream
// for good; a frame that does not decode is dropped.
class CastFrameReader {
 public:
  // Adds received bytes. Ignored once the stream has ended.
  void feed(std::span<const std::uint8_t> bytes);
  // The next decoded message, if a whole frame is buffered.
  std::optional<CastMessage> next();
  bool ended() const { return ended_; }
  // Ends the stream (the connection failed); buffered whole frames are still returned.
  void finish() { finished_ = true; }
  bool finished() const { return finished_; }

 private:
  Bytes buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
  bool finished_ = false;
};

std::string write_failure_text(const boost::system::error_code& ec);

// Writes one frame as one buffer in one write, all within `limit`.
template <class Stream>
boost::asio::awaitable<framework::Result<void>> write_cast_frame(
    Stream& stream, std::span<const std::uint8_t> message,
    std::chrono::steady_clock::duration limit = kFrameWriteLimit) {
  using namespace boost::asio::experimental::awaitable_operators;
  const Bytes frame = cast_frame(message);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome =
      co_await (boost::asio::async_write(stream, boost::asio::buffer(frame),
                                         boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (outcome.index() == 1) co_return framework::fail("The Cast device stopped reading messages");
  auto [ec, n] = std::get<0>(outcome);
  (void)n;
  if (ec) co_return framework::fail(write_failure_text(ec));
  co_return framework::Result<void>{};
}

template <class Stream>
boost::asio::awaitable<framework::Result<void>> send_cast_json(
    Stream& stream, std::string_view destination, std::string_view namespace_,
    const nlohmann::json& payload, std::chrono::steady_clock::duration limit = kFrameWriteLimit) {
  const Bytes message =
      encode_cast_message(kSenderId, destination, namespace_, cast_json_text(payload));
  co_return co_await write_cast_frame(stream, message, limit);
}

// Reads the next message from the stream, or nothing once the stream has ended (read
// failure, peer closed, oversized length). The reader keeps partial frames between calls.
template <class Stream>
boost::asio::awaitable<std::optional<CastMessage>> read_cast_frames(Stream& stream,
                                                                    CastFrameReader& reader) {
  std::vector<std::uint8_t> chunk(16384);
  for (;;) {
    if (auto m = reader.next()) co_return m;
    if (reader.ended() || reader.finished()) co_return std::nullopt;
    auto [ec, n] = co_await stream.async_read_some(
        boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) reader.feed(std::span(chunk.data(), n));
    // Whole frames that arrived before a failure are still delivered by the next round.
    if (ec) reader.finish();
  }
}

}  // namespace orvo_desktop::cast
