// The headless server with a table of stubs, against raw socket clients: a stub's reply on the
// wire, a dribbled body, the faults by their effect, the 404 of an unmatched request, the
// journal's stub, a body file read beneath its folder, and tables swapped while requests run.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "../net/IdNetTestSupport.h"
#include "headless/quolenheadlessserver.h"
#include "headless/quolenrequestlog.h"
#include "headless/quolenstubtable.h"
#include "protocols/IdText.h"

namespace quolen {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TStubMappingPtr Mapping(const std::string& text) { return TStubMapping::ParseText(text); }

class StubServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FServer.reset();
    if (FPipe[0] >= 0) close(FPipe[0]);
    FJournal.reset();
  }

  // The server on 127.0.0.1 at a free port, its journal in a pipe unless journal is false,
  // answering by the table.
  void Start(std::shared_ptr<const TStubTable> table, TStubServing serving = {},
             bool journal = true) {
    THeadlessOptions options;
    options.Text = u"options' text";
    options.Seed = 1;
    if (journal) {
      ASSERT_EQ(pipe2(FPipe, O_CLOEXEC), 0);
      FJournal.emplace(FPipe[1]);
      options.Journal = "-";
    }
    FServer = MakeComponent<THeadlessServer>(options, nullptr, nullptr, nullptr,
                                             FJournal ? &*FJournal : nullptr);
    Install(std::move(table), std::move(serving));
    FServer->SetDefaultPort(0);
    FServer->Bindings()->Add()->SetIP(u"127.0.0.1");
    FServer->SetActive(true);
    FPort = FServer->Bindings()->Items(0)->Port();
  }

  void Install(std::shared_ptr<const TStubTable> table, TStubServing serving = {}) {
    auto config = std::make_shared<THeadlessConfig>(*FServer->Configuration());
    config->Resolvers = {std::make_shared<TStubResolver>(std::move(table), std::move(serving))};
    FServer->SetConfiguration(std::move(config));
  }

  struct TAnswer {
    std::string Bytes;
    TReadEnd End = TReadEnd::Timeout;
    int Error = 0;
  };

  TAnswer Ask(const std::string& request) {
    const int fd = ConnectLoopback(FPort);
    EXPECT_GE(fd, 0);
    SendText(fd, request);
    TAnswer answer;
    answer.End = ReadToEnd(fd, answer.Bytes, 20s);
    answer.Error = errno;
    close(fd);
    return answer;
  }

  json NextEntry() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const std::size_t end = FReceived.find('\n');
      if (end != std::string::npos) {
        const std::string line = FReceived.substr(0, end);
        FReceived.erase(0, end + 1);
        return json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd wait{FPipe[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char buffer[65536];
      const ssize_t n = read(FPipe[0], buffer, sizeof buffer);
      if (n <= 0) return nullptr;
      FReceived.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::optional<TRequestLog> FJournal;
  int FPipe[2] = {-1, -1};
  std::string FReceived;
  std::unique_ptr<THeadlessServer> FServer;
  std::uint16_t FPort = 0;
};

// A stub's reply as it goes out: its status and reason, its headers (a list of values as lines
// of their own), no Content-Type of the server's own, the matched stub named; a form body and
// a head byte above 127 are matched as they came, also without a journal (which keeps both
// for itself).
TEST_F(StubServerTest, AStubsReplyGoesOutAsTheStubSaysAndNamesTheStub) {
  const std::string id = "4444aaaa-0000-0000-0000-000000000001";
  Start(TStubTable::Make(
      {Mapping(R"({"id":")" + id + R"(","name":"made","request":{"method":"POST","urlPath":"/f",)"
               R"("formParameters":{"n":{"equalTo":"J õ"}},"headers":{"X-L":{"equalTo":"é"}}},)"
               R"("response":{"status":203,"statusMessage":"Fine Thanks","body":"made",)"
               R"("headers":{"X-Many":["a","b"]}}})"),
       Mapping(R"({"request":{"method":"GET","url":"/typed"},)"
               R"("response":{"jsonBody":[1],"headers":{"Content-Type":"application/json"}}})")}),
        {}, false);
  const std::string body = "n=J+%C3%B5";
  EXPECT_EQ(Ask("POST /f HTTP/1.1\r\nHost: a\r\nX-L: \xE9\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body)
                .Bytes,
            "HTTP/1.1 203 Fine Thanks\r\nConnection: close\r\nContent-Length: 4\r\nX-Many: a\r\n"
            "X-Many: b\r\nMatched-Stub-Id: " + id + "\r\nMatched-Stub-Name: made\r\n\r\nmade");
  const std::string typed = Ask("GET /typed HTTP/1.1\r\nHost: a\r\n\r\n").Bytes;
  EXPECT_NE(typed.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << typed;
  EXPECT_EQ(typed.substr(typed.size() - 7), "\r\n\r\n[1]");
}

// An unmatched request gets the 404 with the report (never delayed), or the options' reply
// when a reply text was given; a table without stubs says so. The journal's stub is null.
TEST_F(StubServerTest, AnUnmatchedRequestGetsTheReportOrTheOptionsReply) {
  Start(TStubTable::Make({}));
  const std::string get = "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string text(NoStubsText);
  EXPECT_EQ(Ask(get).Bytes, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(text.size()) +
                                "\r\nContent-Type: text/plain;charset=UTF-8\r\n\r\n" + text);
  EXPECT_TRUE(NextEntry().at("stub").is_null());
  Install(TStubTable::Make({Mapping(R"({"name":"one","request":{"url":"/one"},"response":{"fixedDelayMilliseconds":3600000}})")}));
  const std::string report = Ask(get).Bytes;
  EXPECT_EQ(report.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << report;
  EXPECT_NE(report.find("Request was not matched"), std::string::npos) << report;
  EXPECT_NE(report.find("\none                "), std::string::npos) << report;
  NextEntry();
  Install(TStubTable::Make({}), TStubServing{false, ""});
  const std::string options = Ask(get).Bytes;
  EXPECT_EQ(options.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << options;
  EXPECT_EQ(options.substr(options.size() - 13), "options' text");
  EXPECT_TRUE(NextEntry().at("stub").is_null());
}

// A dribbled body: the head with the first piece, each piece a chunk of its own, the last one
// taking the rest.
TEST_F(StubServerTest, ADribbledBodyComesInChunksOfItsOwn) {
  Start(TStubTable::Make({Mapping(
      R"({"request":{"url":"/d"},"response":{"body":"0123456789a","chunkedDribbleDelay":{"numberOfChunks":5,"totalDuration":50}}})")}));
  const TAnswer answer = Ask("GET /d HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::size_t head = answer.Bytes.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << answer.Bytes;
  EXPECT_NE(answer.Bytes.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(answer.Bytes.find("Content-Length"), std::string::npos);
  EXPECT_EQ(answer.Bytes.substr(head + 4),
            "2\r\n01\r\n2\r\n23\r\n2\r\n45\r\n2\r\n67\r\n3\r\n89a\r\n0\r\n\r\n");
  EXPECT_EQ(answer.End, TReadEnd::Eof);
  EXPECT_EQ(NextEntry().at("status"), 200);
}

// The peer's faults by their effect on the wire, and one of ours named by a stub.
TEST_F(StubServerTest, FaultsHaveTheirEffectOnTheWire) {
  Start(TStubTable::Make(
      {Mapping(R"({"id":"5555aaaa-0000-0000-0000-000000000001","request":{"url":"/reset"},"response":{"fault":"CONNECTION_RESET_BY_PEER"}})"),
       Mapping(R"({"request":{"url":"/empty"},"response":{"fault":"EMPTY_RESPONSE"}})"),
       Mapping(R"({"request":{"url":"/random"},"response":{"fault":"RANDOM_DATA_THEN_CLOSE"}})"),
       Mapping(R"({"request":{"url":"/chunk"},"response":{"body":"x","fault":"MALFORMED_RESPONSE_CHUNK"}})"),
       Mapping(R"({"request":{"url":"/cut"},"response":{"body":"0123456789","fault":"truncate:3"}})")}));
  TAnswer answer = Ask("GET /reset HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(answer.Bytes, "");
  EXPECT_EQ(answer.End, TReadEnd::Error);
  EXPECT_EQ(answer.Error, ECONNRESET);
  json entry = NextEntry();
  EXPECT_EQ(entry.at("fault"), "reset");
  EXPECT_EQ(entry.at("stub"), "5555aaaa-0000-0000-0000-000000000001");
  answer = Ask("GET /empty HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(answer.Bytes, "");
  EXPECT_EQ(answer.End, TReadEnd::Eof);
  EXPECT_EQ(NextEntry().at("fault"), "close");
  answer = Ask("GET /random HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(answer.Bytes.size(), 36u);
  EXPECT_EQ(answer.End, TReadEnd::Eof);
  EXPECT_EQ(NextEntry().at("fault"), "garbage:36");
  answer = Ask("GET /chunk HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(answer.Bytes.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(answer.Bytes.substr(answer.Bytes.find("\r\n\r\n") + 4, 4), "zz\r\n");
  NextEntry();
  EXPECT_EQ(Ask("GET /cut HTTP/1.1\r\nHost: a\r\n\r\n").Bytes, "HTT");
  NextEntry();
}

// A body file is read when the reply is made, beneath the files folder: a link swapped in after
// the load that leads out of it gets a 500 rather than the file.
TEST_F(StubServerTest, ABodyFileIsServedFromItsFolderOnly) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(testing::TempDir()) / ("stub-files-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "__files");
  std::ofstream(root / "__files" / "f.bin", std::ios::binary) << std::string("in\0side", 7);
  std::ofstream(root / "secret") << "secret";
  Start(TStubTable::Make({Mapping(R"({"request":{"url":"/f"},"response":{"bodyFileName":"f.bin"}})"),
                          Mapping(R"({"request":{"url":"/g"},"response":{"bodyFileName":"g.txt"}})")}),
        TStubServing{true, (root / "__files").string()});
  std::string reply = Ask("GET /f HTTP/1.1\r\nHost: a\r\n\r\n").Bytes;
  EXPECT_EQ(reply.substr(reply.size() - 7), std::string("in\0side", 7));
  EXPECT_EQ(reply.find("Content-Type"), std::string::npos) << reply;
  NextEntry();
  fs::create_symlink(root / "secret", root / "__files" / "g.txt");
  reply = Ask("GET /g HTTP/1.1\r\nHost: a\r\n\r\n").Bytes;
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("cannot read the reply's file g.txt: it leads out of the files folder"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("secret"), std::string::npos);
  NextEntry();
  fs::remove_all(root);
}

// Eight clients call stubs while the table is replaced, stubs are added and removed and the
// scenarios reset: each reply comes whole from one table (its header and body agree), and the
// scenario's reply is one of its states'.
TEST_F(StubServerTest, TablesSwappedWhileRequestsRunServeEachRequestFromOneTable) {
  const auto generation = [](int n) {
    return Mapping(R"({"request":{"method":"GET","url":"/g"},"response":{"body":"gen-)" +
                   std::to_string(n) + R"(","headers":{"X-Gen":")" + std::to_string(n) + R"("}}})");
  };
  const TStubMappingPtr first = Mapping(
      R"({"scenarioName":"s","requiredScenarioState":"Started","newScenarioState":"on","request":{"url":"/s"},"response":{"body":"A"}})");
  const TStubMappingPtr second = Mapping(
      R"({"scenarioName":"s","requiredScenarioState":"on","request":{"url":"/s"},"response":{"body":"B"}})");
  std::shared_ptr<const TStubTable> table = TStubTable::Make({generation(0), first, second});
  Start(table);
  // Without the journal's reader the pipe would fill: lines are read and dropped meanwhile.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buffer[65536];
    while (!done) {
      pollfd wait{FPipe[0], POLLIN, 0};
      if (poll(&wait, 1, 100) > 0 && read(FPipe[0], buffer, sizeof buffer) <= 0) break;
    }
  });
  std::atomic<int> asked{0};
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 8; ++i)
    clients.push_back(std::async(std::launch::async, [&, i] {
      std::string wrong;
      while (!done) {
        const bool scenario = i % 4 == 0;
        const std::string got =
            Ask(scenario ? "GET /s HTTP/1.1\r\nHost: a\r\n\r\n" : "GET /g HTTP/1.1\r\nHost: a\r\n\r\n")
                .Bytes;
        ++asked;
        const std::size_t head = got.find("\r\n\r\n");
        if (head == std::string::npos) {
          wrong = got;
          continue;
        }
        const std::string body = got.substr(head + 4);
        if (scenario) {
          if (body != "A" && body != "B") wrong = got;
          continue;
        }
        const std::size_t mark = got.find("\r\nX-Gen: ");
        if (mark == std::string::npos || body != "gen-" + got.substr(mark + 9, got.find("\r\n", mark + 2) - mark - 9))
          wrong = got;
      }
      return wrong;
    }));
  for (int swap = 1; swap < 300 || asked < 300; ++swap) {
    // Replaced, one added (the newest wins), one removed, the scenarios reset.
    std::shared_ptr<const TStubTable> next = table->With(generation(swap));
    if (next->Mappings().size() > 4)
      for (const TStubMappingPtr& mapping : next->Mappings())
        if (mapping->Response().HasHeader("X-Gen")) {
          next = next->Without(mapping->Id());
          break;
        }
    if (swap % 7 == 0) next->ResetScenarios();
    table = next;
    Install(table);
    std::this_thread::yield();
  }
  done = true;
  for (auto& client : clients) EXPECT_EQ(client.get(), "");
  drain.join();
}

}  // namespace
}  // namespace quolen
