/*
 * Tests the client's side of HTTP authentication: what the Basic scheme sends, how it reads a
 * server's challenge and how schemes are found by name. A scheme object is filled with user and
 * password, Next moves it on by saying whether to ask the program, send the request or give up,
 * and Authentication gives the header value. The registry maps names to factory functions and is
 * shared by the whole process.
 */
#include "http/IdAuthentication.h"

#include <gtest/gtest.h>

#include "core/IdCoderMIME.h"
#include "errors/IdExceptionCore.h"

namespace quolen {
namespace {

// What the server does with the credentials: decode, then cut at the first ":".
void SplitCredentials(const IdString& authorization, IdString& user, IdString& password) {
  IdString rest = authorization;
  ASSERT_EQ(CutToken(rest, u" "), u"Basic");
  password = TIdDecoderMIME::DecodeString(rest);
  // CutToken takes the part before the separator out of its argument, so password is left with the
  // rest. From "user:pa:ss:word" that is "pa:ss:word", colons included.
  user = CutToken(password, u":");
}

TEST(BasicAuthenticationTest, EncodesUserAndPassword) {
  TIdBasicAuthentication auth;
  auth.SetUsername(u"Aladdin");
  auth.SetPassword(u"open sesame");
  EXPECT_EQ(auth.Authentication(), u"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(auth.Params().HeaderValue(u"username"), u"Aladdin");
}

TEST(BasicAuthenticationTest, CredentialsRoundTripThroughTheServersDecoding) {
  struct Case {
    const char16_t* user;
    const char16_t* password;
  } const cases[] = {
      {u"user", u"pa:ss:word"},
      {u"user", u":"},
      {u"us\u00e9r", u"p\u00e4\u00df\u00ff"},  // every byte above 127 comes back as itself
      {u"user", u""},
      // Longer than a folded line, with blanks and commas that folding would move.
      {u"user", u"a, b,c  d ,e f g h i j k l m n o p q r s t u v w x y z, 0123456789, abcdefgh"},
  };
  for (const Case& c : cases) {
    TIdBasicAuthentication auth;
    auth.SetUsername(c.user);
    auth.SetPassword(c.password);
    EXPECT_EQ(auth.Password(), c.password);
    IdString user;
    IdString password;
    // An ASSERT in the helper returns only from the helper; the comparisons below then fail on the
    // values not filled in.
    SplitCredentials(auth.Authentication(), user, password);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
  }
}

TEST(BasicAuthenticationTest, NextReadsTheRealmAndSaysWhatToDo) {
  TIdBasicAuthentication auth;
  EXPECT_EQ(auth.Steps(), 1);
  EXPECT_FALSE(auth.KeepAlive());
  auth.AuthParams().Add(u"Digest realm=\"other\", nonce=\"1\"");
  auth.AuthParams().Add(u"basic realm=\"Test Area\", charset=\"UTF-8\"");
  // The scheme is matched without regard to case and picks one challenge out of several; a scheme
  // that was not offered gives empty text.
  EXPECT_EQ(auth.ReadAuthInfo(u"BASIC"), u"basic realm=\"Test Area\", charset=\"UTF-8\"");
  EXPECT_EQ(auth.ReadAuthInfo(u"Negotiate"), u"");

  EXPECT_EQ(auth.Next(), wnAskTheProgram);
  EXPECT_EQ(auth.Realm(), u"Test Area");
  // Params keep a value as sent, quotes included, while Realm gives it without them.
  EXPECT_EQ(auth.Params().HeaderValue(u"charset"), u"\"UTF-8\"");
  auth.SetUsername(u"me");
  EXPECT_EQ(auth.Next(), wnDoRequest);
  // Steps is 1, so being at step 1 already means that the credentials were tried once. Reset goes
  // back to step 0 and leaves the user name, so the next answer is to send again.
  auth.SetCurrentStep(1);
  EXPECT_EQ(auth.Next(), wnFail);
  auth.Reset();
  EXPECT_EQ(auth.CurrentStep(), 0);
  EXPECT_EQ(auth.Next(), wnDoRequest);
}

TEST(BasicAuthenticationTest, NextWithoutAChallengeLeavesNoRealm) {
  TIdBasicAuthentication auth;
  auth.SetRealm(u"old");
  EXPECT_EQ(auth.Next(), wnAskTheProgram);
  EXPECT_EQ(auth.Realm(), u"");
  auth.AuthParams().Add(u"Basic realm=x");
  auth.Next();
  // A realm without quotes reads as empty.
  EXPECT_EQ(auth.Realm(), u"");
}

TEST(AuthenticationTest, TheBaseClassLeavesTheValueToItsSchemes) {
  TIdAuthentication auth;
  EXPECT_THROW(auth.Authentication(), EAbstractError);
  EXPECT_EQ(auth.Steps(), 0);
  EXPECT_EQ(auth.Next(), wnFail);
  auth.SetUsername(u"u");
  auth.SetPassword(u"p");
  EXPECT_EQ(auth.Params().Lines(), (std::vector<IdString>{u"Username: u", u"Password: p"}));
  // An empty password removes its line instead of leaving an empty one.
  auth.SetPassword(u"");
  EXPECT_EQ(auth.Params().Lines(), (std::vector<IdString>{u"Username: u"}));
}

class TTestAuthentication : public TIdAuthentication {
 public:
  IdString Authentication() override { return u"Test"; }
};

TEST(AuthenticationRegistryTest, FindsSchemesAndLetsALaterRegistrationReplace) {
  EXPECT_EQ(FindAuthClass(u"Basic"), &NewAuthentication<TIdBasicAuthentication>);
  EXPECT_EQ(FindAuthClass(u"bASIC"), &NewAuthentication<TIdBasicAuthentication>);
  EXPECT_EQ(FindAuthClass(u"Unknown"), nullptr);
  EXPECT_EQ(FindAuthClass(u""), nullptr);

  RegisterAuthenticationMethod(u"X-Test", &NewAuthentication<TTestAuthentication>);
  ASSERT_EQ(FindAuthClass(u"x-test"), &NewAuthentication<TTestAuthentication>);
  EXPECT_EQ(FindAuthClass(u"X-Test")()->Authentication(), u"Test");

  RegisterAuthenticationMethod(u"BASIC", &NewAuthentication<TTestAuthentication>);
  EXPECT_EQ(FindAuthClass(u"Basic"), &NewAuthentication<TTestAuthentication>);
  // Puts the real scheme back, as the replacement would otherwise stay in force for later tests in
  // the same process.
  RegisterAuthenticationMethod(u"Basic", &NewAuthentication<TIdBasicAuthentication>);
  const auto basic = FindAuthClass(u"basic")();
  EXPECT_NE(dynamic_cast<TIdBasicAuthentication*>(basic.get()), nullptr);
}

}  // namespace
}  // namespace quolen
