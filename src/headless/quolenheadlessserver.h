// The server of the headless mode: the window's server component whose requests are resolved
// into a reply plan (quolenreplyplan.h) and carried out (quolenreplyexecutor.h), with a log line
// and a journal entry for every request. Everything here is beyond the window's described
// behaviour and is switched on only by the command line's options.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "headless/quolenconfig.h"
#include "headless/quolenoptions.h"
#include "headless/quolenreplyintercept.h"
#include "headless/quolenwait.h"
#include "http/IdHTTPServer.h"

namespace quolen {

class THeadlessConnection;
class TH2Connection;
struct TServedRequest;
class TReplyTextFile;
class TRequestJournal;
class TRequestLog;
class TStubAdmin;

class THeadlessServer : public TIdHTTPServer {
 public:
  // What is referenced must outlive the server; the text file, the logs and the journal may be
  // null. Without a text file the reply text is options.Text. The options set the server's
  // limits for good and its first configuration.
  THeadlessServer(const TIdCreation& creation, const THeadlessOptions& options,
                  TReplyTextFile* textFile, TRequestLog* log, TRequestLog* errors,
                  TRequestLog* journal);
  // Stops first, while this class's members still exist for the connection threads.
  ~THeadlessServer() override;

  // Deactivating first ends every wait of a delay, a hang or a dribbled reply at once.
  void SetActive(bool value) override;

  // What requests get: a request reads the configuration in use when it is resolved; a new one
  // takes effect from the next request on. Safe from any thread, while requests run.
  std::shared_ptr<const THeadlessConfig> Configuration() const { return FConfig.load(); }
  void SetConfiguration(std::shared_ptr<const THeadlessConfig> config) {
    FConfig.store(std::move(config));
  }
  // The admin API, answering /__admin requests, and the journal in memory that keeps every
  // other request; either may be null (none). Set before the server is activated; both must
  // outlive it.
  void SetAdmin(TStubAdmin* admin) { FAdmin = admin; }
  void SetRequestJournal(TRequestJournal* journal) { FRequests = journal; }

  // The seed of the fault choices of the configuration in use.
  std::uint64_t FaultSeed() const { return Configuration()->Faults.Seed(); }

  // The ports of the TLS bindings, of IPv4 ([0]) and IPv6 ([1]); 0: none. OnQuerySSLPort
  // answers from them and the family of the binding that accepted the connection.
  std::atomic<std::uint16_t> TLSPorts[2] = {0, 0};

 protected:
  // Its connections are THeadlessConnection contexts.
  void PrepareComponent() override;
  void FireConnect(TIdContext* context) override;
  bool ExecuteContext(TIdContext* context) override;
  bool FireHeadersAvailable(TIdContext* context, const IdString& uri,
                            TIdHeaderList& headers) override;
  // Between requests: the connection's idle-close or idle-reset when it comes before the
  // keep-alive time-out, else the HTTP server's wait.
  bool AwaitNextRequest(TIdContext* context, TIdIOHandler& io) override;
  // The body goes into a stream the request's record takes over without a copy.
  void FireCreatePostStream(TIdContext* context, TIdHeaderList& headers,
                            std::unique_ptr<TIdStream>& postStream) override;
  // Keeps a form body for the journal and the echo, which show it as it came.
  void FireDoneWithPostStream(TIdContext* context, TIdHTTPRequestInfo* requestInfo) override;
  void FireRequestDone(TIdContext* context, TIdHTTPRequestInfo* request,
                       TIdHTTPResponseInfo* response) override;

 private:
  // An HTTP/2 connection serves its streams through the same steps as a request here.
  friend class TH2Connection;

  // The reply handler of every method: resolves the request's plan and carries it out.
  void Answer(TIdContext* context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
              bool otherMethod);
  // Whether the connection starting on this thread, on a binding with that port, came through
  // a TLS binding.
  bool AcceptedByTLSBinding(std::uint16_t port) const;
  // One line on stderr about a connection that ended in an error (unless --quiet).
  void LogError(TIdContext* context, const std::string& what);
  // Whether requests need a record: for the log, the journal, or a configuration that reads
  // them.
  bool WantsRecord(const THeadlessConfig& config) const;
  // Makes the request's record once, and marks its log line and journal entry as pending.
  void MakeRecord(THeadlessConnection& connection, TIdHTTPRequestInfo& request);
  // Writes the connection's pending log line and journal entry.
  void FinishEntry(THeadlessConnection& connection, bool clientGone);
  // Writes the pending log line and journal entry of one of the connection's requests.
  void FinishServed(THeadlessConnection& connection, TServedRequest& served, bool clientGone);
  // With --http2, whether the plain connection starts with the HTTP/2 client preface (waiting
  // for the rest of a first read that is the start of it, within the read time-out); or the
  // TLS connection agreed on h2.
  bool SpeaksHTTP2(THeadlessConnection& connection) const;
  // With --http2, an HTTP/1.1 request that asks for h2c (RFC 9113, section 3; RFC 7540,
  // section 3.2) is answered 101 and the connection goes on as HTTP/2, the request as its
  // stream 1; the HTTP/1 loop then ends without a reply of its own. False for any other.
  bool UpgradeToHTTP2(THeadlessConnection& connection, TIdHTTPRequestInfo& request);

  TRequestLog* FLog;
  TRequestLog* FErrors;
  TRequestLog* FJournal;
  TStubAdmin* FAdmin = nullptr;
  TRequestJournal* FRequests = nullptr;
  const int FReadTimeoutMs;
  const std::int64_t FJournalBodyLimit;
  const bool FKeepsConnections;  // --keep-alive
  const bool FHTTP2;             // --http2
  const std::uint32_t FH2MaxStreams;
  // The idle time of an HTTP/2 connection without an open stream (--keep-alive-timeout); 0:
  // none, it stays until the client or the stop ends it.
  const int FH2IdleTimeoutMs;
  std::atomic<std::shared_ptr<const THeadlessConfig>> FConfig;
  // Numbers the requests whose replies are resolved, for the fault choice.
  std::atomic<std::uint64_t> FSequence{0};
  // Numbers the connections, from 1.
  std::atomic<std::uint64_t> FConnections{0};
  TServerStop FStop;
};

}  // namespace quolen
