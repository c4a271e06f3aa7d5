// A loopback connection for the benchmarks: the accepted side in a stack handler of class
// THandler, the client's end a raw socket. Exits the benchmark on any failure to set it up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/IdBaseComponent.h"
#include "net/stack/IdSocketHandle.h"

namespace quolen {

template <class THandler>
struct TBenchLoopback {
  std::unique_ptr<TIdSocketHandle> Listener;
  std::unique_ptr<THandler> IO;
  int Client = -1;

  TBenchLoopback() {
    Listener = std::make_unique<TIdSocketHandle>();
    Listener->SetBinding(u"127.0.0.1", 0);
    Listener->AllocateSocket();
    Listener->Bind();
    Listener->Listen(1);
    Client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Listener->Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(Client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    IO = MakeComponent<THandler>();
    IO->Open();
    if (!IO->Binding()->Accept(*Listener)) {
      std::fprintf(stderr, "accept failed\n");
      std::exit(1);
    }
  }
  ~TBenchLoopback() {
    IO.reset();
    if (Client >= 0) close(Client);
  }
  TBenchLoopback(const TBenchLoopback&) = delete;
  TBenchLoopback& operator=(const TBenchLoopback&) = delete;
};

}  // namespace quolen
