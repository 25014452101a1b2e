// The storage: one SQLite database file holding agents, metric history, per-agent
// configurations, icons and the dashboards' settings.
//
// Thread safety: a DB is shared by every task of the process. All statements run through
// its single connection, one at a time; a caller that finds it busy waits without a time
// limit, and callers get the connection in the order they asked for it, so a caller waits
// for at most the operations queued before it (a batch write counts as one). Operations of
// several statements release the connection between statements, except DeleteAgent and the
// report writes, which hold it for their whole transaction. KnownAgentsStamp and
// ProbeAgentsStampIfFree never wait for it.
#ifndef TALLOWMARCH_SERVER_DB_DB_H_
#define TALLOWMARCH_SERVER_DB_DB_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "server/models/models.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tallowmarch::db {

class DB;

namespace internal {
class HistoryCache;
class HistoryEmitter;
class TierBuffer;
struct DBAccess;
}  // namespace internal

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
  // The writing operations take the current time, in Unix seconds, from the caller, who
  // reads the clock once for all the writes of one report or one maintenance run.
  //
  // UpsertAgent, InsertMetrics, RecordReport and GetMetricsHistory are the simple forms of
  // one statement or one report, which tests use to set up and read rows; the server writes
  // through RecordReports (a batch of one is a report alone) and reads through
  // ScanMetricsHistory.
  //
  // Creates the agent row keyed by m.Hostname or updates its ip, status and last_seen
  // (now), and its version only when m.Version is not empty.
  Status UpsertAgent(const models::AgentMetrics& m, int64_t now);
  // Appends one history row for m.Hostname stamped now; absent measurements are NULL.
  Status InsertMetrics(const models::AgentMetrics& m, int64_t now);
  // Records one accepted report: the UpsertAgent and the InsertMetrics of m, in one
  // transaction so that the disk syncs once per report instead of twice. Each write's
  // outcome is reported apart, as if it had run alone: one may fail while the other is
  // stored. When no transaction can be started the two writes run on their own. The clock
  // is read once, so the agent's last_seen and the history row's ts are the same second.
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
  // Which state of the agents table a list was read at, for a cache of the list that must
  // never answer with a list older than a commit it could know of. The stamp moves when a
  // commit of this handle that changed the agents table (as SQLite's update hook tells)
  // releases the connection, and when a probe or a list read finds that another connection
  // or process committed to the file since the last one (any commit: which table it changed
  // is not known). Other commits of this handle (history, tiers, prune, settings) leave it.
  struct AgentsStamp {
    uint64_t generation = 0;
    bool operator==(const AgentsStamp&) const = default;
  };
  // The stamp as this handle knows it, without the connection: it never waits, counts this
  // handle's commits once they released the connection, and other connections' commits as
  // of the last probe or list read.
  AgentsStamp KnownAgentsStamp() const;
  // The stamp after a probe of the file for other connections' commits (one short
  // statement); waits for the connection.
  Result<AgentsStamp> ProbeAgentsStamp();
  // ProbeAgentsStamp when the connection is free (nobody holds it or waits for it), for a
  // caller that must not wait for it; nullopt otherwise.
  std::optional<Result<AgentsStamp>> ProbeAgentsStampIfFree();
  // Steps over every agent in the order of GetAgents with the connection held, for a cache
  // of the encoded list, and gives the stamp of what it read, probed before the read: a
  // commit of another program that races with the read gives a stamp that the next probe
  // moves from, never one that it keeps. The views live only for the call of row, which
  // must be quick and must not call the DB.
  using AgentViewFn = std::function<void(const models::AgentView&)>;
  Result<AgentsStamp> ScanAgents(const AgentViewFn& row);
  // The rows of agentID with from <= ts <= to, ascending ts; nullopt when none.
  Result<std::optional<std::vector<models::HistoryRow>>> GetMetricsHistory(std::string_view agentID,
                                                                           int64_t from,
                                                                           int64_t to);

  // Which stored measurements a history read gives besides "ts".
  // What a bucket of a read with points gives for each measurement.
  enum class HistoryStat {
    kMean,  // the mean of the values (a real)
    kMin,   // the least value, as stored
    kMax,   // the greatest value, as stored
  };
  enum class HistoryColumns {
    kDefault,  // cpu_percent, memory_used, memory_total, hdd_used, hdd_total
    kAll,      // every measurement column of the metrics table
  };
  struct HistoryQuery {
    int64_t from = 0;  // window [from, to], both ends included
    int64_t to = 0;
    HistoryColumns columns = HistoryColumns::kDefault;
    // 0: every row. 1 or more: the window is cut into buckets of BucketWidth seconds
    // starting at from; each bucket holding rows gives one row whose "ts" is the bucket's
    // start and whose every measurement is the mean of the bucket's non-NULL values (a
    // real; NULL when all are NULL). Buckets without rows give nothing.
    int64_t points = 0;
    HistoryStat stat = HistoryStat::kMean;  // with points
  };
  // The width of the buckets: ceil((to - from + 1) / points) seconds, at least 1, so that
  // at most points buckets cover the window. nullopt when to < from or points < 1.
  static std::optional<uint64_t> BucketWidth(int64_t from, int64_t to, int64_t points);
  // The keys of a history row in sorted order ("ts" among them), which is the order of the
  // values ScanMetricsHistory gives.
  static std::span<const std::string_view> HistoryKeys(HistoryColumns columns);
  // Steps over the history of agentID in the window of q, ascending ts, and calls row with
  // each row's values in the order of HistoryKeys(q.columns): an integer, a real or NULL as
  // stored (means are reals). The values live only for the call. row runs while the
  // connection is held: it must be quick and must not call the DB. Gives the number of
  // rows passed to row, or the error that stopped the read.
  //
  // The rows of the agents read most recently are kept in memory (about 32 MiB of them at
  // most), from the window's start onward, when the window reaches the agent's newest row;
  // a later read whose window starts no earlier is served from there, with the same values
  // in the same order. The copy follows every write of this handle and is dropped when
  // another connection or process commits to the file.
  //
  // count, when given, is called once before the first row with the number of rows a read
  // without points will give, when that is known beforehand (a read served from memory), so
  // that the caller can make room for them at once.
  using HistoryRowFn = std::function<void(std::span<const models::SQLValue>)>;
  using HistoryCountFn = std::function<void(int64_t)>;
  Result<int64_t> ScanMetricsHistory(std::string_view agentID, const HistoryQuery& q,
                                     const HistoryRowFn& row, const HistoryCountFn& count = {});

  // --- per-disk, interface, device and container series (series.cc) ---
  // The entries of a report's "disks" (by mountpoint), "interfaces" and "devices" (by
  // name) and "containers" (by name, or by id when the name is empty), each a series of
  // its own per agent, stored with the report's history row and pruned, rolled up and
  // deleted with it.
  enum class SeriesKind { kDisk, kInterface, kDevice, kContainer };
  // The readings of a kind, in sorted order: disk "free", "total", "used"; interface "rx",
  // "tx"; device "read", "written"; container "cpu_percent", "memory_used", "network_rx",
  // "network_tx".
  static std::span<const std::string_view> SeriesFields(SeriesKind kind);
  // Steps over the series of kind that agentID has in q's window (q.columns plays no part):
  // entry by entry in byte order of name, each ascending ts, as ScanMetricsHistory does for
  // one row (points, buckets and stat alike; buckets at least a tier's step wide come from
  // the coarsest tier whose step fits, finer ones from the raw rows). row gets the entry's
  // name, the ts and the values in SeriesFields order; they live only for the call, which
  // runs with the connection held. Gives the number of calls of row.
  using SeriesRowFn = std::function<void(std::string_view name, int64_t ts,
                                         std::span<const models::SQLValue> values)>;
  Result<int64_t> ScanSeriesHistory(std::string_view agentID, SeriesKind kind,
                                    const HistoryQuery& q, const SeriesRowFn& row);

  // --- rollup tiers ---
  // Rolls up at most a bounded number of the raw rows not yet in the tiers, in one
  // transaction of its own: true when rows remain. The backfill after an open calls it until
  // the tiers are current; tests call it to step through.
  Result<bool> RollupStep() TM_EXCLUDES(mu_);
  // The tier whose step is the largest that is at most width seconds (an index into the
  // tiers, coarse last); nullopt when every step is wider.
  static std::optional<size_t> TierFor(uint64_t width);
  // The stored retention of the tiers in days; 365 when none is stored.
  int64_t GetRollupRetentionDays() TM_EXCLUDES(mu_);
  // Whether a retention of the tiers is stored, and which.
  std::optional<int64_t> StoredRollupRetentionDays() TM_EXCLUDES(mu_);
  // Stores the retention of the tiers (at least 1 day).
  Status SetRollupRetentionDays(int64_t days) TM_EXCLUDES(mu_);

  // Marks offline every agent last seen more than timeoutSec before now (last_seen <
  // now - timeoutSec) whose status is not already "offline", and returns their identities
  // (nullopt when none). Selecting and marking are one statement: on error nothing was
  // marked and the list is nullopt. A last_seen after now (the clock was set back) is first
  // set to now, so that a silent agent still goes offline.
  struct MarkResult {
    std::optional<std::vector<std::string>> ids;
    Status status;
  };
  MarkResult MarkOfflineAndGetIDs(int64_t timeoutSec, int64_t now);
  // Deletes history older than retentionDays days (ts < now - retentionDays * 86400), but
  // never a row not yet rolled up into the tiers, and the tiers' rows older than their own
  // retention (GetRollupRetentionDays). A retention below one day deletes nothing.
  Status PruneOldMetrics(int64_t retentionDays, int64_t now);
  // Deletes the agent with its history (tiers included), configuration and icon in one
  // transaction, all or nothing. Succeeds also when nothing matched.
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
  // The stored icon; nullopt when none is stored.
  Result<std::optional<Icon>> GetIcon(std::string_view agentID);

  // --- tables of other modules ---
  // Runs fn with the connection held, for a module that keeps tables of its own in the same
  // file (created with CREATE TABLE IF NOT EXISTS, so that adding them is a migration that
  // an older file takes as it is). fn prepares and finalises its own statements; it must be
  // quick and must not call back into this handle. Its result is returned.
  Status WithConnection(const std::function<Status(sqlite3*)>& fn);

  // --- icon listing ---
  // The identities of the agents that have a stored icon, in byte order of the identity
  // (empty when none has one), so that a dashboard fetches only the icons that exist.
  Result<std::vector<std::string>> IconAgentIDs();

 private:
  friend Result<std::unique_ptr<DB>> Open(const std::string& path);
  friend struct internal::DBAccess;
  DB();

  // Opens the connection (creating the file when missing) if it is not open yet, then
  // applies the schema and the version migration.
  Status migrate();
  Status openLocked() TM_REQUIRES(mu_);
  Status upsertAgentLocked(const models::AgentMetrics& m, int64_t now) TM_REQUIRES(mu_);
  // Adds the offline agent row with last_seen 0 when agentID has none; outcome ignored.
  void insertPlaceholder(std::string_view agentID);
  Status insertMetricsLocked(const models::AgentMetrics& m, int64_t now) TM_REQUIRES(mu_);
  // The agents' rows of a batch, one upsert an agent, as its reports in turn would leave it,
  // and the history rows of a run of reports, in order: kReportRun rows in one statement
  // each (OR ROLLBACK: a failure ends the transaction), the rest one statement a row.
  Status upsertBatchAgentsLocked(std::span<const ReportWrite> batch) TM_REQUIRES(mu_);
  Status insertHistoryLocked(std::span<const ReportWrite> run) TM_REQUIRES(mu_);
  // The two writes of one report, each statement on its own.
  void writeAloneLocked(const ReportWrite& w, ReportStatus* out) TM_REQUIRES(mu_);
  // Runs a statement without parameters or rows (transaction control).
  Status execLocked(const char* sql) TM_REQUIRES(mu_);
  // The cached prepared statement for sql, a string literal of this module (or a text of its
  // own that lives as long as the process).
  Result<sqlite3_stmt*> prepareLocked(const char* sql) TM_REQUIRES(mu_);
  // --- the agents' stamp (changes.cc; see AgentsStamp) ---
  // Moves the stamp when another connection committed since the last look (PRAGMA
  // data_version, a read of the file), and gives it.
  Result<AgentsStamp> probeAgentsLocked() TM_REQUIRES(mu_);
  // Run by every release of the connection, while it is still held: moves the stamp when
  // this handle changed the agents table and no transaction is left open.
  void publishAgentsLocked() TM_REQUIRES(mu_);

  // --- the history cache (history_cache.cc; see ScanMetricsHistory) ---
  // SQLite's update hook: notes that this connection's statements changed the agents table
  // (for the agents' stamp), and what they change in the metrics table, triggers' changes
  // included, in the cache's write log.
  static void rowChanged(void* self, int op, const char* database, const char* table,
                         long long rowid);
  // The read of q from the cache, or with the statement while loading the agent into it;
  // nullopt when the cache neither holds nor may load it.
  std::optional<Result<int64_t>> scanCachedLocked(std::string_view agentID, const HistoryQuery& q,
                                                  std::optional<uint64_t> width,
                                                  internal::HistoryEmitter& emit,
                                                  const HistoryCountFn& count) TM_REQUIRES(mu_);
  // Makes the cache hold only what the file holds now: drops it when this connection changed
  // metrics in a way not accounted for, or another connection committed. False when the
  // cache must not be used (no budget, a transaction open, the version unreadable).
  bool syncHistoryCacheLocked() TM_REQUIRES(mu_);
  // Whether a read of agentID in q's window that the cache missed may load the agent.
  bool historyLoadableLocked(std::string_view agentID, const HistoryQuery& q) TM_REQUIRES(mu_);
  // After the commit of a batch written as one row per report in the batch's order, with no
  // other change to metrics: appends the rows of cached agents as stored. Anything else drops
  // the cache.
  void appendReportsLocked(std::span<const ReportWrite> rows) TM_REQUIRES(mu_);
  // After a statement of PruneOldMetrics with cutoff limit: drops what it may have deleted.
  void settlePruneLocked(int64_t limit) TM_REQUIRES(mu_);

  // --- the series (series.cc) ---
  Status migrateSeriesLocked() TM_REQUIRES(mu_);
  // The series rows of a run of reports, inside the caller's transaction (or each statement
  // on its own when none is open), several to a statement (series_write.cc). OR ROLLBACK: a
  // failure ends the transaction.
  Status writeSeriesLocked(std::span<const ReportWrite> run) TM_REQUIRES(mu_);
  // Rolls the series rows behind their marks into the tiers, all or nothing; a kind with
  // fewer than minBehind rows (by id) behind its mark waits.
  Status rollupSeriesLocked(int64_t minBehind = 0) TM_REQUIRES(mu_);
  // The series' share of PruneOldMetrics: raw rows (rolled up) older than retentionDays
  // (none when below 1), tier rows older than rollupDays, and the entries left without rows.
  Status pruneSeries(int64_t retentionDays, int64_t rollupDays, int64_t now) TM_EXCLUDES(mu_);
  Status deleteAgentSeriesLocked(std::string_view agentID) TM_REQUIRES(mu_);

  // --- rollup tiers (tiers.cc) ---
  // The tiers' tables and mark, and the columns an older file's tiers lack.
  Status migrateTiersLocked() TM_REQUIRES(mu_);
  struct RollupState {
    int64_t mark = 0;  // every raw row with an id up to it is in the tiers
    int64_t last = 0;  // the largest raw id
  };
  Result<RollupState> rollupStateLocked() TM_REQUIRES(mu_);
  // Rolls up the raw rows after the mark, at most maxRows ids of them, and moves the mark,
  // all or nothing, inside the caller's transaction (or as one of its own when none is open);
  // *more when rows remain behind the mark. Nothing is rolled up while fewer than minBehind
  // ids are behind it.
  Status rollupLocked(int64_t maxRows, bool* more, int64_t minBehind = 0) TM_REQUIRES(mu_);
  // --- the tiers' buffer (tiers_write.cc) ---
  // Whether the rows written next may be folded into the buffer: the rows after the mark are
  // st.mark < id <= st.last, all of them in the buffer (none when it is empty).
  bool tierBufferFollowsLocked(const RollupState& st) TM_REQUIRES(mu_);
  // rollupLocked for a batch just written after a check that the buffer followed, inside the
  // caller's transaction: writes the buffer when it holds enough, then folds the batch's rows
  // into it. Should the transaction not commit, call dropTierBufferLocked.
  Status bufferBatchLocked(std::span<const ReportWrite> batch) TM_REQUIRES(mu_);
  // Writes the buffer into the tiers and moves the mark over its rows, all or nothing, inside
  // the caller's transaction (or as one of its own when none is open). Empty after, whatever
  // the outcome: rows not written stay behind the mark.
  Status flushTiersLocked() TM_REQUIRES(mu_);
  void dropTierBufferLocked() TM_REQUIRES(mu_);
  // Opens the savepoint "rollup" that a rollup of the tiers and their mark runs in.
  Status beginRollupLocked() TM_REQUIRES(mu_);
  // Moves the mark: every raw row with an id up to rawID is in the tiers.
  Status moveMarkLocked(int64_t rawID) TM_REQUIRES(mu_);
  // Ends the savepoint "rollup" that a rollup of the tiers and their mark ran in: released
  // when s (the rollup's outcome) is success, else rolled back first. Returns the outcome.
  Status endRollupLocked(Status s) TM_REQUIRES(mu_);
  // One step of at most maxRows rows in a transaction of its own: true when rows remain.
  Result<bool> rollupStepLocked(int64_t maxRows) TM_REQUIRES(mu_);
  // Steps until the tiers hold every raw row, each step sized to hold the connection for
  // about a prune chunk's budget: false when done, true when stopped by the handle's end.
  Result<bool> rollUpBehind() TM_EXCLUDES(mu_);
  // Whether the tiers hold every raw row, after rolling up the few that are not when there
  // is no backlog.
  bool tiersCurrentLocked() TM_REQUIRES(mu_);
  // Gives the rows of tier in [from, to] that start before `before` to emit, bucket by bucket.
  Status scanTierLocked(size_t tier, std::string_view agentID, int64_t from, int64_t to,
                        int64_t before, HistoryColumns columns, internal::HistoryEmitter& emit)
      TM_REQUIRES(mu_);
  Status pruneTiers(int64_t retentionDays, int64_t now) TM_EXCLUDES(mu_);
  // PruneOldMetrics of the metrics and their tiers.
  Status pruneMetrics(int64_t retentionDays, int64_t now) TM_EXCLUDES(mu_);
  Status deleteAgentTiersLocked(std::string_view agentID) TM_REQUIRES(mu_);
  // The backfill: a thread that steps through the rows behind the mark after an open, when
  // there are any; stopped before the connection closes.
  void startBackfill() TM_EXCLUDES(mu_);
  void stopBackfill();

  // Constant after construction
  std::string path_;
  // The journal mode the connection asks for when it opens (tests and benchmarks may choose
  // another through DBAccess).
  std::string journalMode_;

  // A lock that hands itself out in the order it was asked for, so that a writer taking it
  // again right after releasing it queues behind the callers already waiting.
  // Its release first has the DB publish what the holder changed (publishAgentsLocked).
  class TM_CAPABILITY("mutex") FairMutex {
   public:
    explicit FairMutex(DB& owner) : owner_(owner) {}
    void lock() TM_ACQUIRE();
    // Takes the lock when nobody holds it or waits for it: true when taken.
    bool try_lock() TM_TRY_ACQUIRE(true);
    void unlock() TM_RELEASE();
    // Whether somebody waits for the lock: for its holder, whether anybody asked for it
    // while it was held.
    bool Waited() TM_EXCLUDES(mu_);

   private:
    // The work of lock and unlock, apart: clang does not analyse the bodies of a
    // capability's own acquire and release functions, and these it does.
    void awaitTurn() TM_EXCLUDES(mu_);     // draws a ticket and waits until it is served
    bool takeFreeTurn() TM_EXCLUDES(mu_);  // draws the ticket being served, if nobody has
    void endTurn() TM_EXCLUDES(mu_);       // serves the next ticket
    DB& owner_;
    Mutex mu_;
    CondVar cv_;
    uint64_t next_ TM_GUARDED_BY(mu_) = 0;     // the ticket the next caller draws
    uint64_t serving_ TM_GUARDED_BY(mu_) = 0;  // the ticket that holds the lock
  };

  FairMutex mu_{*this};  // one statement at a time
  sqlite3* conn_ TM_GUARDED_BY(mu_) = nullptr;
  std::map<const char*, sqlite3_stmt*> stmts_ TM_GUARDED_BY(mu_);           // keyed by SQL literal
  std::unique_ptr<internal::HistoryCache> cache_ TM_PT_GUARDED_BY(mu_);     // set at construction
  std::unique_ptr<internal::TierBuffer> tierBuffer_ TM_PT_GUARDED_BY(mu_);  // likewise

  // The agents' stamp: read without the connection, moved with it held.
  std::atomic<uint64_t> agentsGeneration_{0};
  bool agentsChanged_ TM_GUARDED_BY(mu_) = false;            // by this handle, since the last move
  std::optional<int64_t> othersVersion_ TM_GUARDED_BY(mu_);  // PRAGMA data_version last seen

  std::thread backfill_;
  std::atomic<bool> stopping_{false};
  // Tests: runs inside a batch's transaction, right before its commit.
  std::function<void()> beforeBatchCommit_;
};

// --- the default collection setting for new agents (defaults.cc) ---
// Kept in a table of its own ("agent_defaults", one row), created when first used. Each
// operation takes the connection through WithConnection.

// The stored default; nullopt when none is stored. A stored text that cannot be read back
// is an error.
Result<std::optional<models::AgentConfig>> GetAgentDefault(DB& db);
// Stores cfg's JSON as the default in place of any earlier one.
Status SetAgentDefault(DB& db, const models::AgentConfig& cfg);
// Removes the stored default (none stored is no error).
Status ClearAgentDefault(DB& db);
// The identities of the listed agents, in identity order; withoutConfig keeps only those
// that have no collection setting of their own stored.
Result<std::vector<std::string>> ListAgentIDs(DB& db, bool withoutConfig);

}  // namespace tallowmarch::db

#endif  // TALLOWMARCH_SERVER_DB_DB_H_
