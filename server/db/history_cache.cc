#include "server/db/history_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <new>
#include <utility>
#include <variant>

namespace tallowmarch::db::internal {

namespace {

// Notes of agents too big to cache: a handful is enough to spare the repeated loads of the
// few agents a dashboard shows.
constexpr size_t kMaxTooBigNotes = 64;

}  // namespace

void HistoryCache::Entry::Unmap::operator()(Block* b) const { ::munmap(b, sizeof(Block)); }

size_t HistoryCache::Entry::lowerBound(int64_t t) const {
  size_t lo = 0, hi = rows_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (ts(mid) < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t HistoryCache::Entry::upperBound(int64_t t) const { return firstAfter(0, rows_, t); }

size_t HistoryCache::Entry::upperBoundIn(size_t begin, size_t end, int64_t t) const {
  // Gallop: for the first step whose row begin + step - 1 is past t, the first row past t
  // lies in [begin + step / 2, begin + step - 1].
  size_t lo = begin, hi = end;
  for (size_t step = 1; step < end - begin; step *= 2) {
    if (ts(begin + step - 1) > t) {
      hi = begin + step - 1;
      break;
    }
    lo = begin + step;
  }
  return firstAfter(lo, hi, t);
}

size_t HistoryCache::Entry::firstAfter(size_t lo, size_t hi, int64_t t) const {
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (ts(mid) <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void HistoryCache::Entry::push(int64_t ts, const models::SQLValue* values) {
  Block& b = *blocks_.back();
  const size_t k = rows_ % kBlockRows;
  b.ts[k] = ts;
  for (int c = 0; c < kColumns; ++c) {
    const models::SQLValue& v = values[c];
    if (const int64_t* n = std::get_if<int64_t>(&v)) {
      b.kinds[c][k] = kInteger;
      b.bits[c][k] = static_cast<uint64_t>(*n);
    } else if (const double* d = std::get_if<double>(&v)) {
      b.kinds[c][k] = kReal;
      b.bits[c][k] = std::bit_cast<uint64_t>(*d);
    } else {
      b.kinds[c][k] = kNull;
      b.bits[c][k] = 0;
    }
  }
  ++rows_;
}

const HistoryCache::Entry* HistoryCache::Find(std::string_view agent, int64_t from) {
  auto it = entries_.find(agent);
  if (it == entries_.end() || from < it->second.entry->from()) return nullptr;
  used_.splice(used_.begin(), used_, it->second.use);
  return it->second.entry.get();
}

HistoryCache::Entry* HistoryCache::Peek(std::string_view agent) {
  auto it = entries_.find(agent);
  return it == entries_.end() ? nullptr : it->second.entry.get();
}

HistoryCache::Entry* HistoryCache::Start(std::string_view agent, int64_t from) {
  Erase(agent);
  used_.emplace_front(agent);
  Slot slot{std::unique_ptr<Entry>(new Entry(from)), used_.begin()};
  Entry* e = slot.entry.get();
  entries_.emplace(std::string(agent), std::move(slot));
  return e;
}

bool HistoryCache::Append(Entry* e, int64_t ts, const models::SQLValue* values) {
  if (ts < e->from()) return true;
  auto self = entries_.end();
  auto find = [&] {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.entry.get() == e) return it;
    }
    return entries_.end();
  };
  if (e->rows_ > 0 && ts < e->ts(e->rows_ - 1)) {
    self = find();
    if (self != entries_.end()) erase(self);
    return false;
  }
  if (e->full()) {
    if (e->bytes() + sizeof(Entry::Block) > budget_) {
      self = find();
      if (self != entries_.end()) {
        noteTooBig(self->first, e->from());
        erase(self);
      }
      return false;
    }
    // Room first, from the least recently read agents other than e's.
    while (bytes_ + sizeof(Entry::Block) > budget_) {
      auto victim = entries_.find(used_.back());
      if (victim->second.entry.get() == e) {
        // e is the least recently read: the others go from the next one on.
        auto next = std::prev(used_.end(), 2);
        victim = entries_.find(*next);
      }
      erase(victim);
    }
    void* mem = ::mmap(nullptr, sizeof(Entry::Block), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      // Out of memory: the agent is read from the file.
      self = find();
      if (self != entries_.end()) erase(self);
      return false;
    }
    std::unique_ptr<Entry::Block, Entry::Unmap> block(new (mem) Entry::Block);
    e->blocks_.push_back(std::move(block));
    bytes_ += sizeof(Entry::Block);
  }
  e->push(ts, values);
  return true;
}

void HistoryCache::Erase(std::string_view agent) {
  if (auto it = entries_.find(agent); it != entries_.end()) erase(it);
}

void HistoryCache::erase(Map::iterator it) {
  bytes_ -= it->second.entry->bytes();
  used_.erase(it->second.use);
  entries_.erase(it);
}

void HistoryCache::Clear() {
  entries_.clear();
  used_.clear();
  tooBig_.clear();
  bytes_ = 0;
  log_.clear();
}

void HistoryCache::DropBefore(int64_t cutoff) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.entry->from() < cutoff) erase(it);
    it = next;
  }
  // The notes stay: a window reaching back past the retention, whose load filled the budget
  // in vain, would otherwise be tried again after every prune, evicting every other agent.
}

bool HistoryCache::TooBig(std::string_view agent, int64_t from) const {
  auto it = tooBig_.find(agent);
  return it != tooBig_.end() && from <= it->second;
}

void HistoryCache::noteTooBig(std::string_view agent, int64_t from) {
  if (tooBig_.size() >= kMaxTooBigNotes && tooBig_.find(agent) == tooBig_.end()) tooBig_.clear();
  auto [it, added] = tooBig_.emplace(std::string(agent), from);
  if (!added) it->second = std::max(it->second, from);
}

}  // namespace tallowmarch::db::internal
