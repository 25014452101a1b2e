#include "server/alerts/store.h"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace tallowmarch::alerts {
namespace {

constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS alert_settings (
  name TEXT PRIMARY KEY,
  body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS alert_overrides (
  agent TEXT PRIMARY KEY,
  body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS alert_channels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  settings TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS alert_state (
  agent TEXT NOT NULL,
  rule TEXT NOT NULL,
  since INTEGER NOT NULL,
  value REAL NOT NULL,
  threshold REAL NOT NULL,
  last_sent INTEGER NOT NULL,
  PRIMARY KEY (agent, rule));
CREATE TABLE IF NOT EXISTS alert_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent TEXT NOT NULL,
  rule TEXT NOT NULL,
  state TEXT NOT NULL,
  at INTEGER NOT NULL,
  since INTEGER NOT NULL,
  value REAL NOT NULL,
  threshold REAL NOT NULL,
  title TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS alert_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel_id INTEGER NOT NULL,
  message TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL,
  next_at INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  detail TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS alert_outbox_waiting ON alert_outbox (state, channel_id, id);
)sql";

Error sqlError(sqlite3* c, std::string_view what) {
  return Error(std::string(what) + ": " + sqlite3_errmsg(c));
}

// One prepared statement, finalised when it goes. Parameters are bound by position, from 1.
class Stmt {
 public:
  Stmt(sqlite3* c, const char* sql) {
    if (sqlite3_prepare_v2(c, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(s_); }
  int64_t Int(int col) { return sqlite3_column_int64(s_, col); }
  double Real(int col) { return sqlite3_column_double(s_, col); }
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(s_, col);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Runs a statement that gives no rows.
Status run(sqlite3* c, Stmt& s, std::string_view what) {
  if (!s.ok()) return sqlError(c, what);
  int rc = s.Step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return sqlError(c, what);
  return Status::OK();
}

Status exec(sqlite3* c, const char* sql, std::string_view what) {
  if (sqlite3_exec(c, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlError(c, what);
  return Status::OK();
}

ChannelRow readChannel(Stmt& s, int from) {
  ChannelRow c;
  c.id = s.Int(from);
  c.name = s.Text(from + 1);
  c.kind = s.Text(from + 2);
  c.settings = s.Text(from + 3);
  c.enabled = s.Int(from + 4) != 0;
  c.created = s.Int(from + 5);
  return c;
}

OutboxRow readOutbox(Stmt& s) {
  OutboxRow r;
  r.id = s.Int(0);
  r.channelID = s.Int(1);
  r.message = s.Text(2);
  r.state = s.Text(3);
  r.attempts = s.Int(4);
  r.created = s.Int(5);
  r.nextAt = s.Int(6);
  r.updated = s.Int(7);
  r.detail = s.Text(8);
  return r;
}

#define ALERT_CHANNEL_COLUMNS "id, name, kind, settings, enabled, created"
#define ALERT_OUTBOX_COLUMNS \
  "id, channel_id, message, state, attempts, created, next_at, updated, detail"

const char* stateName(Change::Kind k) {
  switch (k) {
    case Change::Kind::kFire:
      return "firing";
    case Change::Kind::kRepeat:
      return "repeat";
    case Change::Kind::kResolve:
    case Change::Kind::kEnd:
      return "resolved";
  }
  return "firing";
}

Status applyLocked(sqlite3* c, std::vector<Change>& changes, int64_t now) {
  std::vector<int64_t> channels;
  {
    Stmt s(c, "SELECT id FROM alert_channels WHERE enabled != 0 ORDER BY id");
    if (!s.ok()) return sqlError(c, "alert channels");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) channels.push_back(s.Int(0));
    if (rc != SQLITE_DONE) return sqlError(c, "alert channels");
  }
  for (Change& ch : changes) {
    const StateRow& st = ch.state;
    if (ch.kind == Change::Kind::kFire || ch.kind == Change::Kind::kRepeat) {
      Stmt s(c,
             "INSERT INTO alert_state (agent, rule, since, value, threshold, last_sent) "
             "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (agent, rule) DO UPDATE SET "
             "since = excluded.since, value = excluded.value, threshold = excluded.threshold, "
             "last_sent = excluded.last_sent");
      s.Bind(1, st.agent).Bind(2, st.rule).Bind(3, st.since).Bind(4, st.value);
      s.Bind(5, st.threshold).Bind(6, st.lastSent);
      if (Status r = run(c, s, "alert state"); !r.ok()) return r;
    } else {
      Stmt s(c, "DELETE FROM alert_state WHERE agent = ? AND rule = ?");
      s.Bind(1, st.agent).Bind(2, st.rule);
      if (Status r = run(c, s, "alert state"); !r.ok()) return r;
    }
    if (ch.kind == Change::Kind::kEnd) continue;
    EventRow& e = ch.event;
    {
      Stmt s(c,
             "INSERT INTO alert_events (agent, rule, state, at, since, value, threshold, title) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      s.Bind(1, st.agent).Bind(2, st.rule).Bind(3, std::string_view(stateName(ch.kind)));
      s.Bind(4, e.at).Bind(5, e.since).Bind(6, e.value).Bind(7, e.threshold).Bind(8, e.title);
      if (Status r = run(c, s, "alert event"); !r.ok()) return r;
      e.id = sqlite3_last_insert_rowid(c);
      e.agent = st.agent;
      e.rule = st.rule;
      e.state = stateName(ch.kind);
    }
    for (int64_t channel : channels) {
      Stmt s(c,
             "INSERT INTO alert_outbox (channel_id, message, state, attempts, created, next_at, "
             "updated) VALUES (?, ?, 'pending', 0, ?, ?, ?)");
      s.Bind(1, channel).Bind(2, ch.body).Bind(3, now).Bind(4, now).Bind(5, now);
      if (Status r = run(c, s, "alert outbox"); !r.ok()) return r;
    }
  }
  Stmt prune(c,
             "DELETE FROM alert_events WHERE id <= (SELECT id FROM alert_events ORDER BY id DESC "
             "LIMIT 1 OFFSET ?)");
  prune.Bind(1, kEventsKept);
  return run(c, prune, "alert events");
}

}  // namespace

Status Store::Init() {
  return db_.WithConnection([](sqlite3* c) { return exec(c, kSchema, "alert tables"); });
}

Result<std::optional<std::string>> Store::Defaults() {
  std::optional<std::string> out;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    Stmt s(c, "SELECT body FROM alert_settings WHERE name = 'rules'");
    if (!s.ok()) return sqlError(c, "alert rules");
    int rc = s.Step();
    if (rc == SQLITE_ROW)
      out = s.Text(0);
    else if (rc != SQLITE_DONE)
      return sqlError(c, "alert rules");
    return Status::OK();
  });
  if (!st.ok()) return st.error();
  return out;
}

Status Store::SetDefaults(std::string_view json) {
  return db_.WithConnection([&](sqlite3* c) {
    Stmt s(c,
           "INSERT INTO alert_settings (name, body) VALUES ('rules', ?) "
           "ON CONFLICT (name) DO UPDATE SET body = excluded.body");
    s.Bind(1, json);
    return run(c, s, "alert rules");
  });
}

Result<std::map<std::string, std::string>> Store::Overrides() {
  std::map<std::string, std::string> out;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    Stmt s(c, "SELECT agent, body FROM alert_overrides");
    if (!s.ok()) return sqlError(c, "alert overrides");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out[s.Text(0)] = s.Text(1);
    if (rc != SQLITE_DONE) return sqlError(c, "alert overrides");
    return Status::OK();
  });
  if (!st.ok()) return st.error();
  return out;
}

Status Store::SetOverride(std::string_view agent, std::string_view json) {
  return db_.WithConnection([&](sqlite3* c) {
    Stmt s(c,
           "INSERT INTO alert_overrides (agent, body) VALUES (?, ?) "
           "ON CONFLICT (agent) DO UPDATE SET body = excluded.body");
    s.Bind(1, agent).Bind(2, json);
    return run(c, s, "alert override");
  });
}

Status Store::DeleteOverride(std::string_view agent) {
  return db_.WithConnection([&](sqlite3* c) {
    Stmt s(c, "DELETE FROM alert_overrides WHERE agent = ?");
    s.Bind(1, agent);
    return run(c, s, "alert override");
  });
}

Result<std::vector<ChannelRow>> Store::Channels() {
  std::vector<ChannelRow> out;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    Stmt s(c, "SELECT " ALERT_CHANNEL_COLUMNS " FROM alert_channels ORDER BY id");
    if (!s.ok()) return sqlError(c, "alert channels");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out.push_back(readChannel(s, 0));
    if (rc != SQLITE_DONE) return sqlError(c, "alert channels");
    return Status::OK();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<std::optional<ChannelRow>> Store::Channel(int64_t id) {
  std::optional<ChannelRow> out;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    Stmt s(c, "SELECT " ALERT_CHANNEL_COLUMNS " FROM alert_channels WHERE id = ?");
    if (!s.ok()) return sqlError(c, "alert channel");
    s.Bind(1, id);
    int rc = s.Step();
    if (rc == SQLITE_ROW)
      out = readChannel(s, 0);
    else if (rc != SQLITE_DONE)
      return sqlError(c, "alert channel");
    return Status::OK();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<int64_t> Store::AddChannel(const ChannelRow& ch) {
  int64_t id = 0;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    Stmt s(c,
           "INSERT INTO alert_channels (name, kind, settings, enabled, created) "
           "VALUES (?, ?, ?, ?, ?)");
    s.Bind(1, ch.name).Bind(2, ch.kind).Bind(3, ch.settings);
    s.Bind(4, int64_t{ch.enabled ? 1 : 0}).Bind(5, ch.created);
    if (Status r = run(c, s, "alert channel"); !r.ok()) return r;
    id = sqlite3_last_insert_rowid(c);
    return Status::OK();
  });
  if (!st.ok()) return st.error();
  return id;
}

Result<bool> Store::UpdateChannel(const ChannelRow& ch) {
  bool found = false;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    Stmt s(c,
           "UPDATE alert_channels SET name = ?, kind = ?, settings = ?, enabled = ? WHERE id = ?");
    s.Bind(1, ch.name).Bind(2, ch.kind).Bind(3, ch.settings);
    s.Bind(4, int64_t{ch.enabled ? 1 : 0}).Bind(5, ch.id);
    if (Status r = run(c, s, "alert channel"); !r.ok()) return r;
    found = sqlite3_changes(c) > 0;
    return Status::OK();
  });
  if (!st.ok()) return st.error();
  return found;
}

Result<bool> Store::DeleteChannel(int64_t id) {
  bool found = false;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    if (Status r = exec(c, "BEGIN IMMEDIATE", "alert channel"); !r.ok()) return r;
    Status out = [&]() -> Status {
      Stmt del(c, "DELETE FROM alert_channels WHERE id = ?");
      del.Bind(1, id);
      if (Status r = run(c, del, "alert channel"); !r.ok()) return r;
      found = sqlite3_changes(c) > 0;
      Stmt box(c, "DELETE FROM alert_outbox WHERE channel_id = ? AND state = 'pending'");
      box.Bind(1, id);
      return run(c, box, "alert outbox");
    }();
    if (!out.ok()) {
      (void)exec(c, "ROLLBACK", "alert channel");
      return out;
    }
    return exec(c, "COMMIT", "alert channel");
  });
  if (!st.ok()) return st.error();
  return found;
}

Result<std::vector<StateRow>> Store::States() {
  std::vector<StateRow> out;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    Stmt s(c, "SELECT agent, rule, since, value, threshold, last_sent FROM alert_state");
    if (!s.ok()) return sqlError(c, "alert state");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      out.push_back({s.Text(0), s.Text(1), s.Int(2), s.Real(3), s.Real(4), s.Int(5)});
    }
    if (rc != SQLITE_DONE) return sqlError(c, "alert state");
    return Status::OK();
  });
  if (!st.ok()) return st.error();
  return out;
}

Status Store::Apply(std::vector<Change>& changes, int64_t now) {
  if (changes.empty()) return Status::OK();
  return db_.WithConnection([&](sqlite3* c) -> Status {
    if (Status r = exec(c, "BEGIN IMMEDIATE", "alert changes"); !r.ok()) return r;
    if (Status r = applyLocked(c, changes, now); !r.ok()) {
      (void)exec(c, "ROLLBACK", "alert changes");
      return r;
    }
    return exec(c, "COMMIT", "alert changes");
  });
}

Result<std::vector<std::string>> Store::Forget(std::string_view agent) {
  std::vector<std::string> rules;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    Stmt s(c, "DELETE FROM alert_state WHERE agent = ? RETURNING rule");
    if (!s.ok()) return sqlError(c, "alert state");
    s.Bind(1, agent);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) rules.push_back(s.Text(0));
    if (rc != SQLITE_DONE) return sqlError(c, "alert state");
    Stmt o(c, "DELETE FROM alert_overrides WHERE agent = ?");
    o.Bind(1, agent);
    return run(c, o, "alert override");
  });
  if (!st.ok()) return st.error();
  return rules;
}

Result<std::vector<EventRow>> Store::Events(int64_t limit) {
  std::vector<EventRow> out;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    Stmt s(c,
           "SELECT id, agent, rule, state, at, since, value, threshold, title FROM alert_events "
           "ORDER BY id DESC LIMIT ?");
    if (!s.ok()) return sqlError(c, "alert events");
    s.Bind(1, limit);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      out.push_back({s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4), s.Int(5), s.Real(6),
                     s.Real(7), s.Text(8)});
    }
    if (rc != SQLITE_DONE) return sqlError(c, "alert events");
    return Status::OK();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<std::vector<Store::Head>> Store::Heads() {
  std::vector<Head> out;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    Stmt s(c,
           "SELECT o.id, o.channel_id, o.message, o.state, o.attempts, o.created, o.next_at, "
           "o.updated, o.detail, c.id, c.name, c.kind, c.settings, c.enabled, c.created "
           "FROM alert_channels c JOIN alert_outbox o ON o.id = (SELECT MIN(id) FROM "
           "alert_outbox WHERE state = 'pending' AND channel_id = c.id) "
           "WHERE c.enabled != 0 ORDER BY o.id");
    if (!s.ok()) return sqlError(c, "alert outbox");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out.push_back({readOutbox(s), readChannel(s, 9)});
    if (rc != SQLITE_DONE) return sqlError(c, "alert outbox");
    return Status::OK();
  });
  if (!st.ok()) return st.error();
  return out;
}

Status Store::MarkSent(int64_t id, int64_t now) {
  return db_.WithConnection([&](sqlite3* c) {
    Stmt s(c,
           "UPDATE alert_outbox SET state = 'sent', attempts = attempts + 1, updated = ?, "
           "detail = '' WHERE id = ?");
    s.Bind(1, now).Bind(2, id);
    return run(c, s, "alert outbox");
  });
}

Status Store::MarkRetry(int64_t id, int64_t attempts, int64_t nextAt, std::string_view detail,
                        int64_t now) {
  return db_.WithConnection([&](sqlite3* c) {
    Stmt s(c,
           "UPDATE alert_outbox SET attempts = ?, next_at = ?, detail = ?, updated = ? "
           "WHERE id = ?");
    s.Bind(1, attempts).Bind(2, nextAt).Bind(3, detail).Bind(4, now).Bind(5, id);
    return run(c, s, "alert outbox");
  });
}

Status Store::MarkFailed(int64_t id, int64_t attempts, std::string_view detail, int64_t now) {
  return db_.WithConnection([&](sqlite3* c) {
    Stmt s(c,
           "UPDATE alert_outbox SET state = 'failed', attempts = ?, detail = ?, updated = ? "
           "WHERE id = ?");
    s.Bind(1, attempts).Bind(2, detail).Bind(3, now).Bind(4, id);
    return run(c, s, "alert outbox");
  });
}

Result<Store::OutboxState> Store::Outbox(int64_t limit) {
  OutboxState out;
  Status st = db_.WithConnection([&](sqlite3* c) -> Status {
    Stmt n(c, "SELECT state, COUNT(*) FROM alert_outbox GROUP BY state");
    if (!n.ok()) return sqlError(c, "alert outbox");
    int rc;
    while ((rc = n.Step()) == SQLITE_ROW) {
      const std::string state = n.Text(0);
      if (state == "pending") out.pending = n.Int(1);
      if (state == "sent") out.sent = n.Int(1);
      if (state == "failed") out.failed = n.Int(1);
    }
    if (rc != SQLITE_DONE) return sqlError(c, "alert outbox");
    Stmt s(c, "SELECT " ALERT_OUTBOX_COLUMNS " FROM alert_outbox ORDER BY id DESC LIMIT ?");
    if (!s.ok()) return sqlError(c, "alert outbox");
    s.Bind(1, limit);
    while ((rc = s.Step()) == SQLITE_ROW) out.recent.push_back(readOutbox(s));
    if (rc != SQLITE_DONE) return sqlError(c, "alert outbox");
    return Status::OK();
  });
  if (!st.ok()) return st.error();
  return out;
}

Status Store::PruneOutbox(int64_t now) {
  return db_.WithConnection([&](sqlite3* c) {
    Stmt s(c, "DELETE FROM alert_outbox WHERE state != 'pending' AND updated < ?");
    s.Bind(1, now - kOutboxKeptSec);
    return run(c, s, "alert outbox");
  });
}

}  // namespace tallowmarch::alerts
