#include "net/io/IdIOHandlerStack.h"

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"

namespace quolen {

namespace {

TIdIOHandler* MakeStackHandler(TComponent* owner) {
  return CreateComponent<TIdIOHandlerStack>(owner);
}

// Module start-up: the stack handler is the default handler class. The library is linked whole
// (see CMakeLists.txt), so this runs even when nothing names the stack handler.
const bool GStackHandlerRegistered =
    (TIdIOHandler::SetDefaultClass(TIdIOHandlerStack::ClassType()), true);

}  // namespace

TIdIOHandlerClass TIdIOHandlerStack::ClassType() {
  static const TIdIOHandlerClassInfo info{u"TIdIOHandlerStack", TIdIOHandlerSocket::ClassType(),
                                          &MakeStackHandler};
  return &info;
}

void TIdIOHandlerStack::Open() {
  TIdIOHandlerSocket::Open();
  FSourceLooksEmpty = false;
  FDisconnectReported = false;
}

bool TIdIOHandlerStack::CheckForDataOnSource(int timeout) {
  if (!FInputBuffer || !TIdIOHandlerSocket::Connected()) return false;
  return FillInputBuffer(false, timeout, false) > 0;
}

bool TIdIOHandlerStack::Connected() {
  FillInputBuffer(false, 0, false);
  return TIdIOHandlerSocket::Connected();
}

void TIdIOHandlerStack::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
  bool disconnected;
  if (FClosedGracefully) {
    if (BindingAllocated() && !FDisconnectReported) {
      FDisconnectReported = true;
      // A peer that only ended its sending still gets the reply: the socket stays open until
      // the handler is closed.
      if (!FInputEnded) Close();
      ReportStatus(hsDisconnected);
    } else if (BindingAllocated() && !FInputEnded) {
      Close();
    }
    disconnected = true;
  } else {
    disconnected = !BindingAllocated();
  }
  if (disconnected && (ignoreBuffer || InputBufferIsEmpty()) && raiseIfDisconnected)
    EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
}

bool TIdIOHandlerStack::Readable(int milliseconds) {
  if (FBinding == nullptr) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  const bool readable = FBinding->Readable(milliseconds);
  if (!readable) FSourceLooksEmpty = true;
  return readable;
}

int TIdIOHandlerStack::ReceiveChunk(TIdByteArray& buffer) {
  const int count = FBinding->Receive(buffer);
  // A stream socket hands over all it holds, up to the size asked: less means it is empty now.
  FSourceLooksEmpty = static_cast<std::size_t>(count) < buffer.size();
  return count;
}

bool TIdIOHandlerStack::ReceiveFirst(int timeout) { return timeout == 0 || !FSourceLooksEmpty; }

bool TIdIOHandlerStack::ReceiveChunkNoWait(TIdByteArray& buffer, int& count) {
  const int received = FBinding->ReceiveNoWait(buffer);
  FSourceLooksEmpty = received < 0 || static_cast<std::size_t>(received) < buffer.size();
  if (received < 0) return false;
  count = received;
  return true;
}

int TIdIOHandlerStack::SendChunk(const TIdByteArray& buffer, int offset, int count) {
  return FBinding->Send(buffer, offset, count);
}

}  // namespace quolen
