/*
 * Keeps components informed of each other's lifetime and counts the progress of transfers.
 * TComponent owns its children and holds a list of watchers; its destructor tells the watchers
 * first, then frees the children, then tells the owner. TIdComponent adds a hold on the socket
 * stack, status texts and nested work counts, which can be passed on to another component so that
 * the events fire there. BeginWork and EndWork have to be paired.
 */
#include "net/server/IdComponent.h"

#include "protocols/IdGlobal.h"

#include <algorithm>

#include "errors/IdResourceStrings.h"
#include "net/stack/IdStack.h"

namespace quolen {

namespace {

void EraseFirst(std::vector<TComponent*>& list, TComponent* component) {
  auto it = std::find(list.begin(), list.end(), component);
  if (it != list.end()) list.erase(it);
}

// Statuses without a text of their own leave the switch and use the general RSStatusText.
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
  return RSStatusText;
}

}  // namespace

// ---- TComponent ----

TComponent::TComponent(TComponent* owner) : FOwner(owner) {
  if (FOwner != nullptr) {
    FOwner->FComponents.push_back(this);
    // The owner is told while the new component is still only a TComponent, as derived
    // constructors have not run yet. Its Notification may note the pointer but not rely on the
    // derived type.
    FOwner->Notification(this, opInsert);
  }
}

TComponent::~TComponent() {
  // One watcher at a time, since a watcher's Notification may change this list.
  while (!FFreeNotifies.empty()) {
    TComponent* watcher = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    watcher->RemoveFreeNotify(this);
    watcher->Notification(this, opRemove);
  }
  // Each child is taken out before it is freed, so it does not look for this list again.
  while (!FComponents.empty()) {
    TComponent* child = FComponents.back();
    FComponents.pop_back();
    child->FOwner = nullptr;
    delete child;
  }
  if (FOwner != nullptr) {
    EraseFirst(FOwner->FComponents, this);
    FOwner->Notification(this, opRemove);
  }
}

// The link goes both ways: each of the two lists the other, so whichever is freed first tells the
// one that remains and takes itself off its list. Repeated requests add nothing, and one
// RemoveFreeNotification undoes them all.
void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), component) == FFreeNotifies.end()) {
    FFreeNotifies.push_back(component);
  }
  auto& theirs = component->FFreeNotifies;
  if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) theirs.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (component == nullptr) return;
  RemoveFreeNotify(component);
  component->RemoveFreeNotify(this);
}

void TComponent::RemoveFreeNotify(TComponent* component) { EraseFirst(FFreeNotifies, component); }

void TComponent::SetDesigning(bool value) {
  if (value) {
    FComponentState |= csDesigning;
  } else {
    FComponentState &= ~static_cast<TComponentState>(csDesigning);
  }
}

void TComponent::Notification(TComponent*, TOperation) {}

// ---- TIdComponent ----

void TIdComponent::PrepareComponent() {
  TIdBaseComponent::PrepareComponent();
  TIdStack::IncUsage();
  // Set after IncUsage has returned, so that the destructor gives back only a use that was really
  // taken.
  FHoldsStack = true;
}

TIdComponent::~TIdComponent() {
  if (FHoldsStack) TIdStack::DecUsage();
}

// Only the outermost level sets the maximum and fires the event. With BeginWork 100, a nested
// BeginWork 40, DoWork 40, EndWork and DoWork 60, the maximum stays 100, OnWork reports 40 and
// then 100, and the begin event fires once.
void TIdComponent::BeginWork(TWorkMode workMode, std::int64_t size) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->BeginWork(workMode, size);
    return;
  }
  TWorkInfo& info = FWorkInfos[workMode];
  ++info.Level;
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
  // The end event fires while the level is still 1, before the count of levels drops.
  if (info.Level == 1) FireWorkEnd(workMode);
  --info.Level;
}

void TIdComponent::ReportStatus(TIdStatus status, std::initializer_list<IdString> args) {
  // Without a listener no text is formatted. Only the first argument is used; a missing one counts
  // as empty.
  if (!OnStatus) return;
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
