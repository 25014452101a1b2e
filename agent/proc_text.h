// Small helpers for the line-and-column texts of /proc and /sys, shared by the collectors.
#ifndef TALLOWMARCH_AGENT_PROC_TEXT_H_
#define TALLOWMARCH_AGENT_PROC_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmarch::agent::proctext {

// s without the blanks, tabs and carriage returns around it.
std::string_view Trim(std::string_view s);

// Calls fn for every line of text (without its newline).
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Splits at runs of blanks and tabs.
std::vector<std::string_view> Fields(std::string_view s);

// The names in dir that start with prefix, sorted; empty when dir cannot be read.
std::vector<std::string> ListDir(const std::string& dir, std::string_view prefix = "");

// The whole of s as a double; nullopt for anything else.
std::optional<double> ParseDouble(std::string_view s);

// A kernel counter in a report's signed integer.
int64_t ClampToInt64(uint64_t v);

}  // namespace tallowmarch::agent::proctext

#endif  // TALLOWMARCH_AGENT_PROC_TEXT_H_
