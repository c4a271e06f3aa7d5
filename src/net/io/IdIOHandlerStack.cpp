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

bool TIdIOHandlerStack::Connected() {
  FillInputBuffer(false, 0, false);
  return TIdIOHandlerSocket::Connected();
}

void TIdIOHandlerStack::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
  bool disconnected;
  if (FClosedGracefully) {
    if (BindingAllocated()) {
      Close();
      ReportStatus(hsDisconnected);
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
  return FBinding->Readable(milliseconds);
}

int TIdIOHandlerStack::ReceiveChunk(TIdByteArray& buffer) { return FBinding->Receive(buffer); }

int TIdIOHandlerStack::SendChunk(const TIdByteArray& buffer, int offset, int count) {
  return FBinding->Send(buffer, offset, count);
}

}  // namespace quolen
