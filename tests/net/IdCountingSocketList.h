// A socket list that counts its waits for readability, installed as the class of every socket
// list made while a TCountingSocketLists object lives: a test can see whether a read or an
// accept waited before it took what was there.
#pragma once

#include <atomic>
#include <memory>

#include "net/stack/IdStackLinux.h"

namespace quolen {

class TCountingSocketList : public TIdSocketListLinux {
 public:
  static std::unique_ptr<TIdSocketList> Create() { return std::make_unique<TCountingSocketList>(); }

  // Waits begun by every list of this class.
  static inline std::atomic<int> Waits{0};

  bool SelectRead(int timeout) override {
    ++Waits;
    return TIdSocketListLinux::SelectRead(timeout);
  }
};

// Handles made while this lives wait through counting lists (a handle makes its list when it is
// made). Set up before any thread that makes handles starts, ended after the last has finished.
class TCountingSocketLists {
 public:
  TCountingSocketLists() : FSaved(GSocketListClass) {
    GSocketListClass = &TCountingSocketList::Create;
    TCountingSocketList::Waits = 0;
  }
  ~TCountingSocketLists() { GSocketListClass = FSaved; }
  TCountingSocketLists(const TCountingSocketLists&) = delete;
  TCountingSocketLists& operator=(const TCountingSocketLists&) = delete;

 private:
  TIdSocketListClass FSaved;
};

}  // namespace quolen
