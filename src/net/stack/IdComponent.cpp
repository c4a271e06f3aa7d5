/*
 * Ties a component's lifetime to a usage count on the shared socket stack and turns work and
 * status calls into events. Work calls go to the work target when one is set; otherwise they
 * update a per-mode record, and the virtual Fire methods pass the result to the handlers. Status
 * calls pick a format, fill it in and take the same route.
 */
#include "net/stack/IdComponent.h"

#include "errors/IdResourceStrings.h"
#include "net/stack/IdStack.h"
#include "protocols/IdText.h"

namespace quolen {

namespace {

const char16_t* StatusFormat(TIdStatus status) {
  switch (status) {
    case hsResolving:
      return RSStatusResolving;
    case hsConnecting:
      return RSStatusConnecting;
    case hsConnected:
      return RSStatusConnected;
    case hsDisconnecting:
      return RSStatusDisconnecting;
    case hsDisconnected:
      return RSStatusDisconnected;
    case hsStatusText:
    case ftpTransfer:
    case ftpReady:
    case ftpAborted:
      break;
  }
  // The last four statuses share the plain text format, as would a value outside the enumeration.
  return RSStatusText;
}

}  // namespace

void TIdComponent::PrepareComponent() {
  TIdBaseComponent::PrepareComponent();
  TIdStack::IncUsage();
  FHoldsStack = true;
}

TIdComponent::~TIdComponent() {
  if (FHoldsStack) TIdStack::DecUsage();
}

void TIdComponent::BeginWork(TWorkMode workMode, std::int64_t size) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->BeginWork(workMode, size);
    return;
  }
  TWorkInfo& info = FWorkInfos[workMode];
  ++info.Level;
  // The level is raised before the event, so a DoWork made by the handler already counts. A nested
  // BeginWork(50) inside BeginWork(100) leaves Max at 100.
  if (info.Level == 1) {
    info.Max = size;
    info.Count = 0;
    FireWorkBegin(workMode, size);
  }
}

void TIdComponent::DoWork(TWorkMode workMode, std::int64_t count) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->DoWork(workMode, count);
    return;
  }
  TWorkInfo& info = FWorkInfos[workMode];
  if (info.Level > 0) {
    // Handlers get the running total: steps of 30 and 20 report 30, then 50.
    info.Count += count;
    FireWork(workMode, info.Count);
  }
}

void TIdComponent::EndWork(TWorkMode workMode) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->EndWork(workMode);
    return;
  }
  TWorkInfo& info = FWorkInfos[workMode];
  // Announced while the level is still 1, so work done in the handler still counts.
  if (info.Level == 1) FireWorkEnd(workMode);
  --info.Level;
}

void TIdComponent::ReportStatus(TIdStatus status, std::initializer_list<IdString> args) {
  if (!OnStatus) return;
  // Only the first argument is used; further ones are ignored.
  IdString arg = args.size() > 0 ? *args.begin() : IdString();
  FireStatus(status, FormatInvariant(StatusFormat(status), arg));
}

void TIdComponent::FireStatus(TIdStatus status, const IdString& statusText) {
  if (OnStatus) OnStatus(this, status, statusText);
}

void TIdComponent::FireWork(TWorkMode workMode, std::int64_t workCount) {
  if (OnWork) OnWork(this, workMode, workCount);
}

void TIdComponent::FireWorkBegin(TWorkMode workMode, std::int64_t workCountMax) {
  if (OnWorkBegin) OnWorkBegin(this, workMode, workCountMax);
}

void TIdComponent::FireWorkEnd(TWorkMode workMode) {
  if (OnWorkEnd) OnWorkEnd(this, workMode);
}

}  // namespace quolen
