// The local state file: the last collection settings the agent received, so that a restart
// keeps what the dashboard gave it even while the server cannot be reached.
#ifndef TALLOWMARCH_AGENT_STATE_H_
#define TALLOWMARCH_AGENT_STATE_H_

#include <cstddef>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "server/models/models.h"

namespace tallowmarch::agent {

// The largest state file read; the settings take a few hundred bytes.
inline constexpr size_t kMaxStateBytes = 64 * 1024;

// Checks at start that path, when it exists, is a regular file (a device or a FIFO there
// would be read without end or block the start), without opening it.
Status CheckStatePath(const std::string& path);

// The settings stored at path: nullopt and no error when there is no file; an error naming
// the path when it is not a regular file, is larger than kMaxStateBytes, cannot be read or
// does not hold one settings document (ReadAgentConfig).
Result<std::optional<models::AgentConfig>> LoadState(const std::string& path);

// Replaces the file atomically: the JSON goes to a temporary file beside it, which is
// flushed to the disk and renamed over the old one, and the directory is flushed too; a
// crash leaves either the old or the new settings, never a torn file. Creates missing
// directories (mode 0700). The file is made readable by its owner only. Refuses to replace
// anything but a regular file.
Status SaveState(const std::string& path, const models::AgentConfig& cfg);

}  // namespace tallowmarch::agent

#endif  // TALLOWMARCH_AGENT_STATE_H_
