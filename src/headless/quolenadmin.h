// The admin API of the headless mode, under /__admin, in the shape the widely spoken mock
// servers' clients expect: stub mappings listed, created, replaced, removed, imported and
// reloaded; the request journal listed, counted, searched and cleared; near misses; scenarios;
// reset, shutdown and health. A change of stubs is a new table in a new configuration swapped
// into the server (changes are made one at a time, under a lock of the admin's own, which no
// request to a stub takes). Admin requests are answered here whole: never stubbed, faulted,
// delayed or journaled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "headless/quolenreplyplan.h"
#include "headless/quolenrequestjournal.h"
#include "headless/quolenstubtable.h"

namespace quolen {

class THeadlessServer;

struct TStubAdminSettings {
  bool Remote = false;  // peers outside loopback are answered too
  // Where a reset reloads the stubs from (DIR of --stubs); empty: a reset leaves none.
  std::string StubsDirectory;
};

class TStubAdmin {
 public:
  // The server's configuration must hold a TStubResolver; server and journal must outlive this.
  TStubAdmin(THeadlessServer& server, TRequestJournal& journal, TStubAdminSettings settings);

  // Whether a request target is the admin API's: /__admin, alone or followed by / or ?.
  static bool IsAdminTarget(std::string_view target);
  // Whether an address is a loopback one (127.0.0.0/8, ::1, and IPv4 loopback mapped to IPv6).
  static bool IsLoopback(std::string_view address);

  // The reply to an admin request. shutdown is set when the process is to end once it went out.
  TReplyPlan Answer(const TRequestRecord& request, bool& shutdown);

  // Ends the process as SIGTERM does; called after the reply to a shutdown went out.
  std::function<void()> OnShutdown;

 private:
  std::shared_ptr<const TStubResolver> Resolver() const;
  std::shared_ptr<const TStubTable> Table() const;
  // The table in place of the one in use (called under FChange).
  void Install(std::shared_ptr<const TStubTable> table);
  TReplyPlan Route(const std::string& method, const std::string& path, const std::string& query,
                   const TRequestRecord& request, bool& shutdown);
  TReplyPlan Mappings(const std::string& method, const std::string& rest, const std::string& query,
                      const TRequestRecord& request);
  TReplyPlan Requests(const std::string& method, const std::string& rest, const std::string& query,
                      const TRequestRecord& request);
  TReplyPlan Scenarios(const std::string& method, const std::string& rest,
                       const TRequestRecord& request);
  TReplyPlan NearMisses(const std::string& rest, const TRequestRecord& request);
  TReplyPlan Reset();

  THeadlessServer& FServer;
  TRequestJournal& FJournal;
  const TStubAdminSettings FSettings;
  const std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
  std::mutex FChange;
};

// A journal entry as the admin API lists it (id, request, responseDefinition, response,
// wasMatched, timing, subEvents, stubMapping), and its request alone.
TStubJson StubJournalEntryJson(const TRequestJournalEntry& entry);
TStubJson StubLoggedRequestJson(const TRequestRecord& request);

}  // namespace quolen
