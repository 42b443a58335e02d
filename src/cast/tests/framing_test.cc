/*
 * Checks the Cast framing code in layers: varints, the message built from them, the
 * length-prefixed frame, and the reader that turns a byte stream back into messages. Expected
 * bytes are written by hand, so an encoder and decoder that share the same mistake cannot agree
 * their way to a pass. Frames built by the encoder are then fed to the reader, which must be
 * drained with next() after each feed. The small builders at the top let hex, characters and text
 * be joined into one buffer.
 */
#include "cast/framing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo_desktop::cast {
namespace {

// Taking int lets hex values and character literals share one braced list; each is cut to its low
// eight bits.
Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Copies the characters alone, with no terminator or length, so callers write the length byte
// themselves.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CastFraming, HeartbeatPingFrameIsExactlyTheExpectedBytes) {
  const auto msg =
      encode_cast_message("sender-orvo", "receiver-0", "urn:x-cast:com.google.cast.tp.heartbeat",
                          cast_json_text({{"type", "PING"}}));
  // The sum is 2 + (2+11) + (2+10) + (2+39) + 2 + (2+15) = 87, which is also the 0x57 in the
  // frame's prefix below.
  ASSERT_EQ(msg.size(), 87u);
  const auto frame = cast_frame(msg);
  // The first four bytes are the big-endian message length, which does not count the prefix
  // itself. In the rest, each string follows a key byte and its length, such as 0x12 0x0B before
  // the 11 characters of the sender.
  const Bytes expected =
      concat({bytes({0x00, 0x00, 0x00, 0x57, 0x08, 0x00, 0x12, 0x0B}), text("sender-orvo"),
              bytes({0x1A, 0x0A}), text("receiver-0"), bytes({0x22, 0x27}),
              text("urn:x-cast:com.google.cast.tp.heartbeat"), bytes({0x28, 0x00, 0x32, 0x0F}),
              text(R"({"type":"PING"})")});
  EXPECT_EQ(frame, expected);
}

TEST(CastFraming, EncodesLengthsAsVarintsAndKeepsEmptyFields) {
  // 128 is the smallest length that needs a second varint byte, so a single-byte length would fail
  // here.
  const std::string payload(128, 'x');
  const auto msg = encode_cast_message("s", "", "n", payload);
  // 08 00 | 12 01 's' | 1A 00 | 22 01 'n' | 28 00 | 32 80 01 payload
  const Bytes head = bytes(
      {0x08, 0x00, 0x12, 0x01, 's', 0x1A, 0x00, 0x22, 0x01, 'n', 0x28, 0x00, 0x32, 0x80, 0x01});
  ASSERT_EQ(msg.size(), head.size() + 128);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), msg.begin()));
  auto decoded = decode_cast_message(msg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->destination_id, "");
  EXPECT_EQ(decoded->payload_utf8, payload);

  struct Case {
    std::uint64_t value;
    Bytes encoded;
  };
  // Seven bits go in each byte, lowest first, with the high bit set while more follow. 300 has low
  // bits 0x2C, giving 0xAC, and 300 >> 7 leaves 0x02.
  for (const auto& c : std::vector<Case>{{0, bytes({0})},
                                         {127, bytes({0x7F})},
                                         {128, bytes({0x80, 0x01})},
                                         {300, bytes({0xAC, 0x02})},
                                         {1048576, bytes({0x80, 0x80, 0x40})}}) {
    Bytes b;
    put_varint(b, c.value);
    EXPECT_EQ(b, c.encoded) << c.value;
    // The read moves pos past what it consumed, so it has to finish exactly at the end of the
    // buffer.
    std::size_t pos = 0;
    EXPECT_EQ(read_varint(b, pos), c.value);
    EXPECT_EQ(pos, b.size());
  }
}

TEST(CastFraming, ReadVarintStopsAtTenBytes) {
  // Ten bytes, the last with only its low bit: the full 64-bit range.
  Bytes max = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  std::size_t pos = 0;
  EXPECT_EQ(read_varint(max, pos), UINT64_MAX);
  // Bits beyond bit 63 are dropped rather than rejected.
  Bytes high = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F});
  pos = 0;
  // Nine bytes carry bits 0 to 62, all zero here. The tenth, 0x7F, is shifted by 63, so only its
  // lowest bit still fits.
  EXPECT_EQ(read_varint(high, pos), std::uint64_t{1} << 63);
  // The tenth byte still has its high bit set, so an eleventh would be needed.
  Bytes eleven = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  pos = 0;
  EXPECT_FALSE(read_varint(eleven, pos));
  Bytes truncated = bytes({0x80});
  pos = 0;
  EXPECT_FALSE(read_varint(truncated, pos));
  Bytes empty;
  pos = 0;
  EXPECT_FALSE(read_varint(empty, pos));
}

TEST(CastFraming, DecodeSkipsAndRejectsFieldsAsTheWireRulesSay) {
  struct Case {
    const char* what;
    Bytes data;
    std::optional<CastMessage> expected;
  };
  // A valid field placed after a skipped one shows that decoding resumes at the right byte; placed
  // before a rejected one, it shows that fields already read are discarded too.
  const Bytes ns = concat({bytes({0x22, 0x01}), text("n")});
  // A key is the field number times 8 plus the wire type: 0x3A is field 7 with type 2, 0x0D is
  // field 1 with type 5. Types 0 and 2 can be skipped, while a type whose extent is not handled
  // fails the whole message. An empty CastMessage means accepted with nothing set, unlike nullopt.
  const std::vector<Case> cases = {
      {"empty input", {}, CastMessage{}},
      {"binary payload skipped", concat({bytes({0x3A, 0x02, 0xFF, 0xFE}), ns}),
       CastMessage{"", "", "n", ""}},
      {"varint fields 1 and 5 skipped", concat({bytes({0x08, 0x96, 0x01, 0x28, 0x05}), ns}),
       CastMessage{"", "", "n", ""}},
      {"unknown length-delimited field skipped", concat({bytes({0x7A, 0x01, 'z'}), ns}),
       CastMessage{"", "", "n", ""}},
      {"field 0 length-delimited skipped", concat({bytes({0x02, 0x01, 'z'}), ns}),
       CastMessage{"", "", "n", ""}},
      {"last namespace wins", concat({ns, bytes({0x22, 0x01, 'm'})}), CastMessage{"", "", "m", ""}},
      {"fixed64 rejected", concat({ns, bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8})}), std::nullopt},
      {"fixed32 rejected", concat({ns, bytes({0x0D, 1, 2, 3, 4})}), std::nullopt},
      {"group start rejected", bytes({0x0B}), std::nullopt},
      {"group end rejected", bytes({0x0C}), std::nullopt},
      {"wire type 6 rejected", bytes({0x0E}), std::nullopt},
      {"invalid UTF-8 text rejected", bytes({0x12, 0x02, 0xC3, 0x28}), std::nullopt},
      {"surrogate rejected", bytes({0x12, 0x03, 0xED, 0xA0, 0x80}), std::nullopt},
      {"invalid UTF-8 in skipped field fine", concat({bytes({0x3A, 0x01, 0xC3}), ns}),
       CastMessage{"", "", "n", ""}},
      {"length past the end", bytes({0x12, 0x05, 'a', 'b'}), std::nullopt},
      {"huge length does not wrap",
       bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), std::nullopt},
      {"eleven-byte varint",
       bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       std::nullopt},
      {"truncated key", bytes({0x80}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_cast_message(c.data), c.expected) << c.what;
  }
}

Bytes frame_of(const Bytes& message) { return cast_frame(message); }

TEST(CastFrameReader, HandlesLengthLimitsSkippedFramesAndPieces) {
  const auto good = encode_cast_message("a", "b", "c", "{}");
  // Field 1 with wire type 5, which the decoder rejects; the frame around it is well formed, so
  // the reader can step over it.
  const Bytes garbage = bytes({0x0D, 1, 2, 3, 4});
  Bytes stream = concat({frame_of(good), frame_of(garbage), frame_of({}), frame_of(good)});

  // Any split of the stream gives the same messages.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    CastFrameReader reader;
    std::vector<CastMessage> got;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      // With one-byte pieces even the four-byte length arrives split; the min shortens the last
      // piece when the stream is not a multiple of the size.
      reader.feed(std::span(stream).subspan(i, std::min(piece, stream.size() - i)));
      while (auto m = reader.next()) got.push_back(*m);
    }
    // Four frames give three messages: the undecodable one is dropped without ending the reader,
    // and the zero-length one counts as an empty message.
    ASSERT_EQ(got.size(), 3u) << piece;
    EXPECT_EQ(got[0], (CastMessage{"a", "b", "c", "{}"}));
    EXPECT_EQ(got[1], CastMessage{});
    EXPECT_EQ(got[2], got[0]);
    EXPECT_FALSE(reader.ended());
  }
}

TEST(CastFrameReader, AcceptsTheLargestFrameAndEndsAtOneByteMore) {
  // A message of exactly 1048576 bytes: a payload field sized to fill it.
  const std::size_t overhead = encode_cast_message("", "", "", "").size();
  // Six empty fields take 12 bytes, so the payload is 1048576 - 12 - 2 = 1048562 characters, whose
  // length takes three varint bytes instead of one.
  std::string payload(kMaxFrameLength - overhead - 2, 'p');  // the length varint grows by 2
  const auto big = encode_cast_message("", "", "", payload);
  ASSERT_EQ(big.size(), kMaxFrameLength);
  {
    CastFrameReader reader;
    reader.feed(frame_of(big));
    auto m = reader.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload_utf8.size(), payload.size());
  }
  {
    CastFrameReader reader;
    const auto good = frame_of(encode_cast_message("a", "b", "c", "d"));
    // Only the length is fed, so the reader must end on that alone without waiting for a body.
    reader.feed(bytes({0x00, 0x10, 0x00, 0x01}));  // 1048577
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.ended());
    reader.feed(good);  // nothing after the oversized length is read
    EXPECT_FALSE(reader.next());
  }
}

}  // namespace
}  // namespace orvo_desktop::cast
