#include "headless/quolenheadless.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "errors/IdException.h"
#include "headless/quolenadmin.h"
#include "headless/quolenheadlessserver.h"
#include "headless/quolenreplyfile.h"
#include "headless/quolenrequestjournal.h"
#include "headless/quolenrequestlog.h"
#include "headless/quolenrequestrecord.h"
#include "headless/quolenstubfiles.h"
#include "headless/quolenstubtable.h"
#include "http/IdHTTPServer.h"
#include "net/io/IdIOHandlerSecure.h"
#include "net/server/IdServerIOHandlerTLS.h"
#include "net/stack/IdStack.h"
#include "protocols/IdText.h"

namespace quolen {

namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Writes the self-signed certificate for clients to trust; raises with the reason.
void WriteCertificate(const std::string& fileName, const std::string& pem) {
  // Written after the stop signals are taken: a FIFO without a reader is refused rather than
  // waited for (the open would block, and only SIGKILL would end it).
  const int fd = ::open(fileName.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0)
    throw std::runtime_error("cannot write the certificate to '" + fileName +
                             "': " + std::strerror(errno));
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  WriteAll(fd, pem);
  ::close(fd);
}

}  // namespace

int RunHeadless(const std::string& program, const std::vector<std::string>& args,
                const THeadlessRules& rules) {
  THeadlessArguments arguments;
  try {
    arguments = ParseHeadlessArguments(args, rules);
  } catch (const EHeadlessUsage& e) {
    WriteAll(2, program + ": " + e.what() + "\n\n" + HeadlessUsage(program));
    return 2;
  }
  if (arguments.Command == THeadlessCommand::Help) {
    WriteAll(1, HeadlessUsage(program));
    return 0;
  }
  if (arguments.Command == THeadlessCommand::Version) {
    WriteAll(1, HeadlessVersion());
    return 0;
  }
  THeadlessOptions& options = arguments.Options;
  // With stubs, a reply text given on the command line serves the requests no stub matches.
  const bool textGiven = options.TextGiven || !options.TextFile.empty();
  if (!options.TextGiven) options.Text = rules.InitialText;

  // A reader of stderr or of a log that went away must not end the server (nor this start).
  signal(SIGPIPE, SIG_IGN);
  // Every file is opened before the stop signals are taken: what is read whole is a regular
  // file that cannot block, and a journal FIFO without a reader waits for one while Ctrl-C and
  // SIGTERM still end the program.
  std::unique_ptr<TReplyTextFile> textFile;
  if (!options.TextFile.empty()) {
    try {
      textFile = std::make_unique<TReplyTextFile>(options.TextFile, rules.LineBreaks);
    } catch (const std::exception& e) {
      WriteAll(2, program + ": " + e.what() + "\n\n" + HeadlessUsage(program));
      return 2;
    }
  }
  // The stubs are read whole before anything listens: a bad mapping is a bad argument.
  std::shared_ptr<const TReplyResolver> stubs;
  if (options.Stubs.empty() && options.Admin) {
    // The admin API adds its stubs to a table that starts empty.
    stubs = std::make_shared<TStubResolver>(TStubTable::Make({}), TStubServing{!textGiven, ""});
  } else if (!options.Stubs.empty()) {
    try {
      TStubFileSet set = LoadStubDirectory(options.Stubs);
      stubs = std::make_shared<TStubResolver>(TStubTable::Make(std::move(set.Mappings)),
                                              TStubServing{!textGiven, set.FilesDirectory});
    } catch (const std::exception& e) {
      WriteAll(2, program + ": --stubs " + e.what() + "\n");
      return 2;
    }
  }
  // The journal on standard output takes the place of the log lines there.
  const bool journalOnStdout = options.Journal == "-";
  int journalFd = -1;
  if (!options.Journal.empty()) {
    std::string reason;
    const auto waiting = [&] {
      WriteAll(2, program + ": waiting for a reader of the journal " + options.Journal + "\n");
    };
    journalFd = journalOnStdout ? 1 : OpenLogFile(options.Journal, waiting, reason);
    if (journalFd < 0) {
      WriteAll(2, program + ": cannot write the journal " + options.Journal + ": " + reason +
                      "\n\n" + HeadlessUsage(program));
      return 2;
    }
  }

  // Ctrl-C and SIGTERM are taken by the main thread alone, in sigwait below; every thread made
  // from here on inherits the blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Errors go to stderr also with --quiet, which is about standard output. The errors' log tells
  // the lines every log had to drop (its own too).
  std::optional<TRequestLog> errors;
  errors.emplace(2, std::size_t{4} << 20, "error lines");
  errors->TellDropsOf(*errors);
  std::optional<TRequestLog> journal;
  if (journalFd >= 0) {
    journal.emplace(journalFd, std::size_t{4} << 20, "journal lines");
    errors->TellDropsOf(*journal);
  }
  std::optional<TRequestLog> log;
  if (!options.Quiet && !journalOnStdout) {
    log.emplace(1);
    errors->TellDropsOf(*log);
  }
  if (textFile)
    textFile->OnError = [&program, &errors](const std::string& line) {
      errors->Add(program + ": " + line);
    };

  // Made before the server, which refers to them to its end.
  std::optional<TRequestJournal> requests;
  std::unique_ptr<TStubAdmin> admin;
  auto server = MakeComponent<THeadlessServer>(options, textFile.get(), log ? &*log : nullptr,
                                               &*errors, journal ? &*journal : nullptr);
  server->SetName(u"IdHTTPServer1");
  if (stubs) {
    auto config = std::make_shared<THeadlessConfig>(*server->Configuration());
    config->Resolvers.push_back(stubs);
    server->SetConfiguration(std::move(config));
  }
  if (options.Admin) {
    requests.emplace(static_cast<std::size_t>(options.MaxJournalEntries),
                     static_cast<std::size_t>(options.JournalBodyLimit));
    admin = std::make_unique<TStubAdmin>(*server, *requests,
                                         TStubAdminSettings{options.AdminRemote, options.Stubs});
    // As Ctrl-C and SIGTERM end it: the main thread's sigwait below takes it.
    admin->OnShutdown = [] { ::kill(::getpid(), SIGTERM); };
    server->SetAdmin(admin.get());
    server->SetRequestJournal(&*requests);
  }
  if (options.TLSPort >= 0) {
    // A certificate or key that cannot serve is a bad argument: found before anything listens.
    auto* tls = CreateComponent<TIdServerIOHandlerTLS>(server.get());
    try {
      if (options.TLSSelfSigned) {
        const TIdTLSCredentials made =
            MakeSelfSignedCredentials({"localhost", "127.0.0.1", "::1"}, 7);
        tls->SetCertificatePEM(made.Certificate);
        tls->SetPrivateKeyPEM(made.PrivateKey);
        if (!options.TLSCertOut.empty()) WriteCertificate(options.TLSCertOut, made.Certificate);
      } else {
        tls->SetCertificateFile(options.TLSCertFile);
        tls->SetPrivateKeyFile(options.TLSKeyFile);
      }
      tls->SetOfferHTTP2(options.HTTP2);
      tls->Init();
    } catch (const EIdTLSLibraryUnavailable& e) {
      // Not a bad argument: the system lacks OpenSSL, which the program loads only for TLS.
      WriteAll(2, program + ": " + e.what() + "\n");
      return HeadlessTLSLibraryExitCode;
    } catch (const std::exception& e) {
      WriteAll(2, program + ": " + e.what() + "\n");
      return 2;
    }
    server->SetIOHandler(tls);
    // Two bindings per family, the plain ones first: --port, then --tls-port.
    const bool ipv6 = GSocketStack()->SupportsIPv6();
    for (const int port : {static_cast<int>(options.Port), options.TLSPort}) {
      for (int family = 0; family < (ipv6 ? 2 : 1); ++family) {
        TIdSocketHandle* binding = server->Bindings()->Add();
        binding->SetIPVersion(family == 0 ? Id_IPv4 : Id_IPv6);
        binding->SetPort(static_cast<std::uint16_t>(port));
      }
    }
    if (options.TLSPort > 0)
      for (auto& port : server->TLSPorts) port = static_cast<std::uint16_t>(options.TLSPort);
  }
  try {
    server->SetDefaultPort(options.Port);
    server->SetActive(true);
  } catch (const Exception& e) {
    // What the window's error box would show.
    WriteAll(2, ToUtf8(rules.ErrorBoxText(e.Message())) + "\n");
    return 1;
  } catch (const std::exception& e) {
    WriteAll(2, ToUtf8(rules.ErrorBoxText(FromUtf8(e.what()))) + "\n");
    return 1;
  }
  // The TLS bindings are the second half, IPv4 then IPv6 as TLSPorts has them; with
  // --tls-port 0 each got a port of its own.
  const int plainBindings =
      options.TLSPort >= 0 ? server->Bindings()->Count() / 2 : server->Bindings()->Count();
  for (int i = plainBindings; i < server->Bindings()->Count(); ++i)
    server->TLSPorts[i - plainBindings] = server->Bindings()->Items(i)->Port();
  // The listening line belongs to standard output: with the journal there, it goes to stderr,
  // and --quiet leaves it out.
  if (TRequestLog* said = log ? &*log : !options.Quiet ? &*errors : nullptr) {
    std::string line = "Listening on";
    for (int i = 0; i < server->Bindings()->Count(); ++i) {
      if (i == plainBindings) line += ", https on";
      // Appended rather than " " + text: g++ 12 takes that for an overlapping copy (-Wrestrict).
      line.append(" ").append(BindingText(*server->Bindings()->Items(i), true));
    }
    said->Add(line);
  }
  // Without it a run with faults could not be repeated.
  if ((!options.Faults.empty() || options.AllowControl || !options.Stubs.empty() ||
       options.Admin) &&
      !options.Seed)
    errors->Add("Faults drawn with seed " + std::to_string(server->FaultSeed()) +
                " (--seed repeats them)");

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  server->SetActive(false);
  server.reset();
  // A log reader that stopped reading (a paused terminal, a stuck pipe) must not keep the
  // program from ending: its writer would never return, so the process ends without it. The
  // logs share two seconds; the drops not told yet are told before the errors' log is flushed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const auto flushed = [&](std::optional<TRequestLog>& which) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return !which || which->Flush(std::max(left, std::chrono::milliseconds(100)));
  };
  bool whole = flushed(journal);
  whole = flushed(log) && whole;
  errors->TellDropsNow();
  whole = flushed(errors) && whole;
  if (!whole) _exit(0);
  journal.reset();
  if (journalFd > 1) ::close(journalFd);
  return 0;
}

}  // namespace quolen
