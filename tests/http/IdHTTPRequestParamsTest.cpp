// The parameters of a request as the request loop leaves them: FormParams, UnparsedParams and
// Params, which the request makes when they are first asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HTTPTestSupport.h"

namespace quolen {
namespace {

using Params = std::vector<IdString>;

std::string FormRequest(const std::string& target, const std::string& contentType,
                        const std::string& body) {
  return "POST " + target + " HTTP/1.0\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct TSeen {
  IdString Form;
  IdString Unparsed;
  Params Decoded;
};

TSeen Serve(const std::string& request, bool parseParams = true) {
  auto server = MakeComponent<TTestHTTPServer>();
  server->SetParseParams(parseParams);
  TSeen seen;
  int calls = 0;
  server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* r, TIdHTTPResponseInfo*) {
    ++calls;
    seen.Decoded = r->Params().ToVector();
    seen.Unparsed = r->UnparsedParams();
    seen.Form = r->FormParams();
  };
  RunLoop(*server, {request});
  EXPECT_EQ(calls, 1);
  return seen;
}

// Params are those of UnparsedParams (form) or QueryParams decoded at once; where the form and
// the query meet, an "&" at the end of the form gives an empty parameter.
TEST(HTTPRequestParams, FormAndQueryDecodeAsTheirJoinedText) {
  const std::string form = "application/x-www-form-urlencoded";
  struct TCase {
    const char* Name;
    std::string Request;
    IdString Form;
    IdString Unparsed;
    Params Decoded;
  };
  const TCase cases[] = {
      {"form ending in & before a query", FormRequest("/?y=1", form, "x=1&"), u"x=1&",
       u"x=1&&y=1", {u"x=1", u"", u"y=1"}},
      {"form ending in & alone", FormRequest("/", form, "x=1&"), u"x=1&", u"x=1&", {u"x=1"}},
      {"empty form before a query", FormRequest("/?y=1&", form, ""), u"", u"y=1&", {u"y=1"}},
      {"leading &, plus and escapes", FormRequest("/", form, "&a+b=%41%zz"), u"&a+b=%41%zz",
       u"&a+b=%41%zz", {u"", u"a b=A"}},
      // A character above U+00FF in the form text: held wide, and "%uXXXX" and raw characters
      // decode as they always did (a raw one by its low byte).
      {"UTF-8 form", FormRequest("/?q=%u0416", form + "; charset=utf-8", "n=%D0%96&m=\xD0\x96"),
       u"n=%D0%96&m=\u0416", u"n=%D0%96&m=\u0416&q=%u0416",
       {u"n=\u0416", u"m=\u0016", u"q=\u0416"}},
      // Without a charset the body is 8-bit text; its byte 0xE9 is no UTF-8 for the decoding.
      {"8-bit form", FormRequest("/", form, "e=\xE9&f=%E9"), u"e=\u00e9&f=%E9", u"e=\u00e9&f=%E9",
       {u"e=\uFFFD", u"f=\uFFFD"}},
      {"other body: the query alone", FormRequest("/?q=1&&", "text/plain", "a=b"), u"",
       u"q=1&&", {u"q=1", u""}},
      {"a query without a body", "GET /?a=1&b=%2B+ HTTP/1.0\r\n\r\n", u"", u"a=1&b=%2B+",
       {u"a=1", u"b=+ "}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TSeen seen = Serve(c.Request);
    EXPECT_EQ(seen.Form, c.Form);
    EXPECT_EQ(seen.Unparsed, c.Unparsed);
    EXPECT_EQ(seen.Decoded, c.Decoded);
    // The same as decoding UnparsedParams at once (which is the query when there is no form).
    TIdHTTPRequestInfo eager;
    eager.DecodeParams(c.Unparsed);
    EXPECT_EQ(eager.Params(), c.Decoded);
  }
}

TEST(HTTPRequestParams, WhatTheLoopMadeStaysWhateverHandlersSetAfterwards) {
  auto server = MakeComponent<TTestHTTPServer>();
  Params atDone;
  IdString unparsedAtDone = u"not read";
  server->OnDoneWithPostStream = [&](TIdContext*, TIdHTTPRequestInfo* r, bool&) {
    // Before the loop's parameter step: nothing made yet, and what is put here is replaced.
    atDone = r->Params().ToVector();
    unparsedAtDone = r->UnparsedParams();
    r->Params().Add(u"dropped");
    r->SetUnparsedParams(u"dropped too");
  };
  TSeen seen;
  Params afterDecode;
  server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* r, TIdHTTPResponseInfo*) {
    // The texts change before anything is asked for: what was owed comes from the old ones.
    r->SetFormParams(u"changed=1");
    r->SetQueryParams(u"q=2");
    seen.Decoded = r->Params().ToVector();
    seen.Unparsed = r->UnparsedParams();
    seen.Form = r->FormParams();
    r->DecodeParams(r->QueryParams());
    afterDecode = r->Params().ToVector();
  };
  RunLoop(*server, {FormRequest("/?y=1", "application/x-www-form-urlencoded", "x=%41")});
  EXPECT_EQ(atDone, Params{});
  EXPECT_EQ(unparsedAtDone, u"");
  EXPECT_EQ(seen.Form, u"changed=1");
  EXPECT_EQ(seen.Unparsed, u"x=%41&y=1");
  EXPECT_EQ(seen.Decoded, (Params{u"x=A", u"y=1"}));
  EXPECT_EQ(afterDecode, Params{u"q=2"});
}

TEST(HTTPRequestParams, WithoutParsingParamsStayAsHandlersLeftThem) {
  auto server = MakeComponent<TTestHTTPServer>();
  server->SetParseParams(false);
  server->OnDoneWithPostStream = [](TIdContext*, TIdHTTPRequestInfo* r, bool&) {
    r->Params().Add(u"kept");
  };
  Params seen;
  server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* r, TIdHTTPResponseInfo*) {
    seen = r->Params().ToVector();
  };
  RunLoop(*server, {FormRequest("/?y=1", "application/x-www-form-urlencoded", "x=1")});
  EXPECT_EQ(seen, Params{u"kept"});
}

}  // namespace
}  // namespace quolen
