/*
 * Checks the framing rules without a socket. The reader tests build client frames as bytes, feed
 * them to a FrameReader in pieces of several sizes and compare the short strings that events makes
 * of its steps. Since the expected list is the same for every piece size, they also prove that
 * splitting the input changes nothing. The writer tests compare headers and control frames byte
 * for byte, and the validator test runs each text both whole and one byte at a time.
 */
#include "server/websocket/handler/frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tallowmarch::wshandler {
namespace {

// A client frame as it travels: masked with key unless masked is false.
struct Frame {
  // A raw number and not an Opcode, so that undefined opcodes such as 0x3 can be sent. The cases
  // fill these fields by position (op, payload, fin), so their order matters.
  std::uint8_t op = 0x1;
  std::string payload;
  bool fin = true;
  bool masked = true;
  std::uint8_t rsv = 0;  // the three reserved bits, as they sit in the first byte (0x70)
  int lengthForm = 0;    // 0: the shortest; 16 or 64: that extended form whatever the size
};

// Checks nothing, so it can also produce frames that break the rules, such as a fragmented ping or
// a length in too long a form.
std::string encode(const Frame& f) {
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string out;
  out += static_cast<char>((f.fin ? 0x80 : 0) | f.rsv | f.op);
  const std::uint64_t n = f.payload.size();
  const char mask = f.masked ? static_cast<char>(0x80) : 0;
  int form = f.lengthForm;
  // 7 stands for the length that fits in the second byte itself: 125 gives 7, 126 gives 16, 65536
  // gives 64.
  if (form == 0) form = n < 126 ? 7 : n <= 0xFFFF ? 16 : 64;
  if (form == 7) {
    out += static_cast<char>(mask | static_cast<char>(n));
  } else if (form == 16) {
    // With the mask bit this byte is 0xFE, or 0x7E without it; the two length bytes follow, high
    // byte first.
    out += static_cast<char>(mask | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  if (f.masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < f.payload.size(); ++i) {
    // The key starts again at its first byte in every frame, as the reader expects, so a
    // fragment's bytes don't depend on the fragments before it.
    out += f.masked ? static_cast<char>(f.payload[i] ^ key[i % 4]) : f.payload[i];
  }
  return out;
}

std::string encodeAll(const std::vector<Frame>& frames) {
  std::string out;
  for (const Frame& f : frames) out += encode(f);
  return out;
}

// Puts the code first, high byte first: 1001 becomes 0x03 0xE9, followed by the reason.
std::string closePayload(std::uint16_t code, const std::string& reason = "") {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  return p + reason;
}

// Feeds bytes to a fresh reader in pieces of chunk bytes and lists what it reported:
// "ping:<payload>", "close:<code>", "fail:<code>".
std::vector<std::string> events(std::string bytes, std::size_t chunk) {
  // One reader sees all the pieces, so whatever it has to remember between calls is put to the
  // test. The bytes are taken by value because Feed unmasks them in place, which would spoil them
  // for the next piece size.
  FrameReader reader;
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t n = std::min(chunk, bytes.size() - at);
    std::size_t piece = at + n;
    // A ping, close or failure can end a call early, so the rest of the piece is fed again from
    // where the reader stopped.
    while (at < piece) {
      FrameReader::Step s = reader.Feed(bytes.data() + at, piece - at);
      // Every call must consume something or report something, or this loop would never end.
      EXPECT_TRUE(s.used > 0 || s.event != FrameReader::Event::kNone);
      at += s.used;
      switch (s.event) {
        case FrameReader::Event::kNone:
          // Reporting nothing is allowed only once the whole piece has been consumed.
          EXPECT_EQ(at, piece);
          break;
        case FrameReader::Event::kPing:
          // Copied at once, because the view is valid only until the next Feed.
          out.push_back("ping:" + std::string(s.payload));
          break;
        case FrameReader::Event::kClose:
          out.push_back("close:" + std::to_string(s.code));
          break;
        case FrameReader::Event::kFail:
          EXPECT_FALSE(s.payload.empty());
          out.push_back("fail:" + std::to_string(s.code));
          break;
      }
      if (s.event == FrameReader::Event::kNone) break;
    }
  }
  return out;
}

using Events = std::vector<std::string>;

TEST(FrameReaderTest, StreamsOfClientFrames) {
  // Above 65535, so the shortest form of its length is the 64-bit one.
  const std::string big(70000, 'b');  // needs the 64-bit length
  struct Case {
    std::string name;
    std::vector<Frame> frames;
    Events want;
  };
  // The first group holds valid streams, the second mostly broken ones. A trailing ping shows
  // whether the reader is still alive: it is reported after a message that was accepted, and
  // missing after a close or a failure.
  const std::vector<Case> cases = {
      {"text, binary and pong are dropped, pings answered",
       {{0x1, "hello"}, {0x2, std::string("\x00\xff\xfe", 3)}, {0xA, "p"}, {0x9, "are you there"}},
       {"ping:are you there"}},
      {"empty ping", {{0x9, ""}}, {"ping:"}},
      {"ping of 125 bytes", {{0x9, std::string(125, 'x')}}, {"ping:" + std::string(125, 'x')}},
      {"fragmented text with controls between the fragments",
       {{0x1, "frag", false}, {0x9, "a"}, {0xA, ""}, {0x0, "men", false}, {0x9, "b"}, {0x0, "ted"}},
       {"ping:a", "ping:b"}},
      {"a character split between fragments",
       {{0x1, "\xe2\x82", false}, {0x0, "\xac ok"}, {0x9, "after"}},
       {"ping:after"}},
      {"empty fragments", {{0x1, "", false}, {0x0, "", false}, {0x0, ""}, {0x9, "x"}}, {"ping:x"}},
      {"large binary message, 16- and 64-bit lengths",
       {{0x2, std::string(300, 'a')}, {0x2, big}, {0x9, "x"}},
       {"ping:x"}},
      {"close without a code", {{0x8, ""}}, {"close:1000"}},
      {"close with a code and a reason", {{0x8, closePayload(1001, "bye")}}, {"close:1001"}},
      {"close with an application code", {{0x8, closePayload(4000)}}, {"close:4000"}},
      {"input after the close is ignored",
       {{0x8, closePayload(1000)}, {0x9, "late"}},
       {"close:1000"}},
      {"close between fragments", {{0x1, "a", false}, {0x8, ""}}, {"close:1000"}},

      {"invalid UTF-8 in a text message", {{0x1, "ab\xff"}, {0x9, "late"}}, {"fail:1007"}},
      {"overlong form", {{0x1, "\xc0\xaf"}}, {"fail:1007"}},
      {"surrogate", {{0x1, "\xed\xa0\x80"}}, {"fail:1007"}},
      {"past U+10FFFF", {{0x1, "\xf4\x90\x80\x80"}}, {"fail:1007"}},
      {"text ends inside a character", {{0x1, "ok\xe2\x82"}}, {"fail:1007"}},
      {"fragmented text ends inside a character", {{0x1, "\xe2", false}, {0x0, ""}}, {"fail:1007"}},
      {"invalid UTF-8 in binary is fine", {{0x2, "\xff\xfe"}, {0x9, "x"}}, {"ping:x"}},
      {"unmasked frame", {{.op = 0x1, .payload = "hi", .masked = false}}, {"fail:1002"}},
      {"reserved bit", {{.op = 0x1, .payload = "hi", .rsv = 0x40}}, {"fail:1002"}},
      {"reserved bit on a control frame", {{.op = 0x9, .payload = "", .rsv = 0x10}}, {"fail:1002"}},
      {"reserved data opcode", {{0x3, "hi"}}, {"fail:1002"}},
      {"reserved control opcode", {{0xB, ""}}, {"fail:1002"}},
      {"ping of 126 bytes", {{0x9, std::string(126, 'x')}}, {"fail:1002"}},
      {"fragmented ping", {{0x9, "a", false}}, {"fail:1002"}},
      {"continuation without a message", {{0x0, "a"}}, {"fail:1002"}},
      {"new message inside a fragmented one", {{0x1, "a", false}, {0x2, "b"}}, {"fail:1002"}},
      {"16-bit length for a short payload",
       {{.op = 0x2, .payload = "abc", .lengthForm = 16}},
       {"fail:1002"}},
      {"64-bit length for a 16-bit payload",
       {{.op = 0x2, .payload = std::string(1000, 'a'), .lengthForm = 64}},
       {"fail:1002"}},
      {"close of one byte", {{0x8, "\x03"}}, {"fail:1002"}},
      {"close code 1005", {{0x8, closePayload(1005)}}, {"fail:1002"}},
      {"close code 999", {{0x8, closePayload(999)}}, {"fail:1002"}},
      {"close code 2000", {{0x8, closePayload(2000)}}, {"fail:1002"}},
      {"close reason not UTF-8", {{0x8, closePayload(1000, "\xff")}}, {"fail:1002"}},
  };
  for (const Case& c : cases) {
    const std::string bytes = encodeAll(c.frames);
    // Whole input allows several frames in one call; single bytes split every header, key and
    // character; 3 shifts the splits against the four-byte key; 1024 cuts the large messages into
    // sizeable pieces.
    for (std::size_t chunk : {bytes.size(), std::size_t{1}, std::size_t{3}, std::size_t{1024}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(chunk));
      EXPECT_EQ(events(bytes, chunk), c.want);
    }
  }
}

TEST(FrameReaderTest, LengthBeyond63BitsFails) {
  // Written by hand because encode takes the length from a real payload. 0x82 is a final binary
  // frame, and 0xFF sets the mask bit with the marker for a 64-bit length.
  std::string bytes = "\x82\xff";
  // The explicit size is needed because the literal contains zero bytes, at which a plain
  // conversion would stop.
  bytes += std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8);
  // The four mask bytes complete the 14-byte header; until they are in, the reader waits and
  // checks nothing.
  bytes += std::string(4, '\0');
  EXPECT_EQ(events(bytes, bytes.size()), Events{"fail:1002"});
}

TEST(FrameReaderTest, UnmasksPingPayload) {
  // The example of a masked "Hello" from the protocol's own description, sent as a ping.
  std::string bytes = "\x89\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58";
  // 0x89 is a final ping and 0x85 a masked length of 5. The first byte is 0x7f ^ 0x37 = 0x48, "H";
  // the fifth uses 0x37 again: 0x58 ^ 0x37 = 0x6f, "o".
  EXPECT_EQ(events(bytes, bytes.size()), Events{"ping:Hello"});
}

TEST(FrameWriterTest, HeadersUseTheShortestLength) {
  struct Case {
    std::uint64_t size;
    std::string want;
  };
  // The sizes lie on both sides of each change of form: 125 and 126, then 65535 and 65536.
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    unsigned char head[kMaxServerHeaderBytes];
    std::size_t n = WriteFrameHeader(Opcode::kText, c.size, head);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head), n), c.want) << c.size;
  }
  // 1002 is 0x03EA, so the two-byte payload is 03 EA after the header 88 02.
  EXPECT_EQ(CloseFrame(1002), "\x88\x02\x03\xea");
  EXPECT_EQ(ControlFrame(Opcode::kPong, "Hello"), "\x8a\x05Hello");
}

TEST(UTF8ValidatorTest, Sequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ASCII long enough to take the eight-byte path, twice over", true},
      {"\xc2\x80\xdf\xbf", true},                  // two-byte bounds
      {"\xe0\xa0\x80\xef\xbf\xbf", true},          // three-byte bounds
      {"\xed\x9f\xbf", true},                      // just below the surrogates
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},  // four-byte bounds
      {"\x80", false},                             // a stray continuation
      {"\xc1\xbf", false},                         // overlong two bytes
      {"\xe0\x9f\xbf", false},                     // overlong three bytes
      {"\xf0\x8f\xbf\xbf", false},                 // overlong four bytes
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x28\xa1", false},  // a continuation missing
      {"abcdefgh\xff", false},  // after a run of ASCII
  };
  for (const Case& c : cases) {
    UTF8Validator v;
    // Both halves count: Write refuses a wrong byte, while Finish catches text that stops inside a
    // character.
    bool ok =
        v.Write(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size()) && v.Finish();
    EXPECT_EQ(ok, c.valid) << testing::PrintToString(c.text);
    // The same, a byte at a time.
    UTF8Validator w;
    // Pieces of one byte never reach the eight-byte path, so this run compares it with the
    // byte-wise one and also splits every sequence.
    bool each = true;
    for (char ch : c.text) {
      auto b = static_cast<unsigned char>(ch);
      // Write stands first so that it runs even after a refusal; a spent validator must go on
      // refusing, and each stays false.
      each = w.Write(&b, 1) && each;
    }
    EXPECT_EQ(each && w.Finish(), c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace tallowmarch::wshandler
