// A loopback connection for I/O handler tests: a listening handle on 127.0.0.1 at port 0, a raw
// client socket, and the accepted side in a stack handler, accepted the way the server does it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/io/IdIOHandlerStack.h"
#include "net/stack/IdSocketHandle.h"
#include "net/stack/IdStack.h"

#include "../IdNetTestSupport.h"

namespace quolen {
namespace testing_io {

// A stack handler that counts its receives (those that wait first and those that do not) and
// records its sends; MaxSend > 0 offers the system at most that many bytes per send, as a full
// socket buffer would take.
class TProbeHandler : public TIdIOHandlerStack {
 public:
  using TIdIOHandler::CaptureLines;
  using TIdIOHandler::FillInputBuffer;
  using TIdIOHandlerStack::TIdIOHandlerStack;

  int Receives = 0;
  std::vector<int> Sends;
  int MaxSend = 0;
  // Not 0: every receive fails with this error number, as a source that reports failures by
  // its result does.
  int ReceiveError = 0;

 protected:
  int ReceiveChunk(TIdByteArray& buffer) override {
    ++Receives;
    if (ReceiveError != 0) {
      errno = ReceiveError;
      return Id_SOCKET_ERROR;
    }
    return TIdIOHandlerStack::ReceiveChunk(buffer);
  }
  bool ReceiveChunkNoWait(TIdByteArray& buffer, int& count) override {
    ++Receives;
    if (ReceiveError != 0) {
      errno = ReceiveError;
      count = Id_SOCKET_ERROR;
      return true;
    }
    return TIdIOHandlerStack::ReceiveChunkNoWait(buffer, count);
  }
  int SendChunk(const TIdByteArray& buffer, int offset, int count) override {
    if (MaxSend > 0) count = std::min(count, MaxSend);
    const int sent = TIdIOHandlerStack::SendChunk(buffer, offset, count);
    Sends.push_back(sent);
    return sent;
  }
};

inline pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

inline TIdByteArray Bytes(std::string_view text) { return TIdByteArray(text.begin(), text.end()); }

inline std::string Text(const TIdByteArray& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class IOHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TIdStack::IncUsage();
    Listener = std::make_unique<TIdSocketHandle>();
    Listener->SetBinding(u"127.0.0.1", 0);
    Listener->AllocateSocket();
    Listener->Bind();
    Listener->Listen(4);
    Client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Client, 0);
    // Every blocking receive of the client ends within this time, so no test can hang on it.
    timeval limit{10, 0};
    setsockopt(Client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Listener->Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(Client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    IO = MakeComponent<TProbeHandler>();
    IO->Open();
    ASSERT_TRUE(IO->Binding()->Accept(*Listener));
    IO->AfterAccept();
    // A read that waits for bytes that never come fails within this time instead of hanging.
    IO->SetReadTimeout(10000);
    IO->OnStatus = [this](TIdComponent*, TIdStatus status, const IdString& text) {
      Statuses.emplace_back(status, text);
    };
  }

  void TearDown() override {
    IO.reset();
    if (Client >= 0) close(Client);
    Listener.reset();
    TIdStack::DecUsage();
  }

  // Sends everything from the client.
  void Send(std::string_view bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(Client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "client send failed: errno " << errno;
      done += static_cast<std::size_t>(n);
    }
  }

  // Receives exactly count bytes at the client (fewer only when the time limit passes).
  std::string Receive(std::size_t count) const {
    std::string result(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = recv(Client, result.data() + done, count - done, 0);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    result.resize(done);
    return result;
  }

  // Whatever the client can read right now.
  std::string Pending() const {
    std::string result;
    char chunk[4096];
    for (;;) {
      const ssize_t n = recv(Client, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      result.append(chunk, static_cast<std::size_t>(n));
    }
    return result;
  }

  // Everything until the handler's side closes.
  std::string ReceiveAll() const {
    std::string result;
    char chunk[65536];
    for (;;) {
      const ssize_t n = recv(Client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      result.append(chunk, static_cast<std::size_t>(n));
    }
    return result;
  }

  // An orderly close by the peer.
  void CloseClient() {
    close(Client);
    Client = -1;
  }

  // The peer ends its sending only and still reads.
  void ShutdownClientSending() const { shutdown(Client, SHUT_WR); }

  // An abortive close: the peer sends a reset.
  void ResetClient() {
    linger abort{1, 0};
    setsockopt(Client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(Client);
    Client = -1;
  }

  int DisconnectedReports() const {
    return static_cast<int>(std::count_if(Statuses.begin(), Statuses.end(),
                                          [](const auto& s) { return s.first == hsDisconnected; }));
  }

  std::unique_ptr<TIdSocketHandle> Listener;
  int Client = -1;
  std::unique_ptr<TProbeHandler> IO;
  std::vector<std::pair<TIdStatus, IdString>> Statuses;
};

}  // namespace testing_io
}  // namespace quolen
