// Heap allocations of the header code and the request loop, counted: the header lines and
// values that are only looked up, compared or copied stay where they lie, and a reply's head is
// made into one array. A program of its own, since it replaces the global operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "../http/HTTPTestSupport.h"
#include "http/IdHTTPRequestInfo.h"

namespace {

// Counted on the thread that counts, while it counts.
thread_local bool tCounting = false;
thread_local long tAllocations = 0;

void* Allocate(std::size_t size) {
  if (tCounting) ++tAllocations;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quolen {
namespace {

// The allocations f makes on this thread.
template <class TFunc>
long AllocationsOf(TFunc&& f) {
  tAllocations = 0;
  tCounting = true;
  try {
    f();
  } catch (...) {
    tCounting = false;
    throw;
  }
  tCounting = false;
  return tAllocations;
}

// What the process makes once, on first use (the charset index, the shared encodings, the
// case mapping), is made before counting: a response is written.
void MakeWhatIsMadeOnce() {
  TMemoryConnection memory;
  TIdHTTPResponseInfo response(memory.Connection.get(), nullptr);
  response.SetContentText(u"x");
  response.WriteContent();
  EXPECT_TRUE(EqualsText(u"\u00e9", u"\u00c9"));
}

// A head as a load generator sends it; each value fits the inline room of a text or the
// storage of the field's default.
const std::vector<IdString> kHead = {u"Host: a.example", u"User-Agent: ApacheBench/2.3",
                                     u"Accept: */*"};

TEST(HeaderAllocationsTest, LookupsByLiteralNamesCopyNoName) {
  MakeWhatIsMadeOnce();
  TIdHeaderList headers(QuoteHTTP);
  headers.SetLines(kHead);
  struct TCase {
    const char* what;
    std::function<void()> step;
  };
  const std::vector<TCase> cases = {
      {"IndexOfName", [&] { EXPECT_EQ(headers.IndexOfName(u"Accept-Language"), -1); }},
      {"HeaderValue of an absent header",
       [&] { EXPECT_TRUE(headers.HeaderValue(u"Transfer-Encoding").empty()); }},
      {"HasHeaderValue", [&] { EXPECT_TRUE(headers.HasHeaderValue(u"Host")); }},
      {"Extract of an absent header",
       [&] {
         std::vector<IdString> values;
         headers.Extract(u"Authorization", &values);
         EXPECT_TRUE(values.empty());
       }},
  };
  for (const TCase& c : cases) EXPECT_EQ(AllocationsOf(c.step), 0) << c.what;
}

TEST(HeaderAllocationsTest, ParsingARequestHeadAllocatesOnlyForLongValues) {
  MakeWhatIsMadeOnce();
  TIdHTTPRequestInfo request;
  request.RawHeaders().SetLines(kHead);
  // "a.example" is the one value longer than a text holds inline whose field has no storage.
  EXPECT_LE(AllocationsOf([&] { request.ParseRawHeaders(); }), 2);
  EXPECT_EQ(request.Host(), u"a.example");
  EXPECT_EQ(request.UserAgent(), u"ApacheBench/2.3");
  EXPECT_EQ(request.Accept(), u"*/*");
}

TEST(HeaderAllocationsTest, AResponseHeadIsWrittenFromOneArray) {
  MakeWhatIsMadeOnce();
  TMemoryConnection memory;
  TIdHTTPResponseInfo response(memory.Connection.get(), nullptr);
  response.SetCloseConnection(true);
  response.SetContentText(u"<html>hello</html>");
  // The lines of the raw list (the list itself, Connection, Content-Type and its value,
  // Content-Length), the array and the memory handler's output: a handful, not one or more
  // per line and piece (69 when every line was a text of its own).
  EXPECT_LE(AllocationsOf([&] { response.WriteHeader(); }), 10);
  EXPECT_EQ(memory.IO->Output(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\n"
            "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 18\r\n\r\n");
  EXPECT_EQ(memory.IO->Sends(), 1);
}

TEST(HeaderAllocationsTest, ARequestLoopPassAllocatesAFewDozenAtMost) {
  MakeWhatIsMadeOnce();
  const auto owned = MakeComponent<TTestHTTPServer>();
  TTestHTTPServer& server = *owned;
  server.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* response) {
    response->SetContentText(u"<html>hello</html>\r\n");
  };
  TMemoryConnection memory;
  memory.IO->SetInput({"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: ApacheBench/2.3\r\n"
                       "Accept: */*\r\n\r\n"},
                      true);
  TIdTCPConnection* connection = memory.Connection.release();
  TIdContext context(connection, nullptr);  // owns the connection
  // The request and response objects, their few texts that do not fit inline, the head's
  // lines, the reply's array and the memory handler's own buffers: 26 as this was written;
  // before the header code kept its bytes this pass made 132.
  EXPECT_LE(AllocationsOf([&] { server.ExecuteContext(&context); }), 30);
  const std::string& output = memory.IO->Output();
  EXPECT_EQ(output.substr(0, output.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(output.find("\r\n\r\n<html>hello</html>\r\n"), std::string::npos);
}

}  // namespace
}  // namespace quolen
