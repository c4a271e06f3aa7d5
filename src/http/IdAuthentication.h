// Authentication schemes on the asking side: an object of a scheme produces the value of an
// "Authorization" header from a user name and password, and reads the server's challenge.
// A process-wide registry maps scheme names to their classes; "Basic" is there from the start.
#pragma once

#include <memory>

#include "http/IdHeaderList.h"

namespace quolen {

// What to do after a challenge.
enum TIdAuthWhatsNext { wnAskTheProgram, wnDoRequest, wnFail };

class TIdAuthentication {
 public:
  TIdAuthentication();
  virtual ~TIdAuthentication() = default;
  TIdAuthentication(const TIdAuthentication&) = delete;
  TIdAuthentication& operator=(const TIdAuthentication&) = delete;

  // The value for an "Authorization" header; a scheme must supply it (the base raises
  // EAbstractError).
  virtual IdString Authentication();
  // Reads the challenge in AuthParams and says how to go on. A scheme that does not say how to
  // go on fails.
  virtual TIdAuthWhatsNext Next();
  virtual void Reset() { FCurrentStep = 0; }
  virtual bool KeepAlive() const { return false; }
  // The number of steps the scheme takes.
  virtual int Steps() const { return 0; }

  // The first challenge line that begins with the scheme name, without regard to case; empty
  // text when there is none.
  IdString ReadAuthInfo(const IdString& authName) const;

  int CurrentStep() const { return FCurrentStep; }
  void SetCurrentStep(int value) { FCurrentStep = value; }
  // "Username", "Password" and whatever the challenge brought.
  TIdHeaderList& Params() { return FParams; }
  const TIdHeaderList& Params() const { return FParams; }
  // The challenge lines received.
  TIdHeaderList& AuthParams() { return FAuthParams; }
  const TIdHeaderList& AuthParams() const { return FAuthParams; }
  IdString Username() const { return FParams.HeaderValue(u"Username"); }
  void SetUsername(const IdString& value) { FParams.SetHeaderValue(u"Username", value); }
  IdString Password() const { return FParams.HeaderValue(u"Password"); }
  void SetPassword(const IdString& value) { FParams.SetHeaderValue(u"Password", value); }

 protected:
  int FCurrentStep = 0;
  TIdHeaderList FParams;
  TIdHeaderList FAuthParams;
};

class TIdBasicAuthentication : public TIdAuthentication {
 public:
  // "Basic " and the Base64 of user name, ":" and password, each character as one byte.
  IdString Authentication() override;
  // Takes the realm and the other parameters of the "Basic" challenge into Params; fails once
  // a step has been taken, asks the program while there is no user name.
  TIdAuthWhatsNext Next() override;
  int Steps() const override { return 1; }

  const IdString& Realm() const { return FRealm; }
  void SetRealm(const IdString& value) { FRealm = value; }

 private:
  IdString FRealm;
};

// A class of the registry: makes a new object of its scheme.
using TIdAuthenticationClass = std::unique_ptr<TIdAuthentication> (*)();

template <class T>
std::unique_ptr<TIdAuthentication> NewAuthentication() {
  return std::make_unique<T>();
}

// Registers a scheme's class; a name registered before (without regard to case) gets the new
// class. Safe from any thread.
void RegisterAuthenticationMethod(const IdString& methodName, TIdAuthenticationClass authClass);
// The class registered for the scheme name, without regard to case; nullptr when none.
TIdAuthenticationClass FindAuthClass(const IdString& authName);

}  // namespace quolen
