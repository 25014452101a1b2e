// Whole-file reads of small files, /proc's among them. Safe from any thread.
#ifndef TALLOWMARCH_PLATFORM_BASE_FILE_H_
#define TALLOWMARCH_PLATFORM_BASE_FILE_H_

#include <cstddef>
#include <optional>
#include <string>

namespace tallowmarch {

// The content of the file at path, read until its end (the files of /proc report a size of 0)
// or until maxBytes are read, whichever comes first; a read interrupted by a signal is
// resumed. nullopt when the file cannot be opened or read, with errno telling why.
std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes = 64 << 20);

}  // namespace tallowmarch

#endif  // TALLOWMARCH_PLATFORM_BASE_FILE_H_
