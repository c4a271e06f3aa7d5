// The hook after every answered request, which the headless mode's log uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HTTPTestSupport.h"

namespace quolen {
namespace {

// Keeps one entry per hook call, such as "GET 200", in call order. The suffix " unwritten" appears
// when the hook runs before the header is out, so a plain entry in the table below also proves
// that the hook came after the header.
class TCountingServer : public TTestHTTPServer {
 public:
  using TTestHTTPServer::TTestHTTPServer;
  std::vector<std::string> Done;

 protected:
  void FireRequestDone(TIdContext*, TIdHTTPRequestInfo* request,
                       TIdHTTPResponseInfo* response) override {
    Done.push_back(ToUtf8(request->Command()) + " " + std::to_string(response->ResponseNo()) +
                   (response->HeaderHasBeenWritten() ? "" : " unwritten"));
  }
};

TEST(HTTPRequestDone, RaisedOnceForEveryAnsweredRequestAndNeverForOneWithoutReply) {
  struct TCase {
    const char* Name;
    bool KeepAlive;
    std::string Input;
    std::vector<std::string> Done;
  };
  // GET /3 speaks HTTP/1.1 without a Host line and gets 400, yet the hook still runs for it; PUT
  // /2 speaks 1.0, which needs no Host. An empty list means that the connection ended without a
  // reply.
  const TCase cases[] = {
      {"one request", false, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {"GET 200"}},
      {"two on one connection, then one refused", true,
       "GET /1 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"
       "PUT /2 HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"
       "GET /3 HTTP/1.1\r\n\r\n",
       {"GET 200", "PUT 200", "GET 400"}},
      {"bytes waiting without a length", false, "GET / HTTP/1.0\r\n\r\nxyz", {"GET 411"}},
      {"a line without a blank", false, "nonsense\r\n", {}},
      {"headers cut off by the peer", false, "GET / HTTP/1.1\r\nHost", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto server = MakeComponent<TCountingServer>();
    server->SetKeepAlive(c.KeepAlive);
    RunLoop(*server, {c.Input});
    EXPECT_EQ(server->Done, c.Done);
  }
}

}  // namespace
}  // namespace quolen
