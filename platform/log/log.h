// The process log: one line per message on standard error, in the form
//   2026/12/20 03:04:05 file.cc:42: message
// with the local date and time, the base name of the logging source file and the line of
// the logging statement. Each line is written whole with one write, so lines from many
// threads never interleave. Control characters inside a message (a line feed in a host
// name, say) are written escaped, so outside text cannot forge a log line.
#ifndef TALLOWMARCH_PLATFORM_LOG_LOG_H_
#define TALLOWMARCH_PLATFORM_LOG_LOG_H_

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <string>
#include <string_view>

namespace tallowmarch::log {

// The line as it is written, newline included. `file` may be a path; its base name is used.
std::string FormatLine(std::time_t when, std::string_view file, int line, std::string_view msg);

// Writes one line. Thread-safe.
void Write(std::string_view file, int line, std::string_view msg);

// Writes one line and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view file, int line, std::string_view msg);

// Writes one line for an exception that ended a spawned coroutine or task, for the
// completion handler of co_spawn: "<what>: " followed by its what() text, or by unknown
// when it is no std::exception. Writes nothing when e is null.
void WriteException(std::string_view file, int line, std::string_view what, std::exception_ptr e,
                    std::string_view unknown = "unknown exception");

}  // namespace tallowmarch::log

// TM_LOG("[udp] écoute sur {}", addr): formats with {fmt} and writes one line.
#define TM_LOG(...) ::tallowmarch::log::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
// TM_LOG_EXCEPTION("[ws] writer", e): one line for the uncaught exception e, if any.
#define TM_LOG_EXCEPTION(what, ...) \
  ::tallowmarch::log::WriteException(__FILE__, __LINE__, what, __VA_ARGS__)
// TM_FATAL("DB: {}", err.message()): writes one line and exits with status 1.
#define TM_FATAL(...) ::tallowmarch::log::Fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

#endif  // TALLOWMARCH_PLATFORM_LOG_LOG_H_
