// Helpers for the HTTP tests: a connection over the in-memory I/O handler, and the request
// loop run on it to its end.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "../net/io/MemoryIOHandler.h"
#include "http/IdHTTPServer.h"
#include "net/io/IdTCPConnection.h"
#include "net/server/IdContext.h"

namespace quolen {

// A connection whose handler is the memory handler, opened, with a silent peer.
struct TMemoryConnection {
  std::unique_ptr<TIdTCPConnection> Connection = MakeComponent<TIdTCPConnection>();
  TIdIOHandlerMemory* IO = nullptr;

  TMemoryConnection() {
    IO = CreateComponent<TIdIOHandlerMemory>(nullptr);
    Connection->SetIOHandler(IO);
    Connection->SetManagedIOHandler(true);
    IO->Open();
    IO->SetInput({}, false);
  }
};

// The server with its request loop callable from a test.
class TTestHTTPServer : public TIdHTTPServer {
 public:
  using TIdHTTPServer::TIdHTTPServer;
  using TIdCustomHTTPServer::ExecuteContext;
};

// How a connection's loop ended.
enum class TLoopEnd {
  Closed,     // the loop returned: closed after its reply, or quietly
  KeptOpen,   // the loop went on to read another request and found none (a silent peer)
  Raised      // another error passed out of the loop
};

struct TLoopResult {
  std::string Output;
  TLoopEnd End = TLoopEnd::Closed;
  // The class of the error that passed out, for Raised.
  std::string ErrorClass;
  int Sends = 0;
  std::vector<std::size_t> SendSizes;
  bool DisconnectedAfter = false;
};

// Runs the request loop once over the pieces. With peerCloses the peer ends the connection
// after the last piece; otherwise it stays silent, and a read that needs more finds none.
inline TLoopResult RunLoop(TTestHTTPServer& server, std::vector<std::string> pieces,
                           bool peerCloses = false, int failAfter = -1) {
  TMemoryConnection memory;
  memory.IO->SetInput(std::move(pieces), peerCloses);
  if (failAfter >= 0) memory.IO->FailAfter(failAfter);
  TIdTCPConnection* connection = memory.Connection.release();
  TIdContext context(connection, nullptr);  // owns the connection
  TLoopResult result;
  try {
    const bool again = server.ExecuteContext(&context);
    result.End = again ? TLoopEnd::KeptOpen : TLoopEnd::Closed;
  } catch (const EIdReadTimeout&) {
    result.End = TLoopEnd::KeptOpen;
  } catch (const Exception& error) {
    result.End = TLoopEnd::Raised;
    result.ErrorClass = error.ClassName();
  } catch (const std::exception& error) {
    result.End = TLoopEnd::Raised;
    result.ErrorClass = typeid(error).name();
  }
  result.Output = memory.IO->Output();
  result.Sends = memory.IO->Sends();
  result.SendSizes = memory.IO->SendSizes();
  result.DisconnectedAfter = !memory.IO->Opened();
  return result;
}

inline std::string Utf8(const IdString& text) { return ToUtf8(text); }

}  // namespace quolen
