// The storage: one SQLite database file holding agents, metric history, per-agent
// configurations, icons and the dashboards' settings.
//
// Thread safety: a DB is shared by every task of the process. All statements run through
// its single connection, one at a time; a caller that finds it busy waits without a time
// limit, and callers get the connection in the order they asked for it, so a caller waits
// for at most the operations queued before it (a batch write counts as one). Operations of
// several statements release the connection between statements, except DeleteAgent and the
// report writes, which hold it for their whole transaction.
#ifndef TALLOWMARCH_SERVER_DB_DB_H_
#define TALLOWMARCH_SERVER_DB_DB_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "server/models/models.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tallowmarch::db {

// The code of the error GetIcon returns when the agent has no icon.
inline constexpr int kNoRowCode = -100;

class DB;

// Opens the database at path (handed to SQLite unchanged; created when missing; URI file
// names accepted) and applies the schema and its migration. On failure the error's text
// starts with "open sqlite: " or "migrate: ". The handle lives as long as the process.
Result<std::unique_ptr<DB>> Open(const std::string& path);

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // --- agents and metric rows ---
  // Creates the agent row keyed by m.Hostname or updates its ip, status and last_seen
  // (now), and its version only when m.Version is not empty.
  Status UpsertAgent(const models::AgentMetrics& m);
  // Appends one history row for m.Hostname stamped now; absent measurements are NULL.
  Status InsertMetrics(const models::AgentMetrics& m);
  // Records one accepted report: the UpsertAgent and the InsertMetrics of m, in one
  // transaction so that the disk syncs once per report instead of twice. Each write's
  // outcome is reported apart, as if it had run alone: one may fail while the other is
  // stored. When no transaction can be started the two writes run on their own.
  struct ReportStatus {
    Status upsert;
    Status insert;
  };
  ReportStatus RecordReport(const models::AgentMetrics& m);
  // One report of a batch and the time, in Unix seconds, used both for its agent's last_seen
  // and for its history row's ts.
  struct ReportWrite {
    const models::AgentMetrics* report;
    int64_t now;
  };
  // Records every report of batch, in order, in one transaction (one sync for the whole
  // batch), each report inside a savepoint of its own: a failing statement of one report
  // loses nothing of the others, and a failure that may have left that report half-written
  // undoes that report alone. Returns one ReportStatus per report, in the order of batch,
  // each write's outcome as if it had run alone. When no transaction can be started
  // (another process holds a lock) every write runs on its own. Holds the connection for
  // the whole batch.
  std::vector<ReportStatus> RecordReports(std::span<const ReportWrite> batch);
  // Every agent, in the order the rows were created; nullopt when there is none.
  Result<std::optional<std::vector<models::Agent>>> GetAgents();
  // The rows of agentID with from <= ts <= to, ascending ts; nullopt when none.
  Result<std::optional<std::vector<models::HistoryRow>>> GetMetricsHistory(std::string_view agentID,
                                                                           int64_t from,
                                                                           int64_t to);
  // Marks offline every agent last seen more than timeoutSec ago whose status is not
  // already "offline", and returns their identities (nullopt when none). Selecting and
  // marking are one statement: on error nothing was marked and the list is nullopt.
  struct MarkResult {
    std::optional<std::vector<std::string>> ids;
    Status status;
  };
  MarkResult MarkOfflineAndGetIDs(int64_t timeoutSec);
  // Deletes history older than retentionDays days. A retention below one day deletes
  // nothing.
  Status PruneOldMetrics(int64_t retentionDays);
  // Deletes the agent with its history, configuration and icon in one transaction, all or
  // nothing. Succeeds also when nothing matched.
  Status DeleteAgent(std::string_view agentID);

  // --- stored configurations and icons ---
  // The stored configuration decoded over zero values; nullopt when none is stored.
  Result<std::optional<models::AgentConfig>> GetAgentConfig(std::string_view agentID);
  // Stores cfg in place of any earlier one, creating a placeholder agent row when needed.
  Status UpsertAgentConfig(std::string_view agentID, const models::AgentConfig& cfg);
  // The stored dashboard settings read over DefaultServerConfig; never fails.
  models::ServerConfig GetServerConfig();
  // Stores the whole record in place of the earlier one.
  Status SetServerConfig(const models::ServerConfig& cfg);
  // Stores an icon in place of any earlier one, creating a placeholder agent row.
  Status SaveIcon(std::string_view agentID, std::string_view data, std::string_view mimeType);
  struct Icon {
    std::string data;
    std::string mimeType;
  };
  // The stored icon; an error with code kNoRowCode when none is stored.
  Result<Icon> GetIcon(std::string_view agentID);

 private:
  friend Result<std::unique_ptr<DB>> Open(const std::string& path);
  DB() = default;

  // Opens the connection (creating the file when missing) if it is not open yet, then
  // applies the schema and the version migration.
  Status migrate();
  Status openLocked();                                                   // REQUIRES(mu_)
  Status upsertAgentLocked(const models::AgentMetrics& m, int64_t now);  // REQUIRES(mu_)
  // Adds the offline agent row with last_seen 0 when agentID has none; outcome ignored.
  void insertPlaceholder(std::string_view agentID);
  Status insertMetricsLocked(const models::AgentMetrics& m, int64_t now);  // REQUIRES(mu_)
  // The two writes of one report, each statement on its own.
  void writeAloneLocked(const ReportWrite& w, ReportStatus* out);  // REQUIRES(mu_)
  // Runs a statement without parameters or rows (transaction control).
  Status execLocked(const char* sql);  // REQUIRES(mu_)
  // The cached prepared statement for sql, a string literal of this module.
  Result<sqlite3_stmt*> prepareLocked(const char* sql);  // REQUIRES(mu_)

  // Constant after construction
  std::string path_;

  // A lock that hands itself out in the order it was asked for, so that a writer taking it
  // again right after releasing it queues behind the callers already waiting.
  class FairMutex {
   public:
    void lock();
    void unlock();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t next_ = 0;     // guarded by mu_: the ticket the next caller draws
    uint64_t serving_ = 0;  // guarded by mu_: the ticket that holds the lock
  };

  FairMutex mu_;                                // guards conn_: one statement at a time
  sqlite3* conn_ = nullptr;                     // GUARDED_BY(mu_)
  std::map<const char*, sqlite3_stmt*> stmts_;  // GUARDED_BY(mu_), keyed by SQL literal
};

}  // namespace tallowmarch::db

#endif  // TALLOWMARCH_SERVER_DB_DB_H_
