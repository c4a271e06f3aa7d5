// The base of every network component: holds the process's socket stack while it lives and
// reports work progress and status. How components are made: core/IdBaseComponent.h.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "core/IdBaseComponent.h"

namespace quolen {

enum TWorkMode : std::uint8_t { wmRead, wmWrite };

enum TIdStatus : std::uint8_t {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted
};

class TIdComponent;
using TIdStatusEvent =
    std::function<void(TIdComponent* sender, TIdStatus status, const IdString& statusText)>;
using TWorkEvent =
    std::function<void(TIdComponent* sender, TWorkMode workMode, std::int64_t workCount)>;
using TWorkBeginEvent =
    std::function<void(TIdComponent* sender, TWorkMode workMode, std::int64_t workCountMax)>;
using TWorkEndEvent = std::function<void(TIdComponent* sender, TWorkMode workMode)>;

// The base of every network component: holds the socket stack from PrepareComponent to its
// destruction and reports work progress and status.
class TIdComponent : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
  ~TIdComponent() override;

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

  // When set, every work call is forwarded to it and this component's records stay untouched.
  TIdComponent* WorkTarget() const { return FWorkTarget; }
  void SetWorkTarget(TIdComponent* value) { FWorkTarget = value; }

  // Work brackets per mode may nest; only the outermost announces, counts from 0 and ends.
  virtual void BeginWork(TWorkMode workMode, std::int64_t size = 0);
  // Counts only inside a bracket of the mode; reports the total so far.
  virtual void DoWork(TWorkMode workMode, std::int64_t count);
  virtual void EndWork(TWorkMode workMode);

  // Fills the status's text with the arguments (one empty text when none are given) and
  // raises OnStatus; does nothing when OnStatus is not set.
  void ReportStatus(TIdStatus status, std::initializer_list<IdString> args = {});

 protected:
  void PrepareComponent() override;

  virtual void FireStatus(TIdStatus status, const IdString& statusText);
  virtual void FireWork(TWorkMode workMode, std::int64_t workCount);
  virtual void FireWorkBegin(TWorkMode workMode, std::int64_t workCountMax);
  virtual void FireWorkEnd(TWorkMode workMode);

 private:
  struct TWorkInfo {
    std::int64_t Count = 0;
    std::int64_t Max = 0;
    std::int32_t Level = 0;
  };

  TWorkInfo FWorkInfos[2];
  TIdComponent* FWorkTarget = nullptr;
  // Set once IncUsage succeeded, so that a component whose preparation failed before it
  // does not release a usage it never took.
  bool FHoldsStack = false;
};

}  // namespace quolen
