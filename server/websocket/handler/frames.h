// The WebSocket framing of the live-updates endpoint once its handshake is done: the reader
// of what a dashboard sends (masked client frames) and the headers of what the server sends
// (unmasked, final frames). No I/O and no Boost here, so the rules can be tested and fuzzed
// byte by byte.
#ifndef TALLOWMARCH_SERVER_WEBSOCKET_HANDLER_FRAMES_H_
#define TALLOWMARCH_SERVER_WEBSOCKET_HANDLER_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallowmarch::wshandler {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the endpoint sends of its own.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseBadPayload = 1007;

// The longest header of a server frame: two bytes and a 64-bit length.
inline constexpr std::size_t kMaxServerHeaderBytes = 10;
// The longest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;

// Writes into out the header of an unmasked final frame of op whose payload is size bytes,
// with the shortest length form; returns the header's length (2, 4 or 10).
std::size_t WriteFrameHeader(Opcode op, std::uint64_t size,
                             unsigned char (&out)[kMaxServerHeaderBytes]);

// A whole unmasked control frame: op with payload (at most kMaxControlPayload bytes; longer
// is cut).
std::string ControlFrame(Opcode op, std::string_view payload);
// A close frame carrying code and no reason.
std::string CloseFrame(std::uint16_t code);

// Whether code may appear in a close frame on the wire.
bool IsValidCloseCode(std::uint16_t code);

// Checks UTF-8 in pieces: overlong forms, surrogates and code points past U+10FFFF are
// refused, and a sequence may be split between pieces.
class UTF8Validator {
 public:
  // False at the first byte that no valid text could hold; the validator is then spent.
  bool Write(const unsigned char* p, std::size_t n);
  // Whether everything written so far ends on a whole character.
  bool Finish() const { return need_ == 0; }
  void Reset() { *this = UTF8Validator(); }

 private:
  int need_ = 0;  // continuation bytes still due
  unsigned char lo_ = 0x80;
  unsigned char hi_ = 0xBF;
};

// Reads the frames a client sends, as a stream of bytes in any pieces. Data messages are
// checked and thrown away (text ones must be UTF-8 throughout, across their fragments); the
// caller hears only of what it must answer. The rules: client frames are masked; reserved
// bits are clear (no extension is ever negotiated); opcodes are the six defined ones;
// control frames are final and at most 125 bytes; a continuation follows an unfinished
// message and a new message does not; lengths use their shortest form and fit 63 bits. A
// message may be of any size. Not thread-safe.
class FrameReader {
 public:
  enum class Event {
    kNone,   // all of the input was consumed
    kPing,   // answer with a pong carrying payload
    kClose,  // the client closed with a valid close frame: answer with a close of code
    kFail,   // the client broke the protocol: close with code; payload says what was wrong
  };
  struct Step {
    std::size_t used = 0;  // input bytes consumed
    Event event = Event::kNone;
    std::uint16_t code = 0;
    // kPing: the ping's payload, valid until the next Feed. kFail: a static text.
    std::string_view payload;
  };

  // Consumes data until all of it is used, or a ping or close frame completes, or the input
  // breaks the protocol. Unmasks in place what it needs to look at. After kClose or kFail the
  // reader is done: later input is consumed and ignored.
  Step Feed(char* data, std::size_t size);

  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kHeader, kPayload, kDone };

  // The header in head_ is complete: checks it and starts the frame.
  Step startFrame();
  // The current frame's payload is all in.
  Step endFrame();
  Step fail(const char* why, std::uint16_t code = kCloseProtocolError);
  std::size_t headerNeed() const;

  State state_ = State::kHeader;
  unsigned char head_[14] = {};
  std::size_t headLen_ = 0;

  // The current frame.
  Opcode op_ = Opcode::kContinuation;
  bool fin_ = false;
  std::uint64_t remain_ = 0;
  unsigned char key_[4] = {};
  std::size_t keyAt_ = 0;  // the mask byte for the next payload byte
  char control_[kMaxControlPayload] = {};
  std::size_t controlLen_ = 0;

  // The current data message.
  bool inMessage_ = false;  // a non-final data frame was read; continuations are due
  bool text_ = false;       // the message being read is text
  UTF8Validator utf8_;
};

}  // namespace tallowmarch::wshandler

#endif  // TALLOWMARCH_SERVER_WEBSOCKET_HANDLER_FRAMES_H_
