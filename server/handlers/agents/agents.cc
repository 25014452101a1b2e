#include "server/handlers/agents/agents.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "server/handlers/agents/agents_internal.h"
#include "server/handlers/metrics/metrics.h"

namespace tallowmarch::agents {

namespace {

constexpr size_t kDeleteSegments = 3;  // api, agents, {id}

// The encoded list as of one stamp of the database file, shared by the copies of one
// handler, which may run on several threads at once.
//
// After a commit the list is patched rather than read whole: only the agents written since
// the last read are read again and encoded, and the other entries are copied from the last
// text in runs. Under a stream of reports from a few agents among tens of thousands, a poll
// then costs those few rows and a copy of the text instead of every row and its encoding.
// Neither the whole read nor the patch allocates per entry: entries are places in the text,
// and the index that finds an agent's entry is one array of entry numbers.
class AgentsCache {
 public:
  // The cached body when it was encoded at stamp.
  std::shared_ptr<const std::string> Get(const db::DB::FileStamp& stamp) {
    MutexLock lock(&mu_);
    if (!body_) return nullptr;
    return stamp_ == stamp ? body_ : nullptr;
  }

  // Brings the list up to date with the database: one caller at a time, so polls that
  // arrive together read the changes once. Answers from the cache when a caller before
  // this one already did. onFill runs after each read of the database.
  Result<std::shared_ptr<const std::string>> Refresh(
      db::DB& db, const std::function<void(bool whole)>& onFill) {
    MutexLock fill(&fillMu_);
    return *refreshLocked(db, onFill, true);
  }

  // Refresh for a caller that must not wait: does nothing while another refresh is under
  // way or the connection is held or asked for (a poll that then finds the list out of
  // date reads the changes itself).
  void RefreshIfFree(db::DB& db, const std::function<void(bool whole)>& onFill) {
    if (!fillMu_.TryLock()) return;
    (void)refreshLocked(db, onFill, false);
    fillMu_.Unlock();
  }

 private:
  // Refresh with fillMu_ held; nullopt when !wait and the connection was not free.
  std::optional<Result<std::shared_ptr<const std::string>>> refreshLocked(
      db::DB& db, const std::function<void(bool whole)>& onFill, bool wait) TM_REQUIRES(fillMu_) {
    std::optional<Result<db::DB::FileStamp>> stamp =
        wait ? std::optional<Result<db::DB::FileStamp>>(db.Stamp()) : db.StampIfFree();
    if (!stamp) return std::nullopt;  // the connection is busy: nothing read
    if (stamp->ok()) {
      if (std::shared_ptr<const std::string> body = Get(stamp->value())) return body;
    }
    std::optional<Result<db::DB::FileStamp>> read = readChanges(db, wait);
    if (!read) return std::nullopt;  // nothing read, nothing changed
    if (read->ok() && !patch()) {
      // A new agent ordered before a listed one: not what the store gives, but read the
      // list whole rather than guess.
      cursor_ = 0;
      read = readChanges(db, wait);
      if (!read) {
        // The changes read first are gone from the store's notes: the next refresh reads
        // the whole list (cursor_ is 0).
        changes_.clear();
        return std::nullopt;
      }
      if (read->ok()) (void)patch();
    }
    changes_.clear();
    if (!read->ok()) {
      // What was read may be incomplete: the next refresh reads the whole list.
      cursor_ = 0;
      return read->error();
    }
    if (onFill) onFill(full_);
    MutexLock lock(&mu_);
    stamp_ = read->value();
    body_ = text_;
    return std::shared_ptr<const std::string>(text_);
  }

  struct Entry {
    int64_t rowid;
    size_t offset;  // of the entry's object in text_
    size_t length;
    size_t idLength;  // of the encoded identity, quotes included, just after `{"id":`
  };
  // An agent read again by a patch.
  struct Change {
    int64_t rowid;
    std::string entry;
  };
  static constexpr size_t kIDAt = 6;  // the length of `{"id":`

  // The length of the JSON string at the start of text, its quotes included.
  static size_t encodedLength(std::string_view text) {
    size_t i = 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return std::min(i + 1, text.size());
  }
  static std::string_view idOf(std::string_view entry) {
    entry.remove_prefix(kIDAt);
    return entry.substr(0, encodedLength(entry));
  }

  // Reads the changes into changes_, or the whole list into fresh_ and freshEntries_; when
  // !wait, only if the connection is free (nullopt otherwise).
  std::optional<Result<db::DB::FileStamp>> readChanges(db::DB& db, bool wait) TM_REQUIRES(fillMu_) {
    changes_.clear();
    fresh_.clear();
    freshEntries_.clear();
    const db::DB::AgentRowFn row = [this](int64_t rowid,
                                          const models::AgentView& a) TM_NO_THREAD_SAFETY_ANALYSIS {
      // Runs inside ScanAgentChanges, so under fillMu_; full_ is set before.
      if (!full_) {
        Change& c = changes_.emplace_back();
        c.rowid = rowid;
        c.entry.reserve(a.ID.size() + a.Hostname.size() + a.IP.size() + a.Status.size() +
                        a.Version.size() + 96);
        models::AgentListWriter::AppendEntry(&c.entry, a);
        return;
      }
      if (fresh_.empty()) fresh_ = takeBuffer((text_ ? text_->size() : 0) + 4096);
      fresh_.push_back(freshEntries_.empty() ? '[' : ',');
      const size_t at = fresh_.size();
      models::AgentListWriter::AppendEntry(&fresh_, a);
      const std::string_view entry(fresh_.data() + at, fresh_.size() - at);
      freshEntries_.push_back(Entry{rowid, at, entry.size(), idOf(entry).size()});
    };
    if (wait) return db.ScanAgentChanges(&cursor_, &full_, row);
    return db.ScanAgentChangesIfFree(&cursor_, &full_, row);
  }

  // Puts what readChanges read into the list: false when a new agent would not go at the
  // end of it (nothing changed then).
  bool patch() TM_REQUIRES(fillMu_) {
    if (full_) {
      fresh_.append(freshEntries_.empty() ? "null\n" : "]\n");
      setText(std::move(fresh_));
      fresh_ = std::string();
      entries_.swap(freshEntries_);
      freshEntries_ = std::vector<Entry>();
      reindex();
      return true;
    }
    std::vector<std::pair<size_t, const Change*>> replaced;
    std::vector<const Change*> added;
    for (const Change& c : changes_) {
      if (std::optional<size_t> i = find(idOf(c.entry))) {
        replaced.emplace_back(*i, &c);
      } else {
        added.push_back(&c);
      }
    }
    std::sort(replaced.begin(), replaced.end());
    std::sort(added.begin(), added.end(),
              [](const Change* a, const Change* b) { return a->rowid < b->rowid; });
    if (!added.empty() && !entries_.empty() && added.front()->rowid <= entries_.back().rowid) {
      return false;
    }
    if (replaced.empty() && added.empty()) return true;

    // The last text is "[" e0 "," e1 ... "]\n" (or "null\n"): the runs between replaced
    // entries are copied whole and the entries after a replaced one move with it.
    const std::string& last = *text_;
    size_t grow = 0;
    for (const Change& c : changes_) grow += c.entry.size() + 1;
    std::string next = takeBuffer(last.size() + grow);
    size_t copied = 0;  // bytes of last copied so far
    size_t moved = 0;   // entries whose offset is up to date
    for (auto [i, c] : replaced) {
      Entry& e = entries_[i];
      next.append(last, copied, e.offset - copied);
      for (; moved < i; ++moved) entries_[moved].offset += next.size() - e.offset;
      copied = e.offset + e.length;
      e.offset = next.size();
      e.length = c->entry.size();
      next.append(c->entry);
      moved = i + 1;
    }
    if (!entries_.empty()) {
      const size_t end = last.size() - 2;  // before "]\n"
      const size_t from = next.size();
      next.append(last, copied, end - copied);
      for (; moved < entries_.size(); ++moved) entries_[moved].offset += from - copied;
    }
    for (const Change* c : added) {
      next.push_back(entries_.empty() ? '[' : ',');
      entries_.push_back(Entry{c->rowid, next.size(), c->entry.size(), idOf(c->entry).size()});
      next.append(c->entry);
      insert(entries_.size() - 1, next);
    }
    next.append(entries_.empty() ? "null\n" : "]\n");
    setText(std::move(next));
    return true;
  }

  // An empty text with room for size bytes: the one before the last when no reply still
  // reads it, so that a list of megabytes is not mapped and faulted in afresh on each poll.
  std::string takeBuffer(size_t size) TM_REQUIRES(fillMu_) {
    std::string out;
    // Only this class hands the old texts out, and no longer this one: the count can only
    // fall meanwhile.
    if (spare_ && spare_.use_count() == 1) out = std::move(*spare_);
    spare_.reset();
    out.clear();
    out.reserve(size);
    return out;
  }
  void setText(std::string text) TM_REQUIRES(fillMu_) {
    spare_ = std::move(text_);
    text_ = std::make_shared<std::string>(std::move(text));
  }

  // The index: open addressing over the encoded identities, entry number + 1 per slot.
  std::string_view idAt(const Entry& e, const std::string& text) const TM_REQUIRES(fillMu_) {
    return std::string_view(text).substr(e.offset + kIDAt, e.idLength);
  }
  std::optional<size_t> find(std::string_view id) const TM_REQUIRES(fillMu_) {
    if (slots_.empty()) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    for (size_t s = std::hash<std::string_view>()(id) & mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0) return std::nullopt;
      const size_t i = slots_[s] - 1;
      if (idAt(entries_[i], *text_) == id) return i;
    }
  }
  void insert(size_t i, const std::string& text) TM_REQUIRES(fillMu_) {
    if (2 * (i + 1) > slots_.size()) return reindexIn(text);
    const size_t mask = slots_.size() - 1;
    size_t s = std::hash<std::string_view>()(idAt(entries_[i], text)) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = i + 1;
  }
  void reindex() TM_REQUIRES(fillMu_) { reindexIn(*text_); }
  void reindexIn(const std::string& text) TM_REQUIRES(fillMu_) {
    size_t n = 16;
    while (n < 2 * entries_.size()) n *= 2;
    slots_.assign(n, 0);
    const size_t mask = n - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t s = std::hash<std::string_view>()(idAt(entries_[i], text)) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = i + 1;
    }
  }

  Mutex fillMu_;  // taken before mu_
  uint64_t cursor_ TM_GUARDED_BY(fillMu_) = 0;
  bool full_ TM_GUARDED_BY(fillMu_) = true;
  // What the last read gave: the changed agents, or the whole list.
  std::vector<Change> changes_ TM_GUARDED_BY(fillMu_);
  std::string fresh_ TM_GUARDED_BY(fillMu_);
  std::vector<Entry> freshEntries_ TM_GUARDED_BY(fillMu_);
  // The list: its text (the body it gives; null before the first read), its entries in
  // order, and the index from identity to entry.
  std::shared_ptr<std::string> text_ TM_GUARDED_BY(fillMu_);
  std::shared_ptr<std::string> spare_ TM_GUARDED_BY(fillMu_);  // the text before
  std::vector<Entry> entries_ TM_GUARDED_BY(fillMu_);
  std::vector<size_t> slots_ TM_GUARDED_BY(fillMu_);

  Mutex mu_;
  db::DB::FileStamp stamp_ TM_GUARDED_BY(mu_);
  std::shared_ptr<const std::string> body_ TM_GUARDED_BY(mu_);  // null until the first fill
};

}  // namespace

struct AgentList::State {
  State(db::DB& d, std::function<void(bool whole)> fill) : db(d), onFill(std::move(fill)) {}

  db::DB& db;
  const std::function<void(bool whole)> onFill;
  AgentsCache cache;
  // When the list was last asked for, in steady_clock ticks; 0 before the first time.
  std::atomic<std::chrono::steady_clock::rep> polled{0};
};

namespace {

http::Handler listHandler(std::shared_ptr<AgentList::State> state) {
  return [state = std::move(state)](const http::Request&) -> http::Response {
    state->polled.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
    // A poll while nothing changed costs one short statement for the file's stamp instead
    // of the list and its encoding. When the stamp cannot be read, the list read below
    // reports why.
    if (Result<db::DB::FileStamp> stamp = state->db.Stamp(); stamp.ok()) {
      if (std::shared_ptr<const std::string> body = state->cache.Get(stamp.value())) {
        return http::JSONReply(std::move(body));
      }
    }
    Result<std::shared_ptr<const std::string>> body =
        state->cache.Refresh(state->db, state->onFill);
    if (!body.ok()) return http::ErrorReply(500, body.error().message());
    return http::JSONReply(std::move(body).value());
  };
}

}  // namespace

AgentList::AgentList(db::DB& db) : state_(std::make_shared<State>(db, nullptr)) {}

http::Handler AgentList::Handler() { return listHandler(state_); }

void AgentList::Refresh() {
  const auto polled = state_->polled.load(std::memory_order_relaxed);
  if (polled == 0) return;
  const auto since =
      std::chrono::steady_clock::now() -
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(polled));
  if (since > kPolledFor) return;
  // The writer never waits here: when the connection is asked for, the callers waiting
  // for it go first, and a poll among them reads the changes itself. A failed read
  // leaves the list to the next poll, which reports it.
  state_->cache.RefreshIfFree(state_->db, state_->onFill);
}

http::Handler AgentsHandlerWithFillHook(db::DB& db, std::function<void(bool whole)> onFill) {
  return listHandler(std::make_shared<AgentList::State>(db, std::move(onFill)));
}

AgentList AgentListWithFillHook(db::DB& db, std::function<void(bool whole)> onFill) {
  return AgentList(std::make_shared<AgentList::State>(db, std::move(onFill)));
}

http::Handler AgentsHandler(db::DB& db) { return AgentList(db).Handler(); }

http::Handler DeleteAgentHandler(db::DB& db, DeletedFn onDeleted) {
  return [&db, onDeleted = std::move(onDeleted)](const http::Request& req) -> http::Response {
    std::optional<std::string> id = handlers::AgentIdentity(req.path, kDeleteSegments);
    if (!id) return http::ErrorReply(400, "invalid path");
    if (Status deleted = db.DeleteAgent(*id); !deleted.ok()) {
      return http::ErrorReply(500, deleted.error().message());
    }
    if (onDeleted) onDeleted(*id);
    return http::NoContent();
  };
}

http::Handler AgentDispatcher(db::DB& db, confighandlers::ConfigPusher push,
                              http::Handler iconUpload, http::Handler iconGet,
                              DeletedFn onDeleted) {
  // The order of the tests matters: "/config" and "/history" win over DELETE, so a DELETE
  // on them never removes the agent, while a DELETE on "/icon" does.
  return [history = history::MetricsHistoryHandler(db),
          config = confighandlers::AgentConfigHandler(db, std::move(push)),
          iconUpload = std::move(iconUpload), iconGet = std::move(iconGet),
          remove = DeleteAgentHandler(db, std::move(onDeleted))](
             const http::Request& req) -> http::Response {
    const std::string& path = req.path;
    if (path.ends_with("/history")) return history(req);
    if (path.ends_with("/config")) return config(req);
    if (path.ends_with("/icon")) {
      if (req.method == "POST" && iconUpload) return iconUpload(req);
      if (req.method == "GET" && iconGet) return iconGet(req);
    }
    if (req.method == "DELETE") return remove(req);
    return http::ErrorReply(404, "404 page not found");
  };
}

}  // namespace tallowmarch::agents
