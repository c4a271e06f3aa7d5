/*
 * Keeps a process-wide table from scheme names to factory functions and implements the client side
 * of "Basic". A caller looks up a factory with FindAuthClass, fills the new object's challenge
 * lines and credentials, lets Next decide how to go on and then asks Authentication for the header
 * value. The table is shared by all threads under a reader-writer lock; the scheme objects have no
 * lock of their own.
 */
#include "http/IdAuthentication.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/IdCoderMIME.h"
#include "errors/IdExceptionCore.h"

namespace quolen {

namespace {

struct TRegistry {
  std::shared_mutex Lock;
  std::vector<std::pair<IdString, TIdAuthenticationClass>> Methods;
};

// Filled with "Basic" before anyone can look in it.
TRegistry& Registry() {
  // A local static is built on the first call, by one thread while others wait, so registrations
  // made during program start-up find it ready.
  static TRegistry registry{{}, {{u"Basic", &NewAuthentication<TIdBasicAuthentication>}}};
  return registry;
}

}  // namespace

void RegisterAuthenticationMethod(const IdString& methodName, TIdAuthenticationClass authClass) {
  TRegistry& registry = Registry();
  // Search and change happen under one exclusive lock; otherwise two threads could both miss a
  // name and add it twice.
  const std::unique_lock lock(registry.Lock);
  for (auto& method : registry.Methods) {
    if (EqualsText(method.first, methodName)) {
      method = {methodName, authClass};
      return;
    }
  }
  registry.Methods.emplace_back(methodName, authClass);
}

TIdAuthenticationClass FindAuthClass(const IdString& authName) {
  TRegistry& registry = Registry();
  // Lookups may run side by side. The function pointer is returned by value and stays usable after
  // the lock is gone.
  const std::shared_lock lock(registry.Lock);
  for (const auto& method : registry.Methods) {
    if (EqualsText(method.first, authName)) return method.second;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TIdAuthentication

TIdAuthentication::TIdAuthentication() : FParams(QuoteHTTP), FAuthParams(QuoteHTTP) {
  // A long password with blanks or commas would come back from folded lines with blanks moved
  // or added; kept on one line it reads back as it was set.
  FParams.SetFoldLines(false);
}

IdString TIdAuthentication::Authentication() { EAbstractError::Toss(SAbstractError); }

TIdAuthWhatsNext TIdAuthentication::Next() { return wnFail; }

IdString TIdAuthentication::ReadAuthInfo(const IdString& authName) const {
  for (const IdString& line : FAuthParams.Lines()) {
    if (StartsWithText(line, authName)) return line;
  }
  return IdString();
}

// ---------------------------------------------------------------------------------------------
// TIdBasicAuthentication

IdString TIdBasicAuthentication::Authentication() {
  return u"Basic " +
         TIdEncoderMIME::EncodeString(Username() + u":" + Password(), Get8BitEncoding());
}

TIdAuthWhatsNext TIdBasicAuthentication::Next() {
  IdString challenge = ReadAuthInfo(u"Basic");
  // Drops the scheme name: Basic realm="a", charset="UTF-8" becomes realm="a", charset="UTF-8",
  // which the loop splits into two entries.
  CutToken(challenge, u" ");
  // The parameters are separated by ", ".
  std::vector<IdString> entries;
  std::size_t start = 0;
  while (start < challenge.size()) {
    const std::size_t end = challenge.find(u", ", start);
    if (end == IdString::npos) {
      entries.push_back(challenge.substr(start));
      break;
    }
    entries.push_back(challenge.substr(start, end - start));
    start = end + 2;
  }
  FParams.AddStdValues(entries);
  const IdString realm = FParams.HeaderValue(u"realm");
  // Takes off the first and last character, the quotes: "a" in quotes becomes a. A value shorter
  // than two characters gives an empty realm.
  FRealm = realm.size() >= 2 ? realm.substr(1, realm.size() - 2) : IdString();
  if (FCurrentStep != 0) return wnFail;
  return Username().empty() ? wnAskTheProgram : wnDoRequest;
}

}  // namespace quolen
