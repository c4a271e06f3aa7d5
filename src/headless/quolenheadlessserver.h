// The server of the headless mode: the window's server component with the reply handler of the
// command line, a log line and a journal entry for every request, the echo reply, and faults on
// purpose. Everything here is beyond the window's described behaviour and is switched on only
// by the command line's options.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "errors/IdException.h"
#include "headless/quolenfaults.h"
#include "headless/quolenheadless.h"
#include "http/IdHTTPServer.h"

namespace quolen {

class TReplyTextFile;
class TRequestLog;

// Ends a request without a reply (a fault, or a client that left during a wait): a socket error
// of a dropped connection, which the request loop takes as a quiet end and closes in order.
class EHeadlessRequestEnded : public EIdSocketError {
 public:
  EHeadlessRequestEnded();
  const char* ClassName() const noexcept override { return "EHeadlessRequestEnded"; }
};

class THeadlessServer : public TIdHTTPServer {
 public:
  // What is referenced must outlive the server; the text file, the logs and the journal may be
  // null. Without a text file the reply text is options.Text.
  THeadlessServer(const TIdCreation& creation, const THeadlessOptions& options,
                  TReplyTextFile* textFile, TRequestLog* log, TRequestLog* errors,
                  TRequestLog* journal);
  // Stops first, while this class's members still exist for the connection threads.
  ~THeadlessServer() override;

  // Deactivating first ends every wait of a delay, a hang or a dribbled reply at once.
  void SetActive(bool value) override;
  // The seed of the fault choices (options.Seed, or one drawn at construction).
  std::uint64_t FaultSeed() const { return FPlan.Seed(); }

  // The ports of the TLS bindings, of IPv4 ([0]) and IPv6 ([1]); 0: none. OnQuerySSLPort
  // answers from them and the family of the binding that accepted the connection.
  std::atomic<std::uint16_t> TLSPorts[2] = {0, 0};

 protected:
  void FireConnect(TIdContext* context) override;
  bool ExecuteContext(TIdContext* context) override;
  bool FireHeadersAvailable(TIdContext* context, const IdString& uri,
                            TIdHeaderList& headers) override;
  // Keeps a form body for the journal and the echo, which show it as it came.
  void FireDoneWithPostStream(TIdContext* context, TIdHTTPRequestInfo* requestInfo) override;
  void FireRequestDone(TIdContext* context, TIdHTTPRequestInfo* request,
                       TIdHTTPResponseInfo* response) override;

 private:
  enum class TWaitEnd { Elapsed, ClientGone, Stopping };

  // The reply handler of every method: control headers, fault, delay, then the reply.
  void Answer(TIdContext* context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
              bool otherMethod);
  // Waits milliseconds (below 0: until the client goes away or the server stops) while
  // watching the connection: a client that ends its connection, or the server's stop, ends the
  // wait at once.
  TWaitEnd Wait(TIdContext* context, std::int64_t milliseconds);
  // Whether the client's end of sending has already come, with or right behind the request.
  bool EndedWithRequest(TIdContext* context);
  bool Stopping();
  // Whether the connection starting on this thread, on a binding with that port, came through
  // a TLS binding.
  bool AcceptedByTLSBinding(std::uint16_t port) const;
  // One line on stderr about a connection that ended in an error (unless --quiet).
  void LogError(TIdContext* context, const std::string& what);
  // Writes the pending journal entry, if any, and ends the request without (more of) a reply.
  [[noreturn]] void EndRequest(bool clientGone);
  // The connection's request was read whole: it has a log line and a journal entry to come.
  void BeginEntry(const TIdHTTPRequestInfo& request);
  // Writes the connection's pending log line and journal entry.
  void FinishEntry(bool clientGone);

  const THeadlessOptions& FOptions;
  TReplyTextFile* FTextFile;
  TRequestLog* FLog;
  TRequestLog* FErrors;
  TRequestLog* FJournal;
  TFaultPlan FPlan;
  // Numbers the requests that reach the reply handler, for the fault choice.
  std::atomic<std::uint64_t> FSequence{0};
  std::mutex FStopLock;
  std::condition_variable FStopped;
  bool FStopping = false;
};

}  // namespace quolen
