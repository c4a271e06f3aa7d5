/*
 * Keeps the latest requests in a deque guarded by one mutex, as shared pointers to entries that
 * stay unchanged once added. Readers copy pointers, so an entry they hold outlives its eviction,
 * Clear or RemoveIf. The deque runs oldest first, and the lists handed out are turned round.
 */
#include "headless/quolenrequestjournal.h"

#include <algorithm>
#include <utility>

#include "headless/quolenstubtext.h"

namespace quolen {

void TRequestJournal::Add(TJournalEntry&& entry) {
  if (FMaxEntries == 0) return;
  auto made = std::make_shared<TRequestJournalEntry>();
  made->Id = StubRandomUuid();
  made->Request = std::move(entry.Request);
  if (made->Request.Body.size() > FBodyLimit) {
    made->Request.Body.resize(FBodyLimit);
    // The resize alone keeps the capacity: a body of 10000 bytes cut to 4096 could still occupy
    // 10000.
    made->Request.Body.shrink_to_fit();
  }
  made->Status = entry.Status;
  made->Fault = std::move(entry.Fault);
  made->Ms = entry.Ms;
  made->StubsConsulted = entry.StubsConsulted;
  made->Stub = std::move(entry.StubMapping);
  TRequestJournalEntryPtr dropped;
  {
    const std::lock_guard lock(FLock);
    FEntries.push_back(std::move(made));
    // Each call adds one entry, so with a limit of 3 the size peaks at 4 and one pop restores it.
    if (FEntries.size() > FMaxEntries) {
      dropped = std::move(FEntries.front());
      FEntries.pop_front();
    }
  }
  // dropped is freed here, outside the lock.
}

std::vector<TRequestJournalEntryPtr> TRequestJournal::Entries() const {
  std::vector<TRequestJournalEntryPtr> entries;
  {
    const std::lock_guard lock(FLock);
    entries.assign(FEntries.rbegin(), FEntries.rend());
  }
  return entries;
}

std::size_t TRequestJournal::Count() const {
  const std::lock_guard lock(FLock);
  return FEntries.size();
}

TRequestJournalEntryPtr TRequestJournal::Find(const std::string& id) const {
  for (const TRequestJournalEntryPtr& entry : Entries())
    if (entry->Id == id) return entry;
  return nullptr;
}

void TRequestJournal::Clear() {
  // Declared outside the locked block so that the entries are released after the lock is.
  std::deque<TRequestJournalEntryPtr> dropped;
  {
    const std::lock_guard lock(FLock);
    dropped.swap(FEntries);
  }
}

std::vector<TRequestJournalEntryPtr> TRequestJournal::RemoveIf(
    const std::function<bool(const TRequestJournalEntry&)>& test) {
  std::vector<TRequestJournalEntryPtr> removed;
  // Held while test runs, so test must not call this journal: the mutex is not recursive.
  const std::lock_guard lock(FLock);
  std::deque<TRequestJournalEntryPtr> kept;
  for (TRequestJournalEntryPtr& entry : FEntries) {
    if (test(*entry))
      removed.push_back(std::move(entry));
    else
      kept.push_back(std::move(entry));
  }
  FEntries.swap(kept);
  std::reverse(removed.begin(), removed.end());
  return removed;
}

}  // namespace quolen
