/*
 * Encodes Cast messages in protobuf wire format, puts a length in front, and reverses both for
 * incoming bytes. A sender passes the result of encode_cast_message to cast_frame. A receiver
 * feeds raw chunks of any size to CastFrameReader and calls next until it returns nothing. The
 * reader keeps unread bytes between calls and stops for good after an oversized length.
 */
#include "cast/framing.h"

#include "cast/utf8.h"

#include <cstring>

namespace orvo_desktop::cast {

// Writes seven bits at a time, lowest first, with the top bit set on all but the last byte: 300
// becomes AC 02. Zero is written as one 00 byte.
void put_varint(Bytes& buffer, std::uint64_t value) {
  while (value >= 0x80) {
    buffer.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  buffer.push_back(static_cast<std::uint8_t>(value));
}

void put_length_delimited(Bytes& buffer, std::uint32_t field, std::string_view data) {
  // The key is one byte, so field must be at most 15; field 6 gives 50, or 0x32.
  buffer.push_back(static_cast<std::uint8_t>(field * 8 + 2));
  put_varint(buffer, data.size());
  buffer.insert(buffer.end(), data.begin(), data.end());
}

// On success position is just past the number. On failure it may already have moved, so the caller
// has to give up on the data.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> data,
                                         std::size_t& position) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (;;) {
    if (position >= data.size()) return std::nullopt;
    const std::uint8_t byte = data[position++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
    shift += 7;
    // Allows ten bytes, with shifts 0 to 63, enough for 64 bits; a longer run would shift out of
    // range.
    if (shift > 63) return std::nullopt;
  }
}

Bytes encode_cast_message(std::string_view source, std::string_view destination,
                          std::string_view namespace_, std::string_view payload) {
  Bytes out;
  out.reserve(payload.size() + 96);
  // Fields 1 and 5 are numbers written as zero: 0x08 is 1 * 8 + 0 and 0x28 is 5 * 8 + 0.
  out.push_back(0x08);
  out.push_back(0x00);
  put_length_delimited(out, 2, source);
  put_length_delimited(out, 3, destination);
  put_length_delimited(out, 4, namespace_);
  out.push_back(0x28);
  out.push_back(0x00);
  put_length_delimited(out, 6, payload);
  return out;
}

// Fields may come in any order. A missing one stays empty, and a repeated one keeps its last
// value.
std::optional<CastMessage> decode_cast_message(std::span<const std::uint8_t> data) {
  CastMessage m;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto key = read_varint(data, pos);
    if (!key) return std::nullopt;
    const std::uint64_t wire = *key % 8;
    const std::uint64_t field = *key / 8;
    if (wire == 2) {
      const auto len = read_varint(data, pos);
      if (!len) return std::nullopt;
      // Compares with the bytes left instead of adding to pos, so a huge length cannot overflow.
      if (*len > data.size() - pos) return std::nullopt;
      const auto bytes = data.subspan(pos, static_cast<std::size_t>(*len));
      pos += static_cast<std::size_t>(*len);
      std::string* target = nullptr;
      switch (field) {
        case 2:
          target = &m.source_id;
          break;
        case 3:
          target = &m.destination_id;
          break;
        case 4:
          target = &m.namespace_;
          break;
        case 6:
          target = &m.payload_utf8;
          break;
        // Unknown fields are stepped over without a UTF-8 check.
        default:
          break;
      }
      if (target) {
        if (!is_valid_utf8(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
          return std::nullopt;
        target->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
    } else if (wire == 0) {
      if (!read_varint(data, pos)) return std::nullopt;
    } else {
      // The size of other wire types is not handled here, so the rest cannot be located and the
      // message fails.
      return std::nullopt;
    }
  }
  return m;
}

Bytes cast_frame(std::span<const std::uint8_t> message) {
  Bytes frame;
  frame.reserve(message.size() + 4);
  // The length excludes its own four bytes and goes out highest byte first: 300 becomes 00 00 01
  // 2C.
  const auto n = static_cast<std::uint32_t>(message.size());
  frame.push_back(static_cast<std::uint8_t>(n >> 24));
  frame.push_back(static_cast<std::uint8_t>(n >> 16));
  frame.push_back(static_cast<std::uint8_t>(n >> 8));
  frame.push_back(static_cast<std::uint8_t>(n));
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

// Invalid UTF-8 in a string is replaced during the dump, where the default handler would throw.
std::string cast_json_text(const nlohmann::json& payload) {
  // nlohmann::json keeps object members in a std::map, so keys come out in byte order.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_failure_text(const boost::system::error_code& ec) {
  return "Lost connection to the Cast device (" + ec.message() + ")";
}

void CastFrameReader::feed(std::span<const std::uint8_t> bytes) {
  if (ended_) return;
  // Compact once the consumed prefix dominates, so a long session does not grow the buffer.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Returns one message per call and skips frames that do not decode.
std::optional<CastMessage> CastFrameReader::next() {
  while (!ended_) {
    const std::size_t available = buffer_.size() - start_;
    if (available < 4) return std::nullopt;
    const std::uint8_t* p = buffer_.data() + start_;
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                               (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    if (length > kMaxFrameLength) {
      // After a bad length the next frame start is unknown, so the reader ends, and later feeds
      // are ignored.
      ended_ = true;
      buffer_.clear();
      start_ = 0;
      return std::nullopt;
    }
    // start_ has not moved, so the same header is read again once more bytes arrive.
    if (available - 4 < length) return std::nullopt;
    auto decoded = decode_cast_message(std::span(p + 4, length));
    // Advances even when decoding failed, otherwise the loop would retry the same frame forever.
    start_ += 4 + length;
    if (decoded) return decoded;
  }
  return std::nullopt;
}

}  // namespace orvo_desktop::cast
