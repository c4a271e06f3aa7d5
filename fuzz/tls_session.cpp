// Arbitrary client bytes through the server's side of a TLS session and the HTTP request loop
// behind it, with the encrypted bytes in memory instead of on a socket. The first byte picks:
//   bit 0  the server keeps connections alive
//   bit 1  a real TLS client (OpenSSL's, over memory) makes the handshake, and the rest of the
//          input is what it sends inside the session; otherwise the rest goes to the server
//          as raw bytes, handshake and all
//   bit 2  that client speaks TLS 1.2 (else 1.3)
//   bit 3  after the handshake the rest goes raw, outside the session (forged records)
//   bit 4  the client ends the connection after its last byte (else it falls silent)
// the second the size of the client's records (1 to 256 bytes). Nothing may crash, hang or
// leak; the connection always ends closed; and what the client decrypts must be whole
// replies, one after the other.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzReplies.h"
#include "errors/IdResourceStrings.h"
#include "http/IdHTTPServer.h"
#include "net/io/IdIOHandlerTLS.h"
#include "net/io/IdTCPConnection.h"
#include "net/io/IdTLSContext.h"

using namespace quolen;

namespace {

// The other end of the session, in memory: bytes for the server to receive, and optionally a
// real client that makes them.
struct TMemoryPeer {
  std::string ToServer;
  std::size_t Read = 0;
  std::string Payload;  // what is sent after the handshake
  std::size_t PayloadSent = 0;
  std::size_t RecordSize = 1;
  bool RawAfterHandshake = false;
  bool ClosesAtEnd = false;
  bool Ended = false;  // the client has ended its sending side
  SSL* Client = nullptr;
  BIO* ClientIn = nullptr;   // server to client
  BIO* ClientOut = nullptr;  // client to server
  std::string Decrypted;     // what the client read from the server

  // Lets the client take one step; whether the server has something new to receive (bytes or
  // the end).
  bool Pump() {
    const std::size_t before = ToServer.size();
    const bool endedBefore = Ended;
    if (Client != nullptr) {
      if (!SSL_is_init_finished(Client)) {
        SSL_do_handshake(Client);
        TakeClientOutput();
      }
      // Once the handshake is done, the next piece of what the client sends.
      if (ToServer.size() == before && SSL_is_init_finished(Client)) {
        ReadReplies();
        if (PayloadSent < Payload.size()) {
          const std::size_t size = std::min(RecordSize, Payload.size() - PayloadSent);
          if (RawAfterHandshake) {
            ToServer.append(Payload, PayloadSent, size);
          } else {
            std::size_t written = 0;
            SSL_write_ex(Client, Payload.data() + PayloadSent, size, &written);
          }
          PayloadSent += size;
        } else if (ClosesAtEnd && !Ended) {
          if (!RawAfterHandshake) SSL_shutdown(Client);
          Ended = true;
        }
        TakeClientOutput();
      }
      ERR_clear_error();
    } else if (ClosesAtEnd && !Ended) {
      Ended = true;
    }
    return ToServer.size() > before || Ended != endedBefore;
  }

  void TakeClientOutput() {
    char* data = nullptr;
    const long length = BIO_get_mem_data(ClientOut, &data);
    ToServer.append(data, static_cast<std::size_t>(length));
    (void)BIO_reset(ClientOut);
  }

  void ReadReplies() {
    if (Client == nullptr || !SSL_is_init_finished(Client)) return;
    char buffer[4096];
    std::size_t got = 0;
    while (SSL_read_ex(Client, buffer, sizeof buffer, &got) == 1) Decrypted.append(buffer, got);
    ERR_clear_error();
  }
};

// The TLS handler over the memory peer instead of a socket.
class TIdIOHandlerTLSMemory : public TIdIOHandlerTLS {
 public:
  using TIdIOHandlerTLS::TIdIOHandlerTLS;
  TMemoryPeer* Peer = nullptr;

  void Open() override {
    TIdIOHandlerTLS::Open();
    FSourceGone = false;
  }
  bool Connected() override {
    FillInputBuffer(false, 0, false);
    return TIdIOHandler::Connected();
  }
  bool CheckForDataOnSource(int timeout = 0) override {
    return TIdIOHandler::CheckForDataOnSource(timeout);
  }
  void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false) override {
    // As the socket handlers: the peer's end of sending leaves the source for the reply.
    if (FClosedGracefully && FOpened && !FInputEnded) FSourceGone = true;
    const bool disconnected = FClosedGracefully || !FOpened;
    if (disconnected && (ignoreBuffer || InputBufferIsEmpty()) && raiseIfDisconnected)
      EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  }

 protected:
  bool HasSource() const override { return FOpened && !FSourceGone; }
  bool SessionOnCallingThread() const override { return true; }
  int TransportReceive(std::uint8_t* data, int length) override {
    if (Peer->Read >= Peer->ToServer.size()) Peer->Pump();
    if (Peer->Read >= Peer->ToServer.size()) return Peer->Ended ? 0 : -1;
    const std::size_t count =
        std::min(static_cast<std::size_t>(length), Peer->ToServer.size() - Peer->Read);
    std::memcpy(data, Peer->ToServer.data() + Peer->Read, count);
    Peer->Read += count;
    return static_cast<int>(count);
  }
  void TransportSend(const std::uint8_t* data, int length) override {
    if (Peer->Client != nullptr) BIO_write(Peer->ClientIn, data, length);
  }
  // Nothing can arrive unless the client makes it: a silent client is a time-out at once.
  bool TransportWait(int) override {
    return Peer->Read < Peer->ToServer.size() || Peer->Ended || Peer->Pump();
  }

 private:
  bool FSourceGone = false;
};

class TFuzzServer : public TIdHTTPServer {
 public:
  using TIdHTTPServer::TIdHTTPServer;
  using TIdCustomHTTPServer::ExecuteContext;
  using TIdCustomHTTPServer::FireConnect;
};

void Handler(TIdContext*, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo* response) {
  IdString body = request->Command() + u" " + request->Document() + u" " + request->Version();
  for (const IdString& param : request->Params()) body += u"\r\n" + param;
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

const std::shared_ptr<TIdTLSContext>& ServerContext() {
  static const std::shared_ptr<TIdTLSContext> context =
      TIdTLSContext::Make(MakeSelfSignedCredentials({"localhost"}, 7));
  return context;
}

SSL_CTX* ClientContext(bool tls12) {
  static SSL_CTX* const contexts[2] = {[] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(made, TLS1_3_VERSION);
    return made;
  }(), [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(made, TLS1_2_VERSION);
    return made;
  }()};
  return contexts[tls12 ? 1 : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned flags = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

  TFuzzServer& server = Server();
  server.SetKeepAlive((flags & 1) != 0);

  TMemoryPeer peer;
  peer.RecordSize = static_cast<std::size_t>(data[1]) + 1;
  peer.ClosesAtEnd = (flags & 16) != 0;
  if ((flags & 2) != 0) {
    peer.Client = SSL_new(ClientContext((flags & 4) != 0));
    peer.ClientIn = BIO_new(BIO_s_mem());
    peer.ClientOut = BIO_new(BIO_s_mem());
    SSL_set_bio(peer.Client, peer.ClientIn, peer.ClientOut);
    SSL_set_connect_state(peer.Client);
    SSL_set_alpn_protos(peer.Client, reinterpret_cast<const unsigned char*>("\x02h2\x08http/1.1"),
                        12);
    peer.Payload = input;
    peer.RawAfterHandshake = (flags & 8) != 0;
  } else {
    peer.ToServer = input;
  }

  auto connection = MakeComponent<TIdTCPConnection>();
  auto* io = CreateComponent<TIdIOHandlerTLSMemory>(nullptr);
  io->Peer = &peer;
  io->SetContext(ServerContext());
  connection->SetIOHandler(io);
  connection->SetManagedIOHandler(true);
  io->Open();
  bool handshakeDone = false;
  {
    TIdContext context(connection.get(), nullptr);
    context.SetOwnsConnection(false);
    try {
      server.FireConnect(&context);  // pass-through off: the handshake
      handshakeDone = true;
      server.ExecuteContext(&context);
    } catch (const std::exception&) {
      // Errors that end a connection pass out to its thread; here they end the run.
    }
  }
  Check(!io->Opened());
  if (peer.Client != nullptr) {
    peer.ReadReplies();
    // Replies are whole, unless raw bytes broke the session in the middle of one.
    if (handshakeDone && !peer.RawAfterHandshake) CheckReplies(peer.Decrypted);
    SSL_free(peer.Client);
  }
  ERR_clear_error();
  return 0;
}
