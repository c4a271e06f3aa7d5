/*
 * Keeps a tree of components in which an owner deletes its children, plus watch lists that are
 * entered on both sides. All links are raw pointers, so the destructor unhooks this object from
 * watchers, children and owner, in that order, before it is gone.
 */
#include "core/IdBaseComponent.h"

#include <algorithm>

namespace quolen {

namespace {

void EraseFirst(std::vector<TComponent*>& list, TComponent* component) {
  auto it = std::find(list.begin(), list.end(), component);
  if (it != list.end()) list.erase(it);
}

}  // namespace

TComponent::TComponent(TComponent* owner) : FOwner(owner) {
  if (FOwner != nullptr) {
    FOwner->FComponents.push_back(this);
    // Only the base part exists here, so the owner's override may store or compare the pointer but
    // not use it as its derived class.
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
    // With no owner set, the child's destructor skips its owner step, so no opRemove for it
    // arrives here.
    child->FOwner = nullptr;
    delete child;
  }
  if (FOwner != nullptr) {
    EraseFirst(FOwner->FComponents, this);
    FOwner->Notification(this, opRemove);
  }
}

void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  // EraseFirst removes a single entry, so a duplicate would leave a pointer to a destroyed
  // component behind.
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

}  // namespace quolen
