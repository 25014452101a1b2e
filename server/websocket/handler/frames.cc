/*
 * Builds the headers and control frames the server sends, and parses the client's byte stream as a
 * state machine. Feed collects a header, has startFrame check it, unmasks and checks the payload
 * piece by piece, and lets endFrame turn the finished frame into an event or nothing. State lives
 * in the reader between calls, so input may be split at any byte. A close or a failure moves it to
 * kDone, which it never leaves. Payloads of data messages are not stored; only control payloads
 * are gathered, in a fixed buffer.
 */
#include "server/websocket/handler/frames.h"

#include <algorithm>
#include <cstring>

namespace tallowmarch::wshandler {
namespace {

// Bit 3 of the opcode separates control frames (0x8 and up) from data frames.
bool isControl(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

bool isDefined(std::uint8_t op) {
  switch (static_cast<Opcode>(op)) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      return true;
  }
  return false;
}

}  // namespace

// Lengths go out in network byte order. For 300 bytes (0x012C) the header is the opcode byte, 126,
// 0x01, 0x2C, and the result is 4.
std::size_t WriteFrameHeader(Opcode op, std::uint64_t size,
                             unsigned char (&out)[kMaxServerHeaderBytes]) {
  out[0] = static_cast<unsigned char>(0x80 | static_cast<std::uint8_t>(op));
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
  return 10;
}

std::string ControlFrame(Opcode op, std::string_view payload) {
  // Cutting to 125 keeps the length in the 7-bit field, as a control frame requires.
  payload = payload.substr(0, kMaxControlPayload);
  unsigned char head[kMaxServerHeaderBytes];
  std::size_t n = WriteFrameHeader(op, payload.size(), head);
  std::string frame(reinterpret_cast<const char*>(head), n);
  frame.append(payload);
  return frame;
}

std::string CloseFrame(std::uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return ControlFrame(Opcode::kClose, std::string_view(payload, 2));
}

bool IsValidCloseCode(std::uint16_t code) {
  if (code < 1000) return false;
  // 1004 is reserved; 1005 and 1006 stand for "no code" and "no close frame" and never
  // travel; 1014 and 1015 are reserved too; 1016 to 2999 await registration.
  if (code <= 1013) return code != 1004 && code != 1005 && code != 1006;
  return code >= 3000 && code <= 4999;
}

// need_ carries the state between pieces: above 0 it counts continuation bytes still due, 0 means
// between characters, and -1 means spent, after which any further byte is refused.
bool UTF8Validator::Write(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char b = p[i];
    if (need_ > 0) {
      if (b < lo_ || b > hi_) {
        need_ = -1;
        return false;
      }
      // The narrowed range set by a lead byte applies to the first continuation byte only; later
      // ones take the full 0x80 to 0xBF.
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
      continue;
    }
    if (need_ < 0) return false;
    if (b < 0x80) {
      // Runs of ASCII are the common case: skip them eight bytes at a time.
      while (i + 8 < n) {
        std::uint64_t word;
        std::memcpy(&word, p + i + 1, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
        i += 8;
      }
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b == 0xE0) {
      need_ = 2;
      lo_ = 0xA0;  // no overlong three-byte forms
    } else if (b == 0xED) {
      need_ = 2;
      hi_ = 0x9F;  // no surrogates
    } else if (b >= 0xE1 && b <= 0xEF) {
      need_ = 2;
    } else if (b == 0xF0) {
      need_ = 3;
      lo_ = 0x90;  // no overlong four-byte forms
    } else if (b >= 0xF1 && b <= 0xF3) {
      need_ = 3;
    } else if (b == 0xF4) {
      need_ = 3;
      hi_ = 0x8F;  // nothing past U+10FFFF
    } else {
      // Lands here for 0x80 to 0xC1 (stray continuations and overlong two-byte leads) and for 0xF5
      // and above.
      need_ = -1;
      return false;
    }
  }
  return true;
}

// The answer grows as bytes arrive: 2 until the length byte is in, then the full size. A masked
// frame with a 16-bit length needs 2 + 2 + 4 = 8; the most is 2 + 8 + 4 = 14, the size of head_.
std::size_t FrameReader::headerNeed() const {
  if (headLen_ < 2) return 2;
  std::size_t need = 2;
  switch (head_[1] & 0x7F) {
    case 126:
      need += 2;
      break;
    case 127:
      need += 8;
      break;
    default:
      break;
  }
  if ((head_[1] & 0x80) != 0) need += 4;
  return need;
}

FrameReader::Step FrameReader::fail(const char* why, std::uint16_t code) {
  state_ = State::kDone;
  Step s;
  s.event = Event::kFail;
  s.code = code;
  // The step keeps only a view, so why must outlive it; the callers pass string literals.
  s.payload = why;
  return s;
}

FrameReader::Step FrameReader::startFrame() {
  const std::uint8_t rawOp = head_[0] & 0x0F;
  fin_ = (head_[0] & 0x80) != 0;
  const bool reserved = (head_[0] & 0x70) != 0;
  const bool masked = (head_[1] & 0x80) != 0;
  std::uint64_t len = head_[1] & 0x7F;
  if (!isDefined(rawOp)) return fail("reserved opcode");
  op_ = static_cast<Opcode>(rawOp);
  if (reserved) return fail("reserved bits set");
  if (isControl(op_)) {
    if (!fin_) return fail("fragmented control frame");
    // len is still the raw 7-bit field here, so the markers 126 and 127 are refused as well and a
    // control frame never has an extended length.
    if (len > kMaxControlPayload) return fail("control frame longer than 125 bytes");
  } else if (op_ == Opcode::kContinuation) {
    if (!inMessage_) return fail("continuation without a message");
  } else if (inMessage_) {
    return fail("new message inside a fragmented one");
  }
  // Must come before the key is copied: headerNeed gathers the four key bytes only when the mask
  // bit is set.
  if (!masked) return fail("unmasked client frame");
  std::size_t at = 2;
  if (len == 126) {
    len = (std::uint64_t{head_[2]} << 8) | head_[3];
    if (len < 126) return fail("length not in its shortest form");
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | head_[2 + i];
    if (len >> 63) return fail("length beyond 63 bits");
    if (len <= 0xFFFF) return fail("length not in its shortest form");
    at = 10;
  }
  std::memcpy(key_, head_ + at, 4);
  keyAt_ = 0;
  remain_ = len;
  controlLen_ = 0;
  // A continuation skips this, so it keeps the message's type and a character begun in the
  // previous fragment.
  if (op_ == Opcode::kText || op_ == Opcode::kBinary) {
    text_ = op_ == Opcode::kText;
    utf8_.Reset();
  }
  // Control frames leave inMessage_ alone, which lets a ping sit between two fragments.
  if (!isControl(op_)) inMessage_ = !fin_;
  state_ = State::kPayload;
  return Step{};
}

FrameReader::Step FrameReader::endFrame() {
  // Set before the checks below, since fail and a valid close must be able to replace it with
  // kDone.
  state_ = State::kHeader;
  headLen_ = 0;
  Step s;
  switch (op_) {
    case Opcode::kPing:
      s.event = Event::kPing;
      s.payload = std::string_view(control_, controlLen_);
      return s;
    case Opcode::kPong:
      return s;
    case Opcode::kClose: {
      if (controlLen_ == 1) return fail("close frame of one byte");
      std::uint16_t code = kCloseNormal;
      if (controlLen_ >= 2) {
        code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                          static_cast<unsigned char>(control_[1]));
        if (!IsValidCloseCode(code)) return fail("invalid close code");
        UTF8Validator reason;
        if (!reason.Write(reinterpret_cast<const unsigned char*>(control_ + 2), controlLen_ - 2) ||
            !reason.Finish()) {
          return fail("close reason is not UTF-8");
        }
      }
      state_ = State::kDone;
      s.event = Event::kClose;
      s.code = code;
      return s;
    }
    default:  // data
      // Checked on the final fragment only; an earlier one may end inside a character.
      if (fin_ && text_ && !utf8_.Finish()) {
        return fail("text message is not UTF-8", kCloseBadPayload);
      }
      return s;
  }
}

FrameReader::Step FrameReader::Feed(char* data, std::size_t size) {
  std::size_t used = 0;
  auto at = [&](Step s) {
    s.used = used;
    return s;
  };
  while (used < size) {
    if (state_ == State::kDone) {
      used = size;
      break;
    }
    if (state_ == State::kHeader) {
      while (used < size && headLen_ < headerNeed()) {
        head_[headLen_++] = static_cast<unsigned char>(data[used++]);
      }
      if (headLen_ < headerNeed()) break;
      if (Step s = startFrame(); s.event != Event::kNone) return at(s);
      // An empty payload brings no further bytes, so the frame ends here; otherwise an empty ping
      // at the end of the input would go unanswered until more arrived.
      if (remain_ == 0) {
        if (Step s = endFrame(); s.event != Event::kNone) return at(s);
      }
      continue;
    }
    // Compared in 64 bits so that a huge remain_ is not truncated before the minimum is taken.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, size - used));
    char* p = data + used;
    const bool control = isControl(op_);
    // Binary payloads are never looked at, so they stay masked.
    if (control || text_) {
      for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<char>(p[i] ^ key_[(keyAt_ + i) & 3]);
      }
      // Keeps the key position across pieces: after 5 bytes the next one uses key byte 1.
      keyAt_ = (keyAt_ + n) & 3;
    }
    if (control) {
      // Cannot overrun control_, because startFrame refused any control length above 125.
      std::memcpy(control_ + controlLen_, p, n);
      controlLen_ += n;
    } else if (text_ && !utf8_.Write(reinterpret_cast<const unsigned char*>(p), n)) {
      used += n;
      return at(fail("text message is not UTF-8", kCloseBadPayload));
    }
    used += n;
    remain_ -= n;
    if (remain_ == 0) {
      if (Step s = endFrame(); s.event != Event::kNone) return at(s);
    }
  }
  return at(Step{});
}

}  // namespace tallowmarch::wshandler
