// The component base: a small owner/name/free-notification component and the construction
// step every subclass overrides. TIdComponent (net/stack/IdComponent.h) adds the hold on the
// socket stack and the work-progress and status events.
//
// How components are made. Every class derived from TIdInitializerComponent is created only
// through CreateComponent<T>(owner, extra arguments...) (or MakeComponent<T> for one without
// owner). The factory constructs the object and then calls its virtual PrepareComponent once,
// on the finished object, so the most derived override runs; a constructor cannot do this,
// because a virtual call from a base constructor never reaches the subclass. Each class
//   - takes `const TIdCreation&` as its constructor's first parameter and hands it to its base;
//     only the factory can make a TIdCreation, so no component escapes its PrepareComponent;
//   - sets its defaults and creates what it owns in a protected `PrepareComponent() override`
//     that first calls its base's;
//   - has a destructor that copes with a PrepareComponent that did not run to the end: when
//     PrepareComponent raises, the factory frees the object and passes the error on.
// A component with an owner is freed by the owner; the caller owns one made without owner.
//
//   class TIdFoo : public TIdComponent {
//    public:
//     explicit TIdFoo(const TIdCreation& creation) : TIdComponent(creation) {}
//    protected:
//     void PrepareComponent() override { TIdComponent::PrepareComponent(); FBar = 1; }
//   };
//   TIdFoo* foo = CreateComponent<TIdFoo>(owner);
//
// Components are not locked: a component is used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/IdExceptionCore.h"

namespace quolen {

enum TOperation : std::uint8_t { opInsert, opRemove };

// Bits of TComponentState.
enum TComponentStateFlag : unsigned { csLoading = 1u << 0, csDesigning = 1u << 1 };
using TComponentState = unsigned;

// An object with an optional owner that frees it, a name, free notification and the loading
// and designing states. A component with an owner must live on the heap (the owner deletes it).
class TComponent {
 public:
  explicit TComponent(TComponent* owner);
  // Tells everyone watching this component, frees the owned components from the last created
  // to the first, then leaves the owner.
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const { return FComponents.at(index); }

  const IdString& Name() const { return FName; }
  void SetName(const IdString& name) { FName = name; }

  // Asks for Notification(component, opRemove) when `component` is destroyed. The watch goes
  // both ways, so that whichever of the two goes first, the other forgets it.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

  TComponentState ComponentState() const { return FComponentState; }
  // Marks the start of reading stored settings; Loaded marks its end.
  void Loading() { FComponentState |= csLoading; }
  // Called once the stored settings are read. Overrides call the base first.
  virtual void Loaded() { FComponentState &= ~static_cast<TComponentState>(csLoading); }
  void SetDesigning(bool value);

 protected:
  // opInsert reaches the owner when a component is created with it as owner; opRemove reaches
  // the owner and every watcher when a component is destroyed. The component passed may be
  // already partly destroyed: compare the pointer, do not use it.
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  void RemoveFreeNotify(TComponent* component);

  TComponent* FOwner;
  IdString FName;
  std::vector<TComponent*> FComponents;    // owned, in order of creation
  std::vector<TComponent*> FFreeNotifies;  // watched and watching components
  TComponentState FComponentState = 0;
};

template <class T, class... A>
T* CreateComponent(TComponent* owner, A&&... args);

// Proof that a component is being made by CreateComponent; carries the owner.
class TIdCreation {
 public:
  TComponent* Owner() const { return FOwner; }

 private:
  explicit TIdCreation(TComponent* owner) : FOwner(owner) {}
  TComponent* FOwner;

  template <class T, class... A>
  friend T* CreateComponent(TComponent* owner, A&&... args);
};

// Runs PrepareComponent after construction (see the top of this file).
class TIdInitializerComponent : public TComponent {
 public:
  explicit TIdInitializerComponent(const TIdCreation& creation) : TComponent(creation.Owner()) {}

 protected:
  // Sets the defaults and creates what the component owns. Overrides call the base first.
  virtual void PrepareComponent() {}

 private:
  template <class T, class... A>
  friend T* CreateComponent(TComponent* owner, A&&... args);
};

class TIdBaseComponent : public TIdInitializerComponent {
 public:
  using TIdInitializerComponent::TIdInitializerComponent;
  IdString Version() const { return u"10.5.7"; }
};

// An event that only names its sender.
using TNotifyEvent = std::function<void(TComponent* sender)>;

// Makes a component of class T with the given owner (nullptr for none), then runs its
// PrepareComponent. A component with an owner is freed by it; otherwise the caller frees it.
template <class T, class... A>
T* CreateComponent(TComponent* owner, A&&... args) {
  static_assert(std::is_base_of_v<TIdInitializerComponent, T>,
                "CreateComponent makes components with a PrepareComponent step");
  std::unique_ptr<T> component(new T(TIdCreation(owner), std::forward<A>(args)...));
  static_cast<TIdInitializerComponent*>(component.get())->PrepareComponent();
  return component.release();
}

// Makes a component without owner, owned by the returned pointer.
template <class T, class... A>
std::unique_ptr<T> MakeComponent(A&&... args) {
  return std::unique_ptr<T>(CreateComponent<T>(nullptr, std::forward<A>(args)...));
}

}  // namespace quolen
