// The admin API on a live headless server, with raw socket clients: its routes and status
// codes, the journal in memory (newest first, bounded, admin requests left out), changes of
// stubs seen by the next request, loopback only unless opened, and stubs changed while many
// requests run.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../net/IdNetTestSupport.h"
#include "headless/quolenadmin.h"
#include "headless/quolenheadlessserver.h"
#include "headless/quolenrequestjournal.h"
#include "headless/quolenstubtable.h"

namespace quolen {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Status stays 0 when no whole reply head came, so a failed exchange shows up as a wrong status in
// the test's own check.
struct TReply {
  int Status = 0;
  std::string Head;
  std::string Body;
  // An empty body becomes a null value: indexing it by key yields null again and the comparison
  // fails, where parsing "" would throw. A body that isn't JSON still throws and fails the test.
  json Json() const { return Body.empty() ? json() : json::parse(Body); }
};

class AdminTest : public ::testing::Test {
 protected:
  // The server goes first because it was handed raw pointers to the admin object and the journal;
  // the admin goes before the journal it was built on. Left to the destructors, members would go
  // in reverse order of declaration, the server last, after the objects it points to. A test that
  // never called Start has null pointers here, which reset() accepts.
  void TearDown() override {
    FServer.reset();
    FAdmin.reset();
    FRequests.reset();
  }

  // Builds a server with an empty stub table, so what a test finds was put there by that test. The
  // arguments are the number of journal entries held, whether the admin is opened beyond loopback,
  // and how many bytes of a body the journal keeps.
  void Start(std::size_t maxEntries = 100, bool remote = false, std::size_t bodyLimit = 65536) {
    THeadlessOptions options;
    options.Seed = 1;
    FServer = MakeComponent<THeadlessServer>(options, nullptr, nullptr, nullptr, nullptr);
    // The configuration is copied, changed and handed back whole; the one the server already holds
    // is not edited in place.
    auto config = std::make_shared<THeadlessConfig>(*FServer->Configuration());
    config->Resolvers = {std::make_shared<TStubResolver>(TStubTable::Make({}), TStubServing{})};
    FServer->SetConfiguration(std::move(config));
    FRequests = std::make_unique<TRequestJournal>(maxEntries, bodyLimit);
    // Made after the server and the journal, since it takes references to both.
    FAdmin = std::make_unique<TStubAdmin>(*FServer, *FRequests, TStubAdminSettings{remote, ""});
    // Counts the calls instead of ending the process, so a test can check that a shutdown was
    // asked for, and how often.
    FAdmin->OnShutdown = [this] { FShutdowns.fetch_add(1); };
    // The admin and the journal are set before SetActive, so the first connection already finds
    // them.
    FServer->SetAdmin(FAdmin.get());
    FServer->SetRequestJournal(FRequests.get());
    // Port 0 lets the system pick a free port, so tests don't collide. The real number exists once
    // the socket is bound, hence Port() is read after SetActive.
    FServer->SetDefaultPort(0);
    FServer->Bindings()->Add()->SetIP(u"127.0.0.1");
    FServer->SetActive(true);
    FPort = FServer->Bindings()->Items(0)->Port();
  }

  // Sends one HTTP/1.1 request on a connection of its own and splits what comes back into status,
  // head and body. The extra text is pasted between Host and Content-Length, so each header line
  // in it must end with \r\n. Content-Length is sent even for an empty body, as 0.
  TReply Ask(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& extra = "") {
    const int fd = ConnectLoopback(FPort);
    EXPECT_GE(fd, 0);
    SendText(fd, method + " " + target + " HTTP/1.1\r\nHost: a\r\n" + extra +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string bytes;
    ReadToEnd(fd, bytes, 20s);
    close(fd);
    TReply reply;
    const std::size_t end = bytes.find("\r\n\r\n");
    // The status needs 12 bytes: "HTTP/1.1 " takes 9 and the code 3, so in "HTTP/1.1 201"
    // substr(9, 3) is "201". Anything shorter, or without the blank line that ends the head, gives
    // the default reply with status 0.
    if (bytes.size() < 12 || end == std::string::npos) return reply;
    reply.Status = std::stoi(bytes.substr(9, 3));
    // The head is cut before the blank line, so its last header has no \r\n after it; searches
    // should anchor on the \r\n in front of a name.
    reply.Head = bytes.substr(0, end);
    // Everything after the blank line is taken as it came, with no transfer coding undone.
    reply.Body = bytes.substr(end + 4);
    return reply;
  }

  std::unique_ptr<THeadlessServer> FServer;
  std::unique_ptr<TRequestJournal> FRequests;
  std::unique_ptr<TStubAdmin> FAdmin;
  // Atomic because the test thread polls it while the shutdown callback may run on another thread.
  std::atomic<int> FShutdowns{0};
  std::uint16_t FPort = 0;
};

const std::string kId = "11111111-2222-3333-4444-555555555555";
// Answers GET /a with 201 and "first". The metadata tag is what the find-by-metadata cases look
// for.
const std::string kStub = R"({"id":")" + kId + R"(","name":"one","request":{"method":"GET","url":"/a"},)"
                          R"("response":{"status":201,"body":"first"},"metadata":{"tag":"x"}})";

// Each route's status and shape: a mapping created, got, listed, replaced and deleted; bad
// bodies refused with the field's pointer; unknown ids and routes.
TEST_F(AdminTest, MappingRoutesAnswerWithTheirStatusesAndShapes) {
  Start();
  const TReply created = Ask("POST", "/__admin/mappings", kStub);
  EXPECT_EQ(created.Status, 201);
  EXPECT_EQ(created.Json()["id"], kId);
  EXPECT_NE(created.Head.find("\r\nContent-Type: application/json"), std::string::npos);
  EXPECT_EQ(Ask("GET", "/a").Body, "first");
  struct TCase {
    const char* Method;
    std::string Target;
    std::string Body;
    int Status;
    std::string Contains;  // in the body; "" for an empty body
  };
  // The cases run in order against one table that already holds kStub. The first is refused
  // because its id is taken; the listing's total of 1 then also shows that the four refused POSTs
  // added nothing. The PUT of kId comes last because it changes the response checked after the
  // loop. The expected pieces are matched as text, so the spaces around the colons count.
  const std::vector<TCase> cases = {
      {"POST", "/__admin/mappings", kStub, 422, "\"code\" : 109"},
      {"POST", "/__admin/mappings", R"({"request":{"zz":1}})", 422, "\"/request/zz\""},
      {"POST", "/__admin/mappings", "", 422, "No content to map"},
      {"POST", "/__admin/mappings", R"({"mappings":[]})", 422, "\"/mappings\""},
      {"GET", "/__admin/mappings/" + kId, "", 200, "\"name\" : \"one\""},
      {"GET", "/__admin/mappings/99999999-2222-3333-4444-555555555555", "", 404, ""},
      {"GET", "/__admin/mappings/xyz", "", 400, "xyz is not a valid UUID"},
      {"GET", "/__admin/mappings", "", 200, "\"total\" : 1"},
      {"GET", "/__admin/mappings/", "", 404, ""},
      {"GET", "/__admin/nothing", "", 404, ""},
      {"PATCH", "/__admin/mappings", "", 404, ""},
      {"POST", "/__admin/mappings/find-by-metadata", R"({"matchesJsonPath":"$.tag"})", 200,
       "\"total\" : 1"},
      {"POST", "/__admin/mappings/find-by-metadata", R"({"matchesJsonPath":"$.other"})", 200,
       "\"total\" : 0"},
      {"PUT", "/__admin/mappings/99999999-2222-3333-4444-555555555555", "{}", 404, ""},
      {"PUT", "/__admin/mappings/" + kId,
       R"({"request":{"url":"/a"},"response":{"body":"second"}})", 200, "\"uuid\" : \"" + kId},
  };
  for (const TCase& c : cases) {
    const TReply reply = Ask(c.Method, c.Target, c.Body);
    EXPECT_EQ(reply.Status, c.Status) << c.Method << " " << c.Target << " " << c.Body;
    // An empty Contains is a check too: the body must then be empty.
    if (c.Contains.empty())
      EXPECT_EQ(reply.Body, "") << c.Method << " " << c.Target;
    else
      EXPECT_NE(reply.Body.find(c.Contains), std::string::npos) << c.Target << "\n" << reply.Body;
  }
  // The replacement took effect from the next request, under the same id.
  const TReply replaced = Ask("GET", "/a");
  EXPECT_EQ(replaced.Body, "second");
  EXPECT_NE(replaced.Head.find("Matched-Stub-Id: " + kId), std::string::npos);
  // The PUT body carried no id, so this also shows that the stub kept the one from the address.
  // The second DELETE finds nothing, and /a is no longer served.
  EXPECT_EQ(Ask("DELETE", "/__admin/mappings/" + kId).Status, 200);
  EXPECT_EQ(Ask("DELETE", "/__admin/mappings/" + kId).Status, 404);
  EXPECT_EQ(Ask("GET", "/a").Status, 404);
}

// Import adds the last first (the first wins a tie), replaces a stub of the same id unless told
// to ignore it, and can drop what the import does not hold; remove-by-metadata removes.
TEST_F(AdminTest, ImportAndRemoveByMetadataChangeTheTableWhole) {
  Start();
  ASSERT_EQ(Ask("POST", "/__admin/mappings", kStub).Status, 201);
  // The first two stubs tie on /t, and the third has the id of the stub created above, so one
  // import tests both the order and the replacement. No importOptions are given, so the default
  // policy is the one that replaces.
  const std::string import =
      R"({"mappings":[{"request":{"url":"/t"},"response":{"body":"first of import"}},)"
      R"({"request":{"url":"/t"},"response":{"body":"second of import"}},)"
      R"({"id":")" + kId + R"(","request":{"url":"/a"},"response":{"body":"imported"}}]})";
  EXPECT_EQ(Ask("POST", "/__admin/mappings/import", import).Status, 200);
  EXPECT_EQ(Ask("GET", "/t").Body, "first of import");
  EXPECT_EQ(Ask("GET", "/a").Body, "imported");
  const std::string ignoring = R"({"mappings":[{"id":")" + kId +
                               R"(","request":{"url":"/a"},"response":{"body":"ignored"}}],)"
                               R"("importOptions":{"duplicatePolicy":"IGNORE","deleteAllNotInImport":false}})";
  EXPECT_EQ(Ask("POST", "/__admin/mappings/import", ignoring).Status, 200);
  EXPECT_EQ(Ask("GET", "/a").Body, "imported");
  // The pointer starts at the import's root and includes the item's index, here 0, so a bad stub
  // can be found in a long list.
  const TReply bad = Ask("POST", "/__admin/mappings/import", R"({"mappings":[{"request":{"zz":1}}]})");
  EXPECT_EQ(bad.Status, 422);
  EXPECT_NE(bad.Body.find("/mappings/0/request/zz"), std::string::npos) << bad.Body;
  // Before this import the table holds three stubs, the two on /t and the one with kId. None of
  // them is in the import, so all three go and the total is 1.
  const std::string only = R"({"mappings":[{"request":{"url":"/only"},"metadata":{"k":1}}],)"
                           R"("importOptions":{"duplicatePolicy":"OVERWRITE","deleteAllNotInImport":true}})";
  EXPECT_EQ(Ask("POST", "/__admin/mappings/import", only).Status, 200);
  EXPECT_EQ(Ask("GET", "/__admin/mappings").Json()["meta"]["total"], 1);
  // The path $.k matches the metadata {"k":1} of the single stub left, so the total falls to 0.
  EXPECT_EQ(Ask("POST", "/__admin/mappings/remove-by-metadata", R"({"matchesJsonPath":"$.k"})").Status,
            200);
  EXPECT_EQ(Ask("GET", "/__admin/mappings").Json()["meta"]["total"], 0);
}

// The journal: every request but admin ones, newest first, with the entry's shape; limit, since,
// unmatched, get, count, find, remove and delete; bounded, the oldest dropped first.
TEST_F(AdminTest, TheJournalKeepsRequestsNewestFirstBoundedAndWithoutAdminOnes) {
  // Holds three entries and four bytes of each body, small enough for a few requests to reach both
  // bounds.
  Start(3, false, 4);
  ASSERT_EQ(Ask("POST", "/__admin/mappings", kStub).Status, 201);
  Ask("GET", "/a", "", "Cookie: c=1\r\nX-R: 1\r\nX-R: 2\r\n");
  Ask("POST", "/b?q=1&q=2", "a long body");
  // Two entries, though more requests were sent: the POST of the mapping went to the admin and
  // isn't recorded. The admin calls below don't move the counts either.
  json list = Ask("GET", "/__admin/requests").Json();
  ASSERT_EQ(list["requests"].size(), 2u) << list.dump();
  EXPECT_EQ(list["meta"]["total"], 2);
  const json& newest = list["requests"][0];
  EXPECT_EQ(newest["request"]["url"], "/b?q=1&q=2");
  EXPECT_EQ(newest["request"]["queryParams"]["q"]["values"], json({"1", "2"}));
  EXPECT_EQ(newest["request"]["body"], "a lo");  // cut to the body limit
  EXPECT_EQ(newest["wasMatched"], false);
  EXPECT_EQ(newest["response"]["status"], 404);
  const json& older = list["requests"][1];
  EXPECT_EQ(older["wasMatched"], true);
  EXPECT_EQ(older["stubMapping"]["id"], kId);
  EXPECT_EQ(older["response"]["headers"]["Matched-Stub-Id"], kId);
  // A header sent twice is listed as an array in the order sent; the query parameter q above does
  // the same.
  EXPECT_EQ(older["request"]["headers"]["X-R"], json({"1", "2"}));
  EXPECT_EQ(older["request"]["cookies"]["c"], "1");
  // Copied out because list is assigned anew further down, which leaves newest and older referring
  // to destroyed values. Neither may be used after that.
  const std::string olderId = older["id"];
  EXPECT_EQ(Ask("GET", "/__admin/requests/" + olderId).Json()["request"]["url"], "/a");
  EXPECT_EQ(Ask("GET", "/__admin/requests?limit=1").Json()["requests"].size(), 1u);
  // The total counts the entries before the limit cuts the list: one returned, two in all.
  EXPECT_EQ(Ask("GET", "/__admin/requests?limit=1").Json()["meta"]["total"], 2);
  EXPECT_EQ(Ask("GET", "/__admin/requests?since=2000-01-01T00:00:00Z").Json()["requests"].size(), 2u);
  EXPECT_EQ(Ask("GET", "/__admin/requests?since=2999-01-01T00:00:00.000+00:00").Json()["requests"].size(), 0u);
  // A date without a time is refused, not read as midnight.
  EXPECT_EQ(Ask("GET", "/__admin/requests?since=2020-01-01").Status, 400);
  EXPECT_EQ(Ask("GET", "/__admin/requests?unmatched=true").Json()["meta"]["total"], 1);
  // This route lists the requests themselves, so url sits directly in the item, without the
  // "request" level of the full entries.
  EXPECT_EQ(Ask("GET", "/__admin/requests/unmatched").Json()["requests"][0]["url"], "/b?q=1&q=2");
  EXPECT_EQ(Ask("POST", "/__admin/requests/count", R"({"method":"GET"})").Json()["count"], 1);
  // An empty pattern matches every recorded request, while an empty body, next, is an error.
  EXPECT_EQ(Ask("POST", "/__admin/requests/count", "{}").Json()["count"], 2);
  EXPECT_EQ(Ask("POST", "/__admin/requests/count", "").Status, 422);
  EXPECT_EQ(Ask("POST", "/__admin/requests/find", R"({"urlPath":"/b"})").Json()["requests"][0]["method"],
            "POST");
  // Bounded: three held, the oldest gone first.
  Ask("GET", "/c");
  // Four requests have now been recorded, /a, /b, /c and /d, with room for three: /a is dropped,
  // leaving /d, /c, /b.
  Ask("GET", "/d");
  list = Ask("GET", "/__admin/requests").Json();
  ASSERT_EQ(list["requests"].size(), 3u);
  EXPECT_EQ(list["requests"][0]["request"]["url"], "/d");
  EXPECT_EQ(list["requests"][2]["request"]["url"], "/b?q=1&q=2");
  EXPECT_EQ(Ask("GET", "/__admin/requests/" + olderId).Status, 404);
  // The reply hands back the entries it removed, under serveEvents.
  const json removed = Ask("POST", "/__admin/requests/remove", R"({"url":"/c"})").Json();
  ASSERT_EQ(removed["serveEvents"].size(), 1u);
  EXPECT_EQ(removed["serveEvents"][0]["request"]["url"], "/c");
  // This entry was already pushed out by the bound; deleting it still gives 200, unlike the GET
  // above and unlike a second DELETE of a mapping.
  EXPECT_EQ(Ask("DELETE", "/__admin/requests/" + olderId).Status, 200);
  EXPECT_EQ(Ask("DELETE", "/__admin/requests").Status, 200);
  EXPECT_EQ(Ask("GET", "/__admin/requests").Json()["meta"]["total"], 0);
}

// Scenarios listed, set and reset; near misses of a request, of a pattern and of the unmatched.
TEST_F(AdminTest, ScenariosAndNearMisses) {
  Start();
  // Two stubs on the same URL, told apart by the scenario's state. A answers in Started and moves
  // it to two; B answers in two and names no new state, so the scenario stays there.
  ASSERT_EQ(Ask("POST", "/__admin/mappings",
                R"({"scenarioName":"s","requiredScenarioState":"Started","newScenarioState":"two",)"
                R"("request":{"url":"/s"},"response":{"body":"A"}})")
                .Status,
            201);
  ASSERT_EQ(Ask("POST", "/__admin/mappings",
                R"({"scenarioName":"s","requiredScenarioState":"two",)"
                R"("request":{"url":"/s"},"response":{"body":"B"}})")
                .Status,
            201);
  EXPECT_EQ(Ask("GET", "/s").Body, "A");
  json scenarios = Ask("GET", "/__admin/scenarios").Json();
  ASSERT_EQ(scenarios["scenarios"].size(), 1u);
  EXPECT_EQ(scenarios["scenarios"][0]["state"], "two");
  EXPECT_EQ(scenarios["scenarios"][0]["possibleStates"], json({"Started", "two"}));
  EXPECT_EQ(Ask("GET", "/s").Body, "B");
  EXPECT_EQ(Ask("POST", "/__admin/scenarios/reset").Status, 200);
  EXPECT_EQ(Ask("GET", "/s").Body, "A");
  // The A just served moved the scenario to two, so without this call the next reply would be B.
  // An empty body puts it back to Started.
  EXPECT_EQ(Ask("PUT", "/__admin/scenarios/s/state", "").Status, 200);
  EXPECT_EQ(Ask("GET", "/s").Body, "A");
  EXPECT_EQ(Ask("PUT", "/__admin/scenarios/s/state", R"({"state":"two"})").Status, 200);
  EXPECT_EQ(Ask("GET", "/s").Body, "B");
  // A state is accepted when some stub of the scenario names it; "nope" appears in none.
  const TReply nope = Ask("PUT", "/__admin/scenarios/s/state", R"({"state":"nope"})");
  EXPECT_EQ(nope.Status, 422);
  EXPECT_NE(nope.Body.find("Scenario s does not support state nope"), std::string::npos);
  EXPECT_EQ(Ask("PUT", "/__admin/scenarios/none/state", "{}").Status, 404);

  // The third stub, and the one nearest to /ax: its URL is /a, one letter off, while the other two
  // have /s.
  ASSERT_EQ(Ask("POST", "/__admin/mappings", kStub).Status, 201);
  Ask("GET", "/ax");
  const json byRequest =
      Ask("POST", "/__admin/near-misses/request", R"({"url":"/ax","method":"GET"})").Json();
  // All three stubs come back, nearest first. The best distance is above 0 because none of them
  // matches.
  ASSERT_EQ(byRequest["nearMisses"].size(), 3u) << byRequest.dump();
  EXPECT_EQ(byRequest["nearMisses"][0]["stubMapping"]["id"], kId);
  EXPECT_GT(byRequest["nearMisses"][0]["matchResult"]["distance"].get<double>(), 0.0);
  // The /s requests were all matched, so /ax is the unmatched one whose nearest stubs are listed.
  const json unmatched = Ask("GET", "/__admin/requests/unmatched/near-misses").Json();
  ASSERT_FALSE(unmatched["nearMisses"].empty());
  EXPECT_EQ(unmatched["nearMisses"][0]["request"]["url"], "/ax");
  EXPECT_EQ(unmatched["nearMisses"][0]["stubMapping"]["id"], kId);
  // Here the search runs the other way: a pattern is compared with the recorded requests, not a
  // request with the stubs. The recorded /ax fits it exactly, hence the distance 0.
  const json byPattern =
      Ask("POST", "/__admin/near-misses/request-pattern", R"({"url":"/ax"})").Json();
  ASSERT_FALSE(byPattern["nearMisses"].empty());
  EXPECT_EQ(byPattern["nearMisses"][0]["request"]["url"], "/ax");
  EXPECT_EQ(byPattern["nearMisses"][0]["matchResult"]["distance"], 0.0);
}

// Reset drops the stubs (none were loaded from files) and the journal; shutdown replies, then
// asks the process to end; health; an admin request is never stubbed.
TEST_F(AdminTest, ResetShutdownHealthAndNoStubForAdminRequests) {
  Start();
  // A stub that would answer 500 for everything under /__admin/, so each normal admin status below
  // shows that the stubs were not asked.
  ASSERT_EQ(Ask("POST", "/__admin/mappings",
                R"({"request":{"urlPathPattern":"/__admin/.*"},"response":{"status":500}})")
                .Status,
            201);
  const TReply health = Ask("GET", "/__admin/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Json()["status"], "healthy");
  EXPECT_EQ(Ask("GET", "/__admin").Status, 302);
  // Gives the journal an entry, so that the total of 0 after the reset means something.
  Ask("GET", "/x");
  EXPECT_EQ(Ask("POST", "/__admin/reset").Status, 200);
  EXPECT_EQ(Ask("GET", "/__admin/mappings").Json()["meta"]["total"], 0);
  EXPECT_EQ(Ask("GET", "/__admin/requests").Json()["meta"]["total"], 0);
  // Checked before the shutdown request, so the count of 1 below can be put down to that request.
  EXPECT_EQ(FShutdowns.load(), 0);
  EXPECT_EQ(Ask("POST", "/__admin/shutdown").Status, 200);
  // The reply can arrive before the callback has run, so the test waits for the count, with a
  // bound that turns a lost callback into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (FShutdowns.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(FShutdowns.load(), 1);
}

TEST(AdminAddressTest, OnlyLoopbackAddressesCountAsLocal) {
  struct TCase {
    const char* Address;
    bool Loopback;
  };
  for (const TCase& c : std::vector<TCase>{{"127.0.0.1", true},
                                          {"127.1.2.3", true},
                                          {"::1", true},
                                          {"0:0:0:0:0:0:0:1", true},
                                          {"::ffff:127.0.0.1", true},
                                          {"10.0.0.1", false},
                                          {"::ffff:10.0.0.1", false},
                                          {"fe80::1", false},
                                          {"128.0.0.1", false}})
    EXPECT_EQ(TStubAdmin::IsLoopback(c.Address), c.Loopback) << c.Address;
  // The prefix must be followed by the end, a slash or a question mark, so /__adminx is an
  // ordinary path that may be stubbed.
  for (const char* target : {"/__admin", "/__admin/", "/__admin?x", "/__admin/mappings"})
    EXPECT_TRUE(TStubAdmin::IsAdminTarget(target)) << target;
  for (const char* target : {"/__adminx", "/__admi", "/x/__admin", "/"})
    EXPECT_FALSE(TStubAdmin::IsAdminTarget(target)) << target;
}

// Eight clients call stubs while the admin replaces and deletes stubs and resets scenarios: each
// reply is whole and from one stub set (its body names the set its header's id belongs to).
TEST_F(AdminTest, StubsChangedWhileRequestsRunAreNeverSeenTorn) {
  Start(1000);
  // Writes the generation into both the id and the body, so a reply can be checked against itself.
  // Generation 7 gets an id ending in 000000000007 (11 zeros and the digit) and the body gen-7.
  const auto stub = [](int generation, const std::string& path) {
    return R"({"id":"00000000-0000-0000-0000-)" + std::string(12 - std::to_string(generation).size(), '0') +
           std::to_string(generation) + R"(","request":{"urlPath":")" + path +
           R"("},"response":{"body":"gen-)" + std::to_string(generation) + R"("}})";
  };
  // Served once per reset: the first hit moves the scenario to done, where no stub answers. It
  // makes the clients change scenario state while the main thread resets it.
  const std::string scenarioStub =
      R"({"scenarioName":"race","requiredScenarioState":"Started","newScenarioState":"done",)"
      R"("request":{"urlPath":"/race"},"response":{"body":"once"}})";
  ASSERT_EQ(Ask("POST", "/__admin/mappings", stub(1, "/c")).Status, 201);
  ASSERT_EQ(Ask("POST", "/__admin/mappings", scenarioStub).Status, 201);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&] {
      while (!stop.load()) {
        const TReply reply = Ask("GET", "/c");
        if (reply.Status == 200) {
          // The number starts 41 characters in: 17 for "Matched-Stub-Id: " and 24 for the fixed
          // part of the id. Its 12 digits are read as decimal, so 000000000007 gives 7. A reply
          // without the header gives -1, which no body matches, and so counts as torn.
          const std::size_t at = reply.Head.find("Matched-Stub-Id: 00000000-0000-0000-0000-");
          const int generation = at == std::string::npos ? -1 : std::stoi(reply.Head.substr(at + 41, 12));
          if (reply.Body != "gen-" + std::to_string(generation)) torn.fetch_add(1);
        } else if (reply.Status != 404) {
          // A 404 is a proper answer, since between a DELETE and the next POST no stub serves /c.
          // Any other status counts as torn, including the 0 of a reply that never came whole.
          torn.fetch_add(1);
        }
        // The reply isn't checked, because "once" and 404 are both right depending on who came
        // first.
        Ask("GET", "/race");
        served.fetch_add(1);
      }
    });
  // Each round deletes the stub of the round before and adds its own, starting from generation 1
  // above. The checks in here are EXPECT and not ASSERT: ASSERT would leave the test while the
  // clients still run, and destroying a joinable std::thread ends the process.
  for (int generation = 2; generation < 60; ++generation) {
    const std::string previous = stub(generation - 1, "/c");
    const std::string id = json::parse(previous)["id"];
    if (generation % 3 == 0) {
      EXPECT_EQ(Ask("DELETE", "/__admin/mappings/" + id).Status, 200);
      EXPECT_EQ(Ask("POST", "/__admin/mappings", stub(generation, "/c")).Status, 201);
    } else {
      // A replacement keeps the id of the address: the body is made under the new id first.
      EXPECT_EQ(Ask("DELETE", "/__admin/mappings/" + id).Status, 200);
      EXPECT_EQ(Ask("POST", "/__admin/mappings", stub(generation, "/c")).Status, 201);
      const std::string now = json::parse(stub(generation, "/c"))["id"];
      EXPECT_EQ(Ask("PUT", "/__admin/mappings/" + now, stub(generation, "/c")).Status, 200);
    }
    // Puts the race scenario back to Started, so the clients can win it again in the next round.
    EXPECT_EQ(Ask("POST", "/__admin/scenarios/reset").Status, 200);
  }
  // The changes may finish before slow clients have done much, so the test waits for 16 rounds in
  // all, within a bound.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (served.load() < 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  // The clients use this function's locals by reference, so they must all have ended before it
  // returns; after the join the counts are final.
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(served.load(), 16);
}

}  // namespace
}  // namespace quolen
