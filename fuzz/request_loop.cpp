// Arbitrary bytes from a client through the HTTP request loop, over the in-memory I/O handler.
// The first byte picks the server's settings (bit 0 keep-alive, bit 1 sessions started on
// demand, bit 2 the client closes after its last byte, bit 3 strict framing), the second where
// the input is cut into two receives; the rest is what the client sends. Nothing may crash, hang
// or leak; the loop always disconnects; and what the server wrote must be whole replies, one
// after the other: each a status line, header lines of the names the server writes (a text from
// the request can never start a header of its own), an empty line and exactly Content-Length
// bytes of body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../tests/net/io/MemoryIOHandler.h"
#include "FuzzReplies.h"
#include "http/IdHTTPServer.h"
#include "protocols/IdStream.h"
#include "protocols/IdTextEncoding.h"

using namespace quolen;

namespace {

class TFuzzServer : public TIdHTTPServer {
 public:
  using TIdHTTPServer::TIdHTTPServer;
  using TIdCustomHTTPServer::ExecuteContext;
};

// Echoes what the loop made of the request, and lets the request steer the response: the
// query becomes a redirect target, a cookie value or the status text.
void Handler(TIdContext*, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo* response) {
  const IdString& document = request->Document();
  if (document == u"/boom") EIdException::Toss(request->QueryParams());
  if (document == u"/redirect") response->Redirect(request->QueryParams());
  if (document == u"/status") response->SetResponseText(request->QueryParams());
  if (document == u"/cookie") {
    TIdCookieRFC2109* cookie = response->Cookies().Add();
    cookie->SetCookieName(u"c");
    cookie->SetValue(request->QueryParams());
  }
  if (document == u"/end-session" && request->Session()) response->CloseSession();
  IdString body = request->Command() + u" " + document + u" " + request->Version();
  for (const IdString& param : request->Params()) body += u"\r\n" + param;
  if (request->PostStream() != nullptr)
    body += u"\r\n" + ReadTextFromStream(*request->PostStream(), -1, Get8BitEncoding());
  response->SetContentText(body);
}

TFuzzServer& Server() {
  static TFuzzServer* server = [] {
    TFuzzServer* made = CreateComponent<TFuzzServer>(nullptr);
    made->OnCommandGet = Handler;
    made->OnCommandOther = Handler;
    return made;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned flags = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut = input.size() * data[1] / 255;

  TFuzzServer& server = Server();
  server.SetKeepAlive((flags & 1) != 0);
  server.SetSessionState((flags & 2) != 0);
  server.SetAutoStartSession((flags & 2) != 0);
  server.SetStrictFraming((flags & 8) != 0);
  // The persistence of RFC 9112, with a limit of requests and an idle wait between them.
  server.SetKeepAliveRule((flags & 16) != 0 ? karRFC9112 : karKeepAliveHeader);
  server.SetMaximumRequestsPerConnection((flags & 32) != 0 ? 3 : 0);
  server.SetKeepAliveTimeout((flags & 64) != 0 ? 1 : 0);

  std::vector<std::string> pieces;
  for (const std::string& piece : {input.substr(0, cut), input.substr(cut)})
    if (!piece.empty()) pieces.push_back(piece);

  auto connection = MakeComponent<TIdTCPConnection>();
  auto* io = CreateComponent<TIdIOHandlerMemory>(nullptr);
  connection->SetIOHandler(io);
  connection->SetManagedIOHandler(true);
  io->Open();
  io->SetInput(pieces, (flags & 4) != 0);
  {
    TIdContext context(connection.get(), nullptr);
    context.SetOwnsConnection(false);
    try {
      server.ExecuteContext(&context);
    } catch (const std::exception&) {
      // Errors that end a connection pass out to its thread; here they end the run.
    }
  }
  Check(!io->Opened());
  CheckReplies(io->Output());
  server.SessionList()->Clear();
  return 0;
}
