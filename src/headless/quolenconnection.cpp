#include "headless/quolenconnection.h"

#include "core/IdBaseComponent.h"
#include "headless/quolenrequestlog.h"
#include "net/io/IdIOHandler.h"

namespace quolen {

void THeadlessConnection::Open(TIdContextThreadList* contexts, bool tls) {
  FContexts = contexts;
  FIO = Connection() != nullptr ? Connection()->IOHandler() : nullptr;
  FTLS = tls;
}

void THeadlessConnection::Close() {
  if (FIntercept != nullptr) FIntercept->Reset();
}

TServedRequest& THeadlessConnection::BeginRequest() {
  FRequest = NewRequest();
  if (FIntercept != nullptr) FIntercept->Reset();
  return FRequest;
}

TServedRequest THeadlessConnection::NewRequest() {
  TServedRequest request;
  request.Entry.Connection = FNumber;
  request.Entry.RequestOnConnection = ++FRequests;
  request.Start = std::chrono::steady_clock::now();
  request.StartUnixMs = UnixMillisecondsNow();
  return request;
}

TReplyIntercept& THeadlessConnection::Intercept() {
  if (FIntercept == nullptr) {
    FIntercept = CreateComponent<TReplyIntercept>(FIO);
    // A stop closes the handler from another thread, under the context list's lock, and the
    // close reads the intercept: it is set under that lock too.
    if (FContexts != nullptr) {
      TIdThreadListLock<TIdContext> locked(*FContexts);
      FIO->SetIntercept(FIntercept);
    } else {
      FIO->SetIntercept(FIntercept);
    }
  }
  return *FIntercept;
}

}  // namespace quolen
