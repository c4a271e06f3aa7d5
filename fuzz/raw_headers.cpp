// A received header block goes through the typed models of a request and of a response, and
// the response and request are built back into lines. Nothing may crash, hang or raise; and the
// built lines, read again, must give back the typed fields they were built from.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzText.h"
#include "http/IdHTTPHeaderInfo.h"
#include "protocols/IdHeaderItems.h"

using namespace quolen;

namespace {

constexpr double kSecond = 1.0 / 86400.0;

// Names the failed condition before aborting, so that a crash report says which rule broke.
#define Check(condition) CheckAt((condition), #condition, __LINE__)
void CheckAt(bool condition, const char* text, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d: %s\n", line, text);
  std::abort();
}

IdString WithoutBlanks(const IdString& text) {
  IdString result;
  for (char16_t c : text) {
    if (c > u' ') result += c;
  }
  return result;
}

// A value written into a header line reads back the same; folding a long one may move blanks.
bool SameValue(const IdString& sent, const IdString& received) {
  return sent == received || WithoutBlanks(sent) == WithoutBlanks(received);
}

// A range whose text reads back as the same numbers: a start of 0 or more, or a suffix alone.
// ("-1-5" is what a range with only an end writes, and it reads back as nothing.)
bool RangesReadBack(const TIdEntityRanges& ranges) {
  for (int i = 0; i < ranges.Count(); ++i) {
    const TIdEntityRange& range = ranges.Items(i);
    if (range.StartPos() < 0 && range.EndPos() >= 0) return false;
  }
  return true;
}

bool HasCharSetParameter(const IdString& contentType) {
  std::vector<IdString> items;
  SplitSubItems(contentType, items, QuoteHTTP);
  for (const IdString& item : items) {
    if (EqualsText(item.substr(0, item.find(u'=')), u"charset")) return true;
  }
  return false;
}

void CheckEntityReadBack(const TIdEntityHeaderInfo& sent, const TIdEntityHeaderInfo& received) {
  Check(SameValue(sent.CacheControl(), received.CacheControl()));
  Check(SameValue(sent.Connection(), received.Connection()));
  Check(SameValue(sent.ContentVersion(), received.ContentVersion()));
  Check(SameValue(sent.ContentDisposition(), received.ContentDisposition()));
  Check(SameValue(sent.ContentEncoding(), received.ContentEncoding()));
  Check(SameValue(sent.ContentLanguage(), received.ContentLanguage()));
  Check(SameValue(sent.ETag(), received.ETag()));
  Check(SameValue(sent.Pragma(), received.Pragma()));
  Check(SameValue(sent.TransferEncoding(), received.TransferEncoding()));
  Check(received.ContentLength() == (sent.HasContentLength() ? sent.ContentLength() : -1));
  Check(received.HasContentLength() == sent.HasContentLength());
  // A second charset parameter stays in ContentType and is replaced by CharSet when built.
  if (!sent.ContentType().empty() && !HasCharSetParameter(sent.ContentType())) {
    Check(SameValue(sent.ContentType(), received.ContentType()));
    // A parameter whose value is only blanks is not written (a quoted one reads in as it is).
    if (!WithoutBlanks(sent.CharSet()).empty()) {
      Check(SameValue(sent.CharSet(), received.CharSet()));
    }
  }
  // Written only when above 0, to the second.
  if (sent.Date() > 0) Check(std::fabs(received.Date() - sent.Date()) < kSecond);
  if (sent.Expires() > 0) {
    Check(std::fabs(received.Expires() - sent.Expires()) < kSecond);
  } else {
    Check(received.Expires() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const IdString text = FuzzText(data, size);

  TIdResponseHeaderInfo response;
  response.RawHeaders().SetText(text);
  response.ParseRawHeaders();
  response.BuildRawHeaders();
  TIdResponseHeaderInfo responseBack;
  responseBack.RawHeaders().Assign(response.RawHeaders());
  responseBack.ParseRawHeaders();
  CheckEntityReadBack(response, responseBack);
  Check(SameValue(response.AcceptRanges(), responseBack.AcceptRanges()));
  if (response.HasContentRange() || response.HasContentRangeInstance()) {
    // Any negative length is none, written as "*" and read back as -1.
    Check(responseBack.HasContentRangeInstance() == response.HasContentRangeInstance());
    if (response.HasContentRangeInstance()) {
      Check(responseBack.ContentRangeInstanceLength() == response.ContentRangeInstanceLength());
    }
    if (response.ContentRangeStart() >= 0 || !response.HasContentRange()) {
      Check(responseBack.HasContentRange() == response.HasContentRange());
    }
    if (response.ContentRangeStart() >= 0 && response.HasContentRange()) {
      Check(responseBack.ContentRangeStart() == response.ContentRangeStart());
      Check(responseBack.ContentRangeEnd() == response.ContentRangeEnd());
    }
  } else {
    Check(responseBack.ContentRangeUnits().empty());
  }

  TIdRequestHeaderInfo request;
  request.RawHeaders().SetText(text);
  request.ParseRawHeaders();
  request.BuildRawHeaders();
  TIdRequestHeaderInfo requestBack;
  requestBack.RawHeaders().Assign(request.RawHeaders());
  requestBack.ParseRawHeaders();
  CheckEntityReadBack(request, requestBack);
  Check(SameValue(request.Accept(), requestBack.Accept()));
  Check(SameValue(request.AcceptCharSet(), requestBack.AcceptCharSet()));
  Check(SameValue(request.AcceptEncoding(), requestBack.AcceptEncoding()));
  Check(SameValue(request.AcceptLanguage(), requestBack.AcceptLanguage()));
  Check(SameValue(request.Host(), requestBack.Host()));
  Check(SameValue(request.From(), requestBack.From()));
  Check(SameValue(request.Referer(), requestBack.Referer()));
  Check(SameValue(request.UserAgent(), requestBack.UserAgent()));
  Check(SameValue(request.MethodOverride(), requestBack.MethodOverride()));
  if (RangesReadBack(request.Ranges())) Check(SameValue(request.Range(), requestBack.Range()));

  // The copies take what they are given.
  TIdRequestHeaderInfo copy;
  copy.Assign(request);
  Check(copy.Range() == request.Range());
  Check(copy.RawHeaders().Lines() == request.RawHeaders().Lines());
  return 0;
}
