// One connection of the headless server, as the context the server makes for it: what the
// connection carries across its requests (its number, the requests served, its intercept) and,
// apart from that, what the one request being served carries (its record and journal entry, its
// start). Used by the connection's own thread only, but for the intercept, which a stop reads
// from another thread under the server's list of contexts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "headless/quolenfaults.h"
#include "headless/quolenjournal.h"
#include "headless/quolenreplyintercept.h"
#include "net/server/IdContext.h"

namespace quolen {

class TIdIOHandler;

// What one request carries from its head to its log line and journal entry.
struct TServedRequest {
  std::chrono::steady_clock::time_point Start;  // when its head had been read
  std::int64_t StartUnixMs = 0;
  bool Recorded = false;  // Entry.Request holds its record
  bool Pending = false;   // its log line and journal entry are still to be written
  TJournalEntry Entry;
  std::int64_t BodyBytes = -1;  // body bytes the reply sends; below 0: no body was built
  // The client ended its sending with the request: its end says nothing about whether it is
  // still there, so a wait of this request does not watch for it. An end that comes before
  // HalfCloseBy is taken for one that came with the request, a moment behind it.
  bool EndedWithRequest = false;
  std::chrono::steady_clock::time_point HalfCloseBy;
  bool Admin = false;     // an admin API request: in neither journal
  bool Shutdown = false;  // the admin API was asked to end the process once it has replied
};

class THeadlessConnection : public TIdServerContext {
 public:
  THeadlessConnection(TIdTCPConnection* connection, TIdYarn* yarn, TIdContextThreadList* list,
                      std::uint64_t number)
      : TIdServerContext(connection, yarn, list), FNumber(number) {}

  // Its number among the server's connections, from 1 in the order they were accepted.
  std::uint64_t Number() const { return FNumber; }
  // Requests answered on it so far.
  std::uint64_t Served() const { return FServed; }
  // Its fault (close-after, idle-close, idle-reset): chosen for it when it starts, or named by
  // one of its requests; none by default.
  const std::optional<TFault>& ConnectionFault() const { return FConnectionFault; }
  void SetConnectionFault(std::optional<TFault> fault) { FConnectionFault = fault; }

  // Its request loop starts: contexts is the server's list, tls whether it speaks TLS.
  void Open(TIdContextThreadList* contexts, bool tls);
  // The loop ended: the intercept forgets the last request's changes, which refer to it.
  void Close();
  TIdIOHandler* IO() const { return FIO; }
  bool TLS() const { return FTLS; }

  // A new request's head has been read: the request before it is done with. The request's
  // entry gets the connection's number and its own on the connection.
  TServedRequest& BeginRequest();
  // A request of its own, numbered as BeginRequest numbers it, for a connection that serves
  // several at once (HTTP/2 streams).
  TServedRequest NewRequest();
  // Its reply went out (or it got none): counted as served.
  void EndRequest() { ++FServed; }
  TServedRequest& Request() { return FRequest; }

  // The intercept, made and installed on the I/O handler on first use.
  TReplyIntercept& Intercept();
  TReplyIntercept* InterceptIfAny() const { return FIntercept; }

 private:
  const std::uint64_t FNumber;
  std::uint64_t FServed = 0;
  std::uint64_t FRequests = 0;  // requests begun on it
  std::optional<TFault> FConnectionFault;
  TIdContextThreadList* FContexts = nullptr;
  TIdIOHandler* FIO = nullptr;
  bool FTLS = false;
  TReplyIntercept* FIntercept = nullptr;  // owned by FIO
  TServedRequest FRequest;
};

}  // namespace quolen
