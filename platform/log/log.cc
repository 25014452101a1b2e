#include "platform/log/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/base/mutex.h"
#include "platform/log/log_internal.h"

namespace tallowmarch::log {
namespace {

// The line lock: one whole line at a time, to standard error or the sink.
Mutex lineMutex;
internal::Sink* sink TM_GUARDED_BY(lineMutex) = nullptr;

std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Escapes every control byte except none: the line feed that ends the line is added later.
void appendEscaped(std::string& out, std::string_view msg) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : msg) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
}

void writeAll(const std::string& line) {
  MutexLock lock(&lineMutex);
  if (sink != nullptr) {
    sink->WriteLine(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere else to report it
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

internal::Sink* internal::SetSink(Sink* s) {
  MutexLock lock(&lineMutex);
  Sink* previous = sink;
  sink = s;
  return previous;
}

std::string FormatLine(std::time_t when, std::string_view file, int line, std::string_view msg) {
  std::tm t{};
  localtime_r(&when, &t);
  std::string out =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, baseName(file), line);
  // One newline ends every line; a message that already ends with one keeps only that.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  appendEscaped(out, msg);
  out.push_back('\n');
  return out;
}

void Write(std::string_view file, int line, std::string_view msg) {
  writeAll(FormatLine(std::time(nullptr), file, line, msg));
}

void WriteException(std::string_view file, int line, std::string_view what, std::exception_ptr e,
                    std::string_view unknown) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Write(file, line, fmt::format("{}: {}", what, ex.what()));
  } catch (...) {
    Write(file, line, fmt::format("{}: {}", what, unknown));
  }
}

void Fatal(std::string_view file, int line, std::string_view msg) {
  Write(file, line, msg);
  std::_Exit(1);
}

}  // namespace tallowmarch::log
