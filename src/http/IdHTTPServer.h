// The HTTP server component as the main window sees it.
//
// *** BOUNDARY CLASS: the full HTTP server replaces this file. ***
// It carries exactly the three members the window uses (DefaultPort, Active, OnCommandGet) and
// nothing else, so that the window can be built, run and tested before the server exists. When
// the real component arrives it keeps these names and signatures, and this stand-in goes away.
#pragma once

#include <cstdint>
#include <functional>

namespace quolen {

class TIdHTTPServer {
 public:
  TIdHTTPServer() = default;
  virtual ~TIdHTTPServer() = default;
  TIdHTTPServer(const TIdHTTPServer&) = delete;
  TIdHTTPServer& operator=(const TIdHTTPServer&) = delete;

  // The port of the default bindings that activation creates; the HTTP server's default is 80.
  std::uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(std::uint16_t value) { FDefaultPort = value; }

  // The real server starts listening here and raises an EId... error when that fails; the
  // stand-in only records the state, it opens no socket.
  bool Active() const { return FActive; }
  virtual void SetActive(bool value);

  // PLACEHOLDER SIGNATURE: the real event receives the connection's context, the request and the
  // response (TIdHTTPCommandEvent); those types do not exist yet.
  std::function<void()> OnCommandGet;

 private:
  std::uint16_t FDefaultPort = 80;
  bool FActive = false;
};

}  // namespace quolen
