// A bounded copy in memory of the history rows of the agents read most recently, so that a
// dashboard that charts an agent and reads its day or week again every few seconds gets the
// rows from memory instead of from one table page per row.
//
// The DB owns one and touches it only with its connection held; the cache itself takes no
// lock. It knows nothing of SQL: the DB decides when it may serve, loads it, and keeps it
// equal to the file (the DB's side of it is at the end of history_cache.cc).
#ifndef TALLOWMARCH_SERVER_DB_HISTORY_CACHE_H_
#define TALLOWMARCH_SERVER_DB_HISTORY_CACHE_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/columns.h"
#include "server/models/models.h"

namespace tallowmarch::db::internal {

class HistoryCache {
 public:
  // The measurements of a row, numbered 1 to kColumns as the columns of the history SELECT of
  // every column; 0 there is ts.
  static constexpr int kColumns = static_cast<int>(kMeasureCount);
  static constexpr size_t kDefaultBudget = size_t{32} << 20;

  // One agent's rows: every stored row of the agent with ts >= from(), in the order the index
  // on (agent_id, ts) gives them, that is by ts and then by id, with the values of columns 1
  // to columns(): the default measurements only when a default read loaded it, every
  // measurement otherwise. Each value keeps whether it was
  // stored as NULL, an integer or a real.
  class Entry {
   public:
    enum Kind : uint8_t { kNull = 0, kInteger = 1, kReal = 2 };

    int64_t from() const { return from_; }
    int columns() const { return columns_; }
    size_t size() const { return rows_; }
    int64_t ts(size_t i) const { return block(i).ts[i % kBlockRows]; }
    // The first row with ts >= t, and the first with ts > t.
    size_t lowerBound(int64_t t) const;
    size_t upperBound(int64_t t) const;
    // The first row in [begin, end) with ts > t, or end: upperBound for a row known to lie
    // in that range, found in steps that grow from begin, so that a row close to begin
    // (the end of a bucket) is found among nearby rows instead of across the whole entry.
    size_t upperBoundIn(size_t begin, size_t end, int64_t t) const;
    // Calls fn(kind, bits) with the value of column col (1 to kColumns) of each row in
    // [begin, end), in order: kind 1 for an integer (bits as int64_t), 2 for a real (bits
    // of the double), 0 for NULL.
    template <typename Fn>
    void forEachValue(size_t begin, size_t end, int col, Fn&& fn) const {
      while (begin < end) {
        const Block& b = block(begin);
        const size_t k = begin % kBlockRows;
        const size_t stop = std::min(end - begin, kBlockRows - k) + k;
        const uint8_t* kinds = b.kinds[col - 1];
        const uint64_t* bits = b.bits[col - 1];
        for (size_t r = k; r < stop; ++r) fn(kinds[r], bits[r]);
        begin += stop - k;
      }
    }
    // Calls fn(ts, value) for each row in [begin, end), in order, where value(col) gives the
    // row's value of column col (1 to kColumns). Each block is found once, not once a value.
    template <typename Fn>
    void forEachRow(size_t begin, size_t end, Fn&& fn) const {
      while (begin < end) {
        const Block& b = block(begin);
        const size_t k = begin % kBlockRows;
        const size_t stop = std::min(end - begin, kBlockRows - k) + k;
        for (size_t r = k; r < stop; ++r) {
          fn(b.ts[r], [&b, r](int col) { return valueIn(b, r, col); });
        }
        begin += stop - k;
      }
    }
    // Bytes held for the rows: those of the arrays of the columns held (the pages of the others
    // are never touched, so never taken from the system).
    size_t bytes() const { return blocks_.size() * blockBytes(); }
    size_t blockBytes() const {
      return columns_ >= kColumns ? sizeof(Block)
                                  : kBlockRows * (sizeof(int64_t) + static_cast<size_t>(columns_) *
                                                                        (sizeof(uint64_t) + 1));
    }

   private:
    friend class HistoryCache;
    // Rows are kept in blocks, column by column: growing never copies what is held, and a
    // read of a few columns touches only their memory. Each block is mapped on its own
    // (19 pages), so that the memory of an evicted agent goes back to the system at once.
    static constexpr size_t kBlockRows = 512;
    struct Block {
      int64_t ts[kBlockRows];
      uint64_t bits[kColumns][kBlockRows];  // the integer, or the real's bits
      uint8_t kinds[kColumns][kBlockRows];  // Kind
    };

    struct Unmap {
      void operator()(Block* b) const;
    };

    Entry(int64_t from, int columns) : from_(from), columns_(columns) {}
    // The first row in [lo, hi) with ts > t, or hi, when the rows before lo have ts <= t.
    size_t firstAfter(size_t lo, size_t hi, int64_t t) const;
    static models::SQLValue valueIn(const Block& b, size_t k, int col) {
      const int c = col - 1;
      switch (b.kinds[c][k]) {
        case kInteger:
          return models::SQLValue(static_cast<int64_t>(b.bits[c][k]));
        case kReal:
          return models::SQLValue(std::bit_cast<double>(b.bits[c][k]));
        default:
          return models::SQLValue();
      }
    }
    const Block& block(size_t i) const { return *blocks_[i / kBlockRows]; }
    // Adds the row at the end; values[c - 1] is column c, for c up to columns(). Needs room in
    // the last block. The memory of the columns not held is never touched.
    void push(int64_t ts, const models::SQLValue* values);
    bool full() const { return rows_ == blocks_.size() * kBlockRows; }

    int64_t from_;
    int columns_;
    size_t rows_ = 0;
    std::vector<std::unique_ptr<Block, Unmap>> blocks_;
  };

  explicit HistoryCache(size_t budgetBytes = kDefaultBudget) : budget_(budgetBytes) {}
  HistoryCache(const HistoryCache&) = delete;
  HistoryCache& operator=(const HistoryCache&) = delete;

  size_t budget() const { return budget_; }
  // Bytes of rows held, never more than the budget.
  size_t bytes() const { return bytes_; }
  size_t agents() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Reads served from memory and agents loaded, since the handle was opened.
  uint64_t hits() const { return hits_; }
  uint64_t loads() const { return loads_; }
  void CountHit() { ++hits_; }
  void CountLoad() { ++loads_; }

  // The entry of agent when it holds every row of a window starting at from with columns 1 to
  // columns, made the most recently read; nullptr otherwise.
  const Entry* Find(std::string_view agent, int64_t from, int columns);
  // The entry of agent, for appending rows; nullptr when none. Does not count as a read.
  Entry* Peek(std::string_view agent);
  // Starts an entry for the rows of agent from from onward with columns 1 to columns, in place
  // of any entry it had, as the most recently read. The caller appends every such row in
  // order, or erases it.
  Entry* Start(std::string_view agent, int64_t from, int columns);
  // Appends a row stored after every row e holds (a greater id); values holds at least
  // e->columns() values. A ts below from() is not e's to hold and is passed over. Gives false
  // when e is gone: a ts below e's last one (the order by ts would break), or rows that would
  // not fit in the budget even alone; to make room, the least recently read other agents are
  // evicted first.
  bool Append(Entry* e, int64_t ts, const models::SQLValue* values);
  void Erase(std::string_view agent);
  // Drops every entry. The data version stays, and so do the notes of agents too big: a
  // prune, which runs every minute, or another program's commit barely changes how many rows
  // a window holds, and a window that did not fit would otherwise be tried again after each,
  // evicting every other agent.
  void Clear();
  // After rows with ts < cutoff were deleted: drops the entries that may have held some.
  void DropBefore(int64_t cutoff);

  // Whether a load of agent's rows from from onward, the newest at last, is known not to
  // fit: an earlier load did not fit in a span of time as long or shorter. A dashboard's
  // window slides with the clock, so its start alone would let every read try again, each
  // evicting every other agent before it finds that it does not fit.
  // A load of fewer columns than the one that did not fit may still fit.
  bool TooBig(std::string_view agent, int64_t from, int64_t last, int columns) const;

  // The file's data version (PRAGMA data_version) that the entries were read at.
  std::optional<int64_t> version() const { return version_; }
  void SetVersion(int64_t v) { version_ = v; }

  // What this connection changed in the metrics table since the DB last accounted for it,
  // as SQLite's update hook reports it. Kept only while some agent is cached.
  struct WriteLog {
    std::vector<int64_t> inserted;  // the ids of inserted rows, in order
    int64_t deleted = 0;            // rows deleted
    bool updated = false;           // some row updated
    bool empty() const { return inserted.empty() && deleted == 0 && !updated; }
    void clear() { *this = WriteLog(); }
  };
  WriteLog& log() { return log_; }

 private:
  struct Slot {
    std::unique_ptr<Entry> entry;
    std::list<std::string>::iterator use;  // in used_
  };
  using Map = std::map<std::string, Slot, std::less<>>;

  void erase(Map::iterator it);
  // e's rows overflowed the budget: notes the span of time they covered.
  void noteTooBig(std::string_view agent, const Entry& e);
  // last - from as an unsigned span, 0 when last is before from.
  static uint64_t spanOf(int64_t from, int64_t last) {
    return last < from ? 0 : static_cast<uint64_t>(last) - static_cast<uint64_t>(from);
  }

  size_t budget_;
  size_t bytes_ = 0;
  Map entries_;
  std::list<std::string> used_;  // agents, the most recently read first
  // Agents whose rows over a span of time did not fit with some columns, a few at most.
  struct TooBigNote {
    uint64_t span;
    int columns;
  };
  std::map<std::string, TooBigNote, std::less<>> tooBig_;
  std::optional<int64_t> version_;
  WriteLog log_;
  uint64_t hits_ = 0;
  uint64_t loads_ = 0;
};

}  // namespace tallowmarch::db::internal

#endif  // TALLOWMARCH_SERVER_DB_HISTORY_CACHE_H_
