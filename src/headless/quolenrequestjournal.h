// The requests the headless mode served, held in memory for the admin API: newest first, at
// most a given number (the oldest go first), each body cut to a given size, so that the memory
// held is bounded by entries x (head + body limit). Adding is one short critical section (a
// pointer pushed, the oldest popped); the entry is made before it and the dropped one freed
// after it. Reading copies the pointers out, and is rare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "headless/quolenjournal.h"
#include "headless/quolenstub.h"

namespace quolen {

// One request as the journal holds it, immutable once added.
struct TRequestJournalEntry {
  std::string Id;  // a random UUID
  TRequestRecord Request;  // its body cut to the journal's limit (Request.BodyBytes the whole)
  std::optional<int> Status;  // none when no reply was built
  std::string Fault;          // empty: none
  double Ms = 0;
  bool StubsConsulted = false;
  TStubMappingPtr Stub;  // the stub that answered; null for none
};

using TRequestJournalEntryPtr = std::shared_ptr<const TRequestJournalEntry>;

class TRequestJournal {
 public:
  // maxEntries 0 keeps none.
  TRequestJournal(std::size_t maxEntries, std::size_t bodyLimit)
      : FMaxEntries(maxEntries), FBodyLimit(bodyLimit) {}

  // Takes the entry's record and stub over (the served request is done with them).
  void Add(TJournalEntry&& entry);
  // Every entry, newest first.
  std::vector<TRequestJournalEntryPtr> Entries() const;
  std::size_t Count() const;
  TRequestJournalEntryPtr Find(const std::string& id) const;
  void Clear();
  // Removes the entries the test picks and returns them, newest first.
  std::vector<TRequestJournalEntryPtr> RemoveIf(
      const std::function<bool(const TRequestJournalEntry&)>& test);
  std::size_t MaxEntries() const { return FMaxEntries; }
  std::size_t BodyLimit() const { return FBodyLimit; }

 private:
  const std::size_t FMaxEntries;
  const std::size_t FBodyLimit;
  mutable std::mutex FLock;
  std::deque<TRequestJournalEntryPtr> FEntries;  // the oldest first
};

}  // namespace quolen
